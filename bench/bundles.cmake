# Bot bundles: the ingest of a new 100 MiB bundle into the local-disk blob
# store against the bare gunzip, tar walk and SHA-256 of the same body, and
# an unchanged re-upload against a SHA-256 of the body alone.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
zelm_bench(zelm_bundles_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bundles_bench.cpp
  LINKS zelm::bundles zelm::blob zelm::runtime zelm::crypto PkgConfig::LIBARCHIVE
)
