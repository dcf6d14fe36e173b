zolt_test(protocol_test
  SOURCES protocol_codec_test.cpp protocol_cipher_test.cpp protocol_header_test.cpp
          protocol_flat_header_test.cpp
  LIBS zolt_protocol zolt_test_support)
