# Per-event cost on the emitting thread: filtered out, and enabled through the log store layer.
add_executable(log_store_bench ${CMAKE_CURRENT_SOURCE_DIR}/log_store_bench.cpp)
target_link_libraries(log_store_bench PRIVATE zolt_log_store benchmark::benchmark benchmark::benchmark_main)
