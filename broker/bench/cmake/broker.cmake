# Loopback benchmarks of the broker core (sessions, fan-out, shared delivery) on the in-process
# broker of the broker tests.
include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)
if(NOT TARGET zolt_broker_test_support)
  find_package(GTest REQUIRED)
  add_library(zolt_broker_test_support STATIC
    ${PROJECT_SOURCE_DIR}/broker/tests/broker_test_support.cpp
    ${PROJECT_SOURCE_DIR}/broker/tests/support/python.cpp
    ${PROJECT_SOURCE_DIR}/broker/tests/support/event_sink.cpp)
  target_include_directories(zolt_broker_test_support PUBLIC ${PROJECT_SOURCE_DIR}/broker/tests)
  target_link_libraries(zolt_broker_test_support PUBLIC zolt_broker zolt_test_client GTest::gtest)
  target_compile_options(zolt_broker_test_support PRIVATE -Wno-mismatched-new-delete)
endif()
add_executable(broker_bench ${CMAKE_CURRENT_SOURCE_DIR}/broker_bench.cpp)
target_link_libraries(broker_bench PRIVATE zolt_broker_test_support benchmark::benchmark
                      benchmark::benchmark_main)
target_compile_options(broker_bench PRIVATE -Wno-mismatched-new-delete)
