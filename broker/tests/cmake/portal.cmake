zolt_test(portal_test
  SOURCES portal_http_test.cpp portal_test_support.cpp portal_exchange_test.cpp
          portal_listener_test.cpp portal_sign_in_test.cpp
  LIBS zolt_portal zolt_broker_test_support zolt_log_store SQLite::SQLite3)
target_compile_options(portal_test PRIVATE -Wno-mismatched-new-delete)
