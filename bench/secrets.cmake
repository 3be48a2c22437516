# Secret layer: resolver cache hits across threads, and db provider get/put
# rates on the embedded store and on PostgreSQL (when ZELM_TEST_DATABASE_URL
# names a server; run under scripts/with-postgres for those figures).
zelm_bench(zelm_secrets_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_bench.cpp
  LINKS zelm::secrets zelm::store zelm::store_testing zelm::runtime
)
