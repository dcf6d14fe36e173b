# Record codec and sealing, topic matching and the retained topic logs.
add_executable(protocol_bench ${CMAKE_CURRENT_SOURCE_DIR}/protocol_bench.cpp)
target_link_libraries(protocol_bench PRIVATE zolt_protocol benchmark::benchmark benchmark::benchmark_main)

add_executable(topics_bench ${CMAKE_CURRENT_SOURCE_DIR}/topics_bench.cpp)
target_link_libraries(topics_bench PRIVATE zolt_topics benchmark::benchmark benchmark::benchmark_main)
