# The Auth path: cache key, cached authentication, grant selection, one Argon2id verification,
# and the resident memory an authentication storm leaves.
add_executable(auth_bench ${CMAKE_CURRENT_SOURCE_DIR}/auth_bench.cpp)
target_link_libraries(auth_bench PRIVATE zolt_auth zolt_asio PkgConfig::ARGON2 benchmark::benchmark
                      benchmark::benchmark_main)
