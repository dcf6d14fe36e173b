zolt_test(management_test
  SOURCES management_scope_test.cpp management_login_test.cpp management_listener_test.cpp
  LIBS zolt_management zolt_test_support)
