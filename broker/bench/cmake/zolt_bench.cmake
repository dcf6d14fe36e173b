# zolt-bench, the ZOLT/1 load generator (scripts/bench.sh runs it against a live broker). Built
# with the project, not installed.
include(${PROJECT_SOURCE_DIR}/broker/bench/zolt_bench/bench_core.cmake)
include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)

add_executable(zolt-bench
  ${CMAKE_CURRENT_SOURCE_DIR}/zolt_bench/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolt_bench/runner.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zolt_bench/stalled.cpp)
target_link_libraries(zolt-bench PRIVATE zolt_bench_core zolt_test_client CLI11::CLI11)
