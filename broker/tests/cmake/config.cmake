zolt_test(config_test
  SOURCES config_validate_test.cpp config_toml_test.cpp config_writer_test.cpp
          config_json_test.cpp config_runtime_test.cpp
  LIBS zolt_config zolt_test_support)
