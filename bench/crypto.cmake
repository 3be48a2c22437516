zelm_bench(blake3_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blake3_bench.cpp
  LINKS zelm::crypto
)
