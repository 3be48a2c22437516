# Local backends: the gate's admission of a call to a ready backend beside
# the route step of a call without a backend (with allocations per call),
# and SHA-256 of a model-sized file on the blocking pool beside sha256sum.
zelm_bench(backends_gate_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backends_gate_bench.cpp
  LINKS zelm::backends zelm::runtime
)

zelm_bench(backends_sha256_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backends_sha256_bench.cpp
  LINKS zelm::crypto zelm::runtime
)

# A model file downloaded through jobs::download_model_file from a loopback
# file server beside curl fetching the same file from it.
zelm_bench(backends_download_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backends_download_bench.cpp
  LINKS zelm::backends zelm::runtime
)
