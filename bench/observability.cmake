# Performance table of model calls: deriving the metrics of one call from a
# whole chat answer and from a stream's 16 KiB tail, and filing the record
# on 1 and 8 threads.
zelm_bench(perf_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perf_bench.cpp
  LINKS zelm::observability zelm::backends
)

# The hub's own log file: the log store as the logger's sink, compressing a
# rotated file, a pull over compressed files and the tail of the live file,
# each beside its plain counterpart (descriptor sink, gzip, zcat, tail).
zelm_bench(logstore_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logstore_bench.cpp
  LINKS zelm::observability zelm::log zelm::time
)
