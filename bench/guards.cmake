# Guards: the per-call policy queries (connector ACL, deny patterns) over a
# policy of 10,000 principals, and QoS admission on 8 threads for one hot
# key and for 10,000 keys.
zelm_bench(guards_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/guards_bench.cpp
  LINKS zelm::guards
)
