// Durable state micro-benchmarks, ops per second.
//   KeyLookup/<backend>: one API-key lookup (BLAKE3 of the secret plus one
//     point read) against 1000 keys. KeyLookup/PostgresProbeEvery probes
//     every pooled connection before use (two round trips per lookup), the
//     pool's behaviour before it probed only long-idle connections.
//   KvGet, KvPut, KvScan/<backend>: the KvStore operations; scan reads a
//     namespace of 100 rows of 200 bytes.
// PostgreSQL cases run only when ZELM_TEST_DATABASE_URL is set. Rates are
// per wall-clock second (a PostgreSQL call mostly waits).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "hub/store/embedded_keystore.h"
#include "hub/store/embedded_kv.h"
#include "hub/store/mem_kv.h"
#include "hub/store/pg_keystore.h"
#include "hub/store/pg_kv.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::store {
namespace {

using testing::Backend;

constexpr int kKeys = 1000;
constexpr int kScanRows = 100;

struct KeystoreFixture {
  testing::Scratch scratch;
  std::shared_ptr<KeystoreBackend> keys;
  std::vector<std::string> secrets;
};

std::unique_ptr<KeystoreFixture> make_keystore(Backend backend, std::string* why, PgPoolOptions options = {}) {
  auto fixture = std::make_unique<KeystoreFixture>();
  if (backend == Backend::Embedded) {
    auto opened = open_embedded_keystore(fixture->scratch.path("keys.redb"));
    if (!opened) return *why = opened.error().one_line(), nullptr;
    fixture->keys = *opened;
  } else {
    auto pool = testing::make_test_pool(fixture->scratch, options);
    if (!pool) return *why = pool.error(), nullptr;
    if (auto ok = init_pg_keystore(**pool); !ok) return *why = ok.error().one_line(), nullptr;
    fixture->keys = make_pg_keystore(*pool);
  }
  for (int i = 0; i < kKeys; ++i) {
    auto secret = fixture->keys->insert(fmt::format("principal-{}", i % 50));
    if (!secret) return *why = secret.error().one_line(), nullptr;
    fixture->secrets.push_back(*secret);
  }
  return fixture;
}

void KeyLookup(benchmark::State& state, Backend backend, bool probe_every_acquire = false) {
  std::string why;
  PgPoolOptions options;
  if (probe_every_acquire) options.test_after_idle = std::chrono::milliseconds{0};
  auto fixture = make_keystore(backend, &why, options);
  if (!fixture) return state.SkipWithError(why.c_str());
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = fixture->keys->lookup(fixture->secrets[i++ % fixture->secrets.size()]);
    if (!found || !*found) return state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

struct KvFixture {
  testing::Scratch scratch;
  std::shared_ptr<KvStore> kv;
};

std::unique_ptr<KvFixture> make_kv(Backend backend, std::string* why) {
  auto fixture = std::make_unique<KvFixture>();
  auto made = testing::make_backend(backend, fixture->scratch);
  if (!made) return *why = made.error(), nullptr;
  fixture->kv = *made;
  const std::string value(200, 'v');
  for (int i = 0; i < kScanRows; ++i) {
    if (!fixture->kv->put("bench", fmt::format("key-{:04}", i), value)) return *why = "seed failed", nullptr;
  }
  return fixture;
}

void KvGet(benchmark::State& state, Backend backend) {
  std::string why;
  auto fixture = make_kv(backend, &why);
  if (!fixture) return state.SkipWithError(why.c_str());
  int i = 0;
  for (auto _ : state) {
    auto got = fixture->kv->get("bench", fmt::format("key-{:04}", i++ % kScanRows));
    if (!got || !*got) return state.SkipWithError("get failed");
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void KvPut(benchmark::State& state, Backend backend) {
  std::string why;
  auto fixture = make_kv(backend, &why);
  if (!fixture) return state.SkipWithError(why.c_str());
  const std::string value(200, 'w');
  int i = 0;
  for (auto _ : state) {
    if (!fixture->kv->put("bench-put", fmt::format("key-{:06}", i++ % 10000), value)) {
      return state.SkipWithError("put failed");
    }
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void KvScan(benchmark::State& state, Backend backend) {
  std::string why;
  auto fixture = make_kv(backend, &why);
  if (!fixture) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    auto rows = fixture->kv->scan("bench");
    if (!rows || rows->size() != kScanRows) return state.SkipWithError("scan failed");
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(KeyLookup, Embedded, Backend::Embedded)->UseRealTime();
BENCHMARK_CAPTURE(KeyLookup, Postgres, Backend::Postgres)->UseRealTime();
BENCHMARK_CAPTURE(KeyLookup, PostgresProbeEvery, Backend::Postgres, true)->UseRealTime();
BENCHMARK_CAPTURE(KvGet, Memory, Backend::Memory)->UseRealTime();
BENCHMARK_CAPTURE(KvGet, Embedded, Backend::Embedded)->UseRealTime();
BENCHMARK_CAPTURE(KvGet, Postgres, Backend::Postgres)->UseRealTime();
BENCHMARK_CAPTURE(KvPut, Memory, Backend::Memory)->UseRealTime();
BENCHMARK_CAPTURE(KvPut, Embedded, Backend::Embedded)->UseRealTime();
BENCHMARK_CAPTURE(KvPut, Postgres, Backend::Postgres)->UseRealTime();
BENCHMARK_CAPTURE(KvScan, Memory, Backend::Memory)->UseRealTime();
BENCHMARK_CAPTURE(KvScan, Embedded, Backend::Embedded)->UseRealTime();
BENCHMARK_CAPTURE(KvScan, Postgres, Backend::Postgres)->UseRealTime();

}  // namespace
}  // namespace zelm::store

BENCHMARK_MAIN();
