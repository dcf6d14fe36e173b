include(${PROJECT_SOURCE_DIR}/broker/bench/zolt_bench/bench_core.cmake)

zolt_test(zolt_bench_test
  SOURCES zolt_bench_check_test.cpp
  LIBS zolt_bench_core)
