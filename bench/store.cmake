# Durable state: key lookups by digest and KvStore get/put/scan rates on the
# embedded store and on PostgreSQL (when ZELM_TEST_DATABASE_URL names a
# server; run under scripts/with-postgres for those figures).
find_package(fmt REQUIRED)
zelm_bench(zelm_store_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp
  LINKS zelm::store zelm::store_testing fmt::fmt
)
