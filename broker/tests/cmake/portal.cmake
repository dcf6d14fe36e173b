zolt_test(portal_test
  SOURCES portal_http_test.cpp
  LIBS zolt_portal zolt_test_support)
