# Registry admin: a registry write with its snapshot pre-check and reinstall
# against one bare install, the request path's routing read while installs
# run, and the connector listing against the store's own scan.
zelm_bench(zelm_registry_admin_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_admin_bench.cpp
  LINKS zelm::admin_registry zelm::state zelm::registry zelm::auth zelm::guards zelm::store zelm::store_testing
        zelm::upstream fmt::fmt
)
