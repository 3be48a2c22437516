# Wire-format translation: stream throughput and request translation cost.
zelm_bench(zelm_wire_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_bench.cpp
  LINKS zelm::wire zelm::json
)
