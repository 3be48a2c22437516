# Admin API: the cost of the access decision of one administrative request
# (API key authentication, ban check, grant check).
zelm_bench(zelm_admin_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_bench.cpp
  LINKS zelm::ingress zelm::auth zelm::guards zelm::store zelm::store_testing
)
