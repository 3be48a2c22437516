// Secret layer micro-benchmarks.
//   CacheHit/threads:N: one resolver cache lookup of a live entry, N threads
//     at once on one key; the counter allocs/op counts heap allocations per
//     lookup (a hit hands out a shared handle and allocates nothing).
//   DbGet, DbPut/<backend>: the envelope-encrypted db provider through the
//     runtime (blocking pool, one store transaction, two AEAD operations).
// PostgreSQL cases run only when ZELM_TEST_DATABASE_URL is set.
#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"
#include "hub/secrets/db_provider.h"
#include "hub/secrets/secret_cache.h"
#include "hub/store/testing/store_fixtures.h"
#include "net/runtime/runtime.h"

namespace zelm::secrets {
namespace {

SecretCache& shared_cache() {
  static SecretCache cache(std::chrono::seconds(3600), time::system_clock());
  static bool filled = [] {
    for (int i = 0; i < 1000; ++i) {
      std::string name = "key" + std::to_string(i);
      cache.store("db://" + name, std::string(40, 'v'), SecretBackendKind::Db, name, 0);
    }
    return true;
  }();
  (void)filled;
  return cache;
}

void CacheHit(benchmark::State& state) {
  SecretCache& cache = shared_cache();
  const std::string_view key = "db://key7";
  std::uint64_t before = zelm::bench::allocations();
  for (auto _ : state) {
    auto v = cache.lookup(key);
    benchmark::DoNotOptimize(v);
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(zelm::bench::allocations() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(CacheHit)->Threads(1)->Threads(8)->UseRealTime();

struct DbFixture {
  store::testing::Scratch scratch;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<SecretProvider> provider;
};

std::unique_ptr<DbFixture> make_db(store::testing::Backend backend, std::string* why) {
  auto f = std::make_unique<DbFixture>();
  auto kv = store::testing::make_backend(backend, f->scratch);
  if (!kv) return *why = kv.error(), nullptr;
  (void)(*kv)->ensure_namespace(kSecretsNamespace);
  f->rt = std::move(*runtime::Runtime::start(runtime::RuntimeOptions{.worker_threads = 2}));
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  f->provider = make_db_provider(*kv, MasterKey(key), f->rt->blocking());
  return f;
}

void DbPut(benchmark::State& state, store::testing::Backend backend) {
  std::string why;
  auto f = make_db(backend, &why);
  if (!f) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    auto r = f->rt->block_on(f->provider->put("bench.key", std::string(64, 'x')));
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void DbGet(benchmark::State& state, store::testing::Backend backend) {
  std::string why;
  auto f = make_db(backend, &why);
  if (!f) return state.SkipWithError(why.c_str());
  (void)f->rt->block_on(f->provider->put("bench.key", std::string(64, 'x')));
  SecretRef ref{.name = "bench.key", .scheme = SecretBackendKind::Db};
  for (auto _ : state) {
    auto r = f->rt->block_on(f->provider->get(ref));
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(DbPut, Embedded, store::testing::Backend::Embedded)->UseRealTime();
BENCHMARK_CAPTURE(DbGet, Embedded, store::testing::Backend::Embedded)->UseRealTime();
BENCHMARK_CAPTURE(DbPut, Postgres, store::testing::Backend::Postgres)->UseRealTime();
BENCHMARK_CAPTURE(DbGet, Postgres, store::testing::Backend::Postgres)->UseRealTime();

}  // namespace
}  // namespace zelm::secrets

BENCHMARK_MAIN();
