zolt_test(portal_page_test
  SOURCES portal_page_test.cpp
  LIBS zolt_portal)
