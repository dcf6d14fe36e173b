# The load generator without its command line: plan, payload stamp, latency histogram,
# exactly-once ledger, /proc figures, report, and the run itself (set-up on the test client, the
# measured phase on event loops), shared by zolt-bench and its unit tests, which are built also
# when the benchmarks are not.
if(NOT TARGET zolt_bench_core)
  include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)
  set(zolt_bench_dir ${PROJECT_SOURCE_DIR}/broker/bench/zolt_bench)
  add_library(zolt_bench_core STATIC
    ${zolt_bench_dir}/delivery_check.cpp
    ${zolt_bench_dir}/event_loops.cpp
    ${zolt_bench_dir}/header_scan.cpp
    ${zolt_bench_dir}/latency_histogram.cpp
    ${zolt_bench_dir}/loop_connection.cpp
    ${zolt_bench_dir}/loop_publisher.cpp
    ${zolt_bench_dir}/loop_receiver.cpp
    ${zolt_bench_dir}/options.cpp
    ${zolt_bench_dir}/payload.cpp
    ${zolt_bench_dir}/proc_stats.cpp
    ${zolt_bench_dir}/report.cpp
    ${zolt_bench_dir}/run_state.cpp
    ${zolt_bench_dir}/tls_layer.cpp
  )
  target_include_directories(zolt_bench_core PUBLIC ${PROJECT_SOURCE_DIR}/broker/bench)
  target_link_libraries(zolt_bench_core PUBLIC zolt_common zolt_protocol zolt_test_client
                        PRIVATE zolt_asio)
endif()
