# zolt-memory-bench: what subscriptions over many topics make a running broker hold
# (scripts/bench-memory.sh runs it against a live broker).
include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)
add_executable(zolt-memory-bench ${CMAKE_CURRENT_SOURCE_DIR}/memory_attack.cpp)
target_link_libraries(zolt-memory-bench PRIVATE zolt_test_client CLI11::CLI11)
