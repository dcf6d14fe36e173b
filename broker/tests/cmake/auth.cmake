zolt_test(auth_test
  SOURCES auth_schema_test.cpp auth_validation_test.cpp auth_store_test.cpp auth_service_test.cpp
          auth_portal_test.cpp auth_services_test.cpp
  LIBS zolt_auth zolt_test_support zolt_asio SQLite::SQLite3)
