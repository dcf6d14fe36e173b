include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)

# The soak driver, run against a served broker by scripts/soak.sh; CTest runs its short form.
add_executable(zolt-soak soak/soak_main.cpp soak/soak.cpp)
target_link_libraries(zolt-soak PRIVATE zolt_test_client CLI11::CLI11 fmt::fmt)
add_dependencies(zolt-soak zolt-broker)
# Not in CI's sanitizer pass, whose broker runs at half the pace and whose resident memory is the
# sanitizer's: run it there by hand with `scripts/soak.sh --build-dir build-asan --
# --no-memory-budget`.
# Under ThreadSanitizer it runs without the memory budget, whose resident memory is the
# sanitizer's shadow.
if(ZOLT_TSAN)
  add_test(NAME soak_short
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/soak.sh --short --build-dir ${CMAKE_BINARY_DIR}
                   -- --no-memory-budget)
  set_tests_properties(soak_short PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
elseif(NOT ZOLT_SANITIZE)
  add_test(NAME soak_short
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/soak.sh --short --build-dir ${CMAKE_BINARY_DIR})
  set_tests_properties(soak_short PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endif()
