// The admin guard per request: authentication by API key on the embedded
// keystore, the ban check (a ban list holding 1,000 other principals) and
// the grant check against a policy of 1,000 principals. Each iteration runs
// a batch of decisions in one coroutine on the calling thread, so
// "per_call" is one admit_admin, not a thread hop.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/time/clock.h"
#include "hub/guards/policy_doc.h"
#include "hub/guards/policy_state.h"
#include "hub/ingress/admin_guard.h"
#include "hub/store/embedded_keystore.h"
#include "hub/store/mem_kv.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

constexpr int kBatch = 200;
constexpr int kOthers = 1000;

asio::awaitable<void> batch(const state::HubState& state, const std::string& key, AdminGrant grant, bool& ok) {
  for (int i = 0; i < kBatch; ++i) {
    auto admitted = co_await admit_admin(state, key, grant);
    ok = ok && admitted.has_value();
  }
}

void AdminGuard(benchmark::State& bench) {
  store::testing::Scratch scratch;
  auto keys = store::open_embedded_keystore(scratch.path("keys.redb"));
  if (!keys) return bench.SkipWithError(keys.error().one_line().c_str());
  auto secret = (*keys)->insert("ops");
  runtime::BlockingPool pool(2);
  state::HubState state;
  state.auth = std::make_shared<const auth::AuthContext>(auth::AuthContext{*keys, nullptr, nullptr, &pool});
  auto blocklist = auth::Blocklist::open(std::make_shared<store::MemKv>(), std::nullopt, pool);
  if (!blocklist) return bench.SkipWithError("ban list");
  state.blocklist = *blocklist;
  std::string policy = "[principals.\"key:ops\"]\nconnectors = [\"admin:read\", \"admin:write\"]\n";
  for (int i = 0; i < kOthers; ++i) {
    policy += "[principals.\"key:user-" + std::to_string(i) + "\"]\nconnectors = [\"openai\"]\n";
  }
  auto doc = guards::parse_policy_doc(policy);
  if (!doc) return bench.SkipWithError("policy");
  auto compiled = guards::compile_policy(guards::build_state(*doc, guards::PolicyDoc{}));
  if (!compiled) return bench.SkipWithError("compile");
  state.policy = std::make_shared<guards::PolicyState>(std::move(*compiled), *doc, guards::PolicyDoc{});
  asio::io_context io;
  bool ok = true;
  for (int i = 0; i < kOthers; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      (void)co_await state.blocklist->ban("key:banned-" + std::to_string(i), "", 0);
    }, asio::detached);
  }
  io.run();
  const auto grant = bench.range(0) == 0 ? AdminGrant::Read : AdminGrant::Write;
  for (auto _ : bench) {
    io.restart();
    asio::co_spawn(io, batch(state, *secret, grant, ok), asio::detached);
    io.run();
  }
  if (!ok) bench.SkipWithError("the guard refused");
  bench.counters["per_call"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(AdminGuard)->Name("AdminGuard/ApiKey")->Arg(0)->Arg(1);

}  // namespace
}  // namespace zelm::ingress

BENCHMARK_MAIN();
