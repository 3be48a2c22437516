# Audit chain: append throughput and latency with 1, 8 and 64 appenders in
# flight (group commit), and start-up verification time per million events.
zelm_bench(audit_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_bench.cpp
  LINKS zelm::audit zelm::runtime
)
