zolt_test(portal_routes_test
  SOURCES portal_routes_test.cpp
  LIBS zolt_portal zolt_test_support zolt_asio SQLite::SQLite3)
target_compile_options(portal_routes_test PRIVATE -Wno-mismatched-new-delete)

zolt_test(portal_connections_test
  SOURCES portal_connections_test.cpp
  LIBS zolt_portal zolt_broker_test_support)
target_compile_options(portal_connections_test PRIVATE -Wno-mismatched-new-delete)

# Runs the built zolt-broker; links no module of the broker itself except the test client.
zolt_test(portal_routes_e2e_test
  SOURCES e2e/main_process.cpp e2e/portal_routes_e2e_test.cpp
  LIBS zolt_test_client zolt_test_support)
add_dependencies(portal_routes_e2e_test zolt-broker)
