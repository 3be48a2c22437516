# JSON reader and writer throughput (base/json).
zelm_bench(json_bench
  SOURCES json_bench.cpp
  LINKS zelm::json
)
