# Identity and access: the cost of authenticating one request by credential
# kind (API key on the embedded store and on PostgreSQL, local session
# token, OIDC identity token with a cached key set). PostgreSQL runs only
# when ZELM_TEST_DATABASE_URL names a server (scripts/with-postgres).
find_package(OpenSSL 3 REQUIRED)
zelm_bench(zelm_auth_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_bench.cpp
  LINKS zelm::auth zelm::store zelm::store_testing zelm::crypto OpenSSL::Crypto
)
