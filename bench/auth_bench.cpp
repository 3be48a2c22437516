// Authentication cost per request, by credential kind. Each benchmark
// iteration runs a batch of calls inside one coroutine on the calling
// thread's io_context, so the figure "per_call" is the cost of one
// authenticate_request, not of a thread hop to start it.
//   ApiKey/Embedded    key found in the embedded keystore (memory-mapped)
//   ApiKey/Postgres    key found in the PostgreSQL keystore (one round trip
//                      on the blocking pool)
//   Session            a full local administrator session (one HMAC)
//   OidcCached         an RS256 identity token, key set cached
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/crypto/hex.h"
#include "hub/auth/authenticate.h"
#include "hub/auth/testing/jwt_fixtures.h"
#include "hub/store/embedded_keystore.h"
#include "hub/store/pg_keystore.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::auth {
namespace {

namespace asio = boost::asio;

constexpr int kBatch = 200;
constexpr std::string_view kSecretHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kIssuer = "https://idp.example/pool_1";

asio::awaitable<void> batch(const AuthContext& context, const std::string& credential, bool& ok) {
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await authenticate_request(context, credential);
    ok = ok && r.has_value();
  }
}

void run_batches(benchmark::State& state, const AuthContext& context, const std::string& credential) {
  asio::io_context io;
  bool ok = true;
  for (auto _ : state) {
    io.restart();
    asio::co_spawn(io, batch(context, credential, ok), asio::detached);
    io.run();
  }
  if (!ok) state.SkipWithError("authentication failed");
  state.counters["per_call"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ApiKeyEmbedded(benchmark::State& state) {
  store::testing::Scratch scratch;
  auto keys = store::open_embedded_keystore(scratch.path("keys.redb"));
  if (!keys) return state.SkipWithError(keys.error().one_line().c_str());
  auto secret = (*keys)->insert("ops");
  runtime::BlockingPool pool(8);
  AuthContext context{*keys, nullptr, nullptr, &pool};
  run_batches(state, context, *secret);
}

void ApiKeyPostgres(benchmark::State& state) {
  store::testing::Scratch scratch;
  auto pool = store::testing::make_test_pool(scratch);
  if (!pool) return state.SkipWithError(pool.error().c_str());
  if (auto ok = store::init_pg_keystore(**pool); !ok) return state.SkipWithError(ok.error().one_line().c_str());
  auto keys = store::make_pg_keystore(*pool);
  auto secret = keys->insert("ops");
  runtime::BlockingPool blocking(8);
  AuthContext context{keys, nullptr, nullptr, &blocking};
  run_batches(state, context, *secret);
}

void Session(benchmark::State& state) {
  auto local = std::make_shared<LocalAuth>(
      "unused", Creds{"admin", "invalid", false, std::string(kSecretHex)});
  auto token = mint_session(*crypto::hex_decode(kSecretHex), SessionKind::Full, unix_now() + 3600);
  AuthContext context{nullptr, nullptr, local, nullptr};
  run_batches(state, context, *token);
}

void OidcCached(benchmark::State& state) {
  static const testing::RsaTestKey key("kid-1");
  auto oidc = std::make_shared<OidcVerifier>(
      OidcSettings{std::string(kIssuer), {"client-1"}, std::string(kIssuer) + "/.well-known/jwks.json"},
      [](std::string) -> asio::awaitable<std::expected<std::string, std::string>> { co_return testing::jwks_of(key); });
  auto claims = testing::id_claims(kIssuer, "client-1", static_cast<std::int64_t>(unix_now()) + 3600);
  claims.emplace_back("email", "user@example.org");
  claims.emplace_back("cognito:groups", json::Value(json::Array{json::Value("pro")}));
  AuthContext context{nullptr, oidc, nullptr, nullptr};
  run_batches(state, context, key.token(json::Value(std::move(claims))));
}

BENCHMARK(ApiKeyEmbedded)->Name("Authenticate/ApiKey/Embedded");
BENCHMARK(ApiKeyPostgres)->Name("Authenticate/ApiKey/Postgres")->UseRealTime();
BENCHMARK(Session)->Name("Authenticate/Session");
BENCHMARK(OidcCached)->Name("Authenticate/OidcCached");

}  // namespace
}  // namespace zelm::auth

BENCHMARK_MAIN();
