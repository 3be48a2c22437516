# Vault rule tier: the pattern-set scan beside a loop over the rules one
# by one, and the cost of masking and unmasking (hub/guards/vault).
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
zelm_bench(vault_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vault_bench.cpp
  LINKS zelm::vault PkgConfig::RE2
)
