# The install beacon on a main-listener request beside the same request
# with the beacon bypassed.
zelm_bench(beacon_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/beacon_bench.cpp
  LINKS zelm::ingress zelm::observability zelm::store
)
