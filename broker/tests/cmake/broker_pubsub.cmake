# Subscribe, publish, fan-out, shared delivery and UDP over 127.0.0.1 against the in-process broker.
include(${PROJECT_SOURCE_DIR}/broker/tests/support/client_library.cmake)
zolt_test(broker_pubsub_test
  SOURCES broker_test_support.cpp broker_pubsub_test.cpp broker_positions_test.cpp
          broker_shared_test.cpp broker_udp_test.cpp broker_writer_test.cpp broker_churn_test.cpp
  LIBS zolt_broker zolt_test_client zolt_test_support)
target_compile_options(broker_pubsub_test PRIVATE -Wno-mismatched-new-delete)
