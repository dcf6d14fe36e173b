include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)

# The soak driver, run against a served broker by scripts/soak.sh; CTest runs its short form.
add_executable(zolt-soak soak/soak_main.cpp soak/soak.cpp)
target_link_libraries(zolt-soak PRIVATE zolt_test_client CLI11::CLI11 fmt::fmt)
add_dependencies(zolt-soak zolt-broker)
# A sanitizer build's resident memory is the sanitizer's (shadow memory, freed blocks held in
# quarantine), so there the run checks everything but the memory budget.
set(soak_extra)
if(ZOLT_SANITIZE)
  set(soak_extra -- --no-memory-budget)
endif()
add_test(NAME soak_short
         COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/soak.sh --short --build-dir ${CMAKE_BINARY_DIR}
                 ${soak_extra})
set_tests_properties(soak_short PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
