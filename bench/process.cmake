# Metrics registry: update cost under contention and /metrics render time.
zelm_bench(metrics_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp
  LINKS zelm::metrics
)
