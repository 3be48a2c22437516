# Audit mirror and trace reads: the hand-off on the append path, mirror
# throughput into PostgreSQL with 64 appenders, the trace lookup by request id
# over a million mirrored events and the local chain search over 100,000
# (the PostgreSQL cases need ZELM_TEST_DATABASE_URL: scripts/with-postgres).
zelm_bench(audit_mirror_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_mirror_bench.cpp
  LINKS zelm::audit zelm::audit_pg zelm::store zelm::store_testing
)
