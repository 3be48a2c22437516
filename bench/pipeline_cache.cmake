# Response cache and stream tee: hit latency (key, lookup and serving from
# memory) for 1 KB, 64 KB and 1 MB entries, stores on 1 and 8 threads, and
# the cost per MB of a relayed stream with the tee and digest beside the
# same relay without them.
zelm_bench(pipeline_cache_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_cache_bench.cpp
  LINKS zelm::cache zelm::stream
)
