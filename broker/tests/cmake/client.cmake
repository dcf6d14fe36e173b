include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)

zolt_test(client_test
  SOURCES client_key_agreement_test.cpp client_session_test.cpp client_transport_test.cpp
  LIBS zolt_test_client zolt_test_support zolt_asio)

# A live session for the browser suite, which cannot speak ZOLT/1 itself.
add_executable(zolt-test-connect support/zolt_connect_main.cpp)
target_link_libraries(zolt-test-connect PRIVATE zolt_test_client)
