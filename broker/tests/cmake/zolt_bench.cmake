include(${PROJECT_SOURCE_DIR}/broker/bench/zolt_bench/bench_core.cmake)

include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)

zolt_test(zolt_bench_test
  SOURCES zolt_bench_check_test.cpp zolt_bench_run_test.cpp
          ${PROJECT_SOURCE_DIR}/broker/bench/zolt_bench/runner.cpp
  LIBS zolt_bench_core zolt_test_client zolt_asio)

zolt_test(zolt_bench_handover_test
  SOURCES zolt_bench_handover_test.cpp
  LIBS zolt_bench_core zolt_test_client zolt_test_support zolt_asio)
