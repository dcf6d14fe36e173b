# The load generator's logic without its connections (plan, payload stamp, latency histogram,
# exactly-once ledger, /proc figures, report), shared by zolt-bench and its unit tests, which are
# built also when the benchmarks are not.
if(NOT TARGET zolt_bench_core)
  set(zolt_bench_dir ${PROJECT_SOURCE_DIR}/broker/bench/zolt_bench)
  add_library(zolt_bench_core STATIC
    ${zolt_bench_dir}/delivery_check.cpp
    ${zolt_bench_dir}/latency_histogram.cpp
    ${zolt_bench_dir}/options.cpp
    ${zolt_bench_dir}/payload.cpp
    ${zolt_bench_dir}/proc_stats.cpp
    ${zolt_bench_dir}/report.cpp
  )
  target_include_directories(zolt_bench_core PUBLIC ${PROJECT_SOURCE_DIR}/broker/bench)
  target_link_libraries(zolt_bench_core PUBLIC zolt_common)
endif()
