zolt_test(log_store_test
  SOURCES log_store_day_test.cpp log_store_entry_test.cpp log_store_files_test.cpp log_store_store_test.cpp
  LIBS zolt_log_store zolt_test_support)
