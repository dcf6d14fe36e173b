include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)

zolt_test(main_test
  SOURCES main_command_line_test.cpp main_keys_test.cpp main_bootstrap_test.cpp
          main_runtime_test.cpp
  LIBS zolt_main zolt_test_support)

# Runs the built zolt-broker; links no module of the broker itself except the test client.
zolt_test(main_e2e_test
  SOURCES e2e/main_process.cpp e2e/main_keys_e2e_test.cpp e2e/main_bootstrap_e2e_test.cpp
          e2e/main_serve_e2e_test.cpp e2e/main_portal_e2e_test.cpp e2e/main_delivery_e2e_test.cpp
  LIBS zolt_test_client zolt_test_support)
add_dependencies(main_e2e_test zolt-broker)

# The management API of the served binary, and admission on all its listeners under a flood;
# registers its service through the store, the one module it links.
zolt_test(management_e2e_test
  SOURCES e2e/main_process.cpp e2e/management_e2e_test.cpp e2e/main_admission_e2e_test.cpp
  LIBS zolt_test_client zolt_test_support zolt_auth)
add_dependencies(management_e2e_test zolt-broker)
