zolt_test(common_test
  SOURCES common_admission_test.cpp common_error_test.cpp common_base64url_test.cpp
          common_text_test.cpp common_json_test.cpp common_secure_test.cpp
          common_sign_in_throttle_test.cpp common_adaptive_mutex_test.cpp
          common_sharded_shared_mutex_test.cpp
  LIBS zolt_common zolt_test_support zolt_asio)
