zolt_test(common_event_test
  SOURCES common_event_test.cpp common_console_test.cpp
  LIBS zolt_common zolt_test_support)
