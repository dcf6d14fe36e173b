# The ZOLT/1 test client, shared by the broker's integration tests and the zolt-bench load
# generator. Test code, not part of the service. Included from tests/cmake/client.cmake and from
# bench/cmake/zolt_bench.cmake (whichever comes first defines it).
if(NOT TARGET zolt_test_client)
  set(zolt_client_dir ${PROJECT_SOURCE_DIR}/broker/tests/support)
  add_library(zolt_test_client STATIC
    ${zolt_client_dir}/zolt_client.cpp
    ${zolt_client_dir}/zolt_client_requests.cpp
    ${zolt_client_dir}/zolt_udp_client.cpp
    ${zolt_client_dir}/zolt_key_agreement.cpp
  )
  target_include_directories(zolt_test_client PUBLIC ${PROJECT_SOURCE_DIR}/broker/tests)
  target_link_libraries(zolt_test_client
    PUBLIC zolt_protocol zolt_common
    PRIVATE zolt_asio OpenSSL::SSL OpenSSL::Crypto)
endif()
