zolt_test(topics_test
  SOURCES topics_filters_test.cpp topics_store_test.cpp
  LIBS zolt_topics zolt_test_support)
