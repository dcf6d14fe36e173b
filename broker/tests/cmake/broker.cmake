include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)
add_library(zolt_broker_test_support STATIC broker_test_support.cpp)
target_include_directories(zolt_broker_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zolt_broker_test_support PUBLIC zolt_broker zolt_test_client zolt_test_support)
target_compile_options(zolt_broker_test_support PRIVATE -Wno-mismatched-new-delete)
zolt_test(broker_test
  SOURCES broker_session_test.cpp broker_auth_test.cpp broker_key_agreement_test.cpp
          broker_tls_stream_test.cpp
          broker_routing_test.cpp
          broker_delivery_test.cpp broker_index_test.cpp broker_queue_test.cpp
  LIBS zolt_broker_test_support)
