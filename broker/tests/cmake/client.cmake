include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)

zolt_test(client_test
  SOURCES client_key_agreement_test.cpp client_session_test.cpp client_transport_test.cpp
  LIBS zolt_test_client zolt_test_support zolt_asio)
