// Bot bundle micro-benchmarks, on one body of about 100 MiB (two corpus
// files of random bytes, so the archive barely compresses).
//   IngestNew: ingest_bundle of that body as a new bundle into a local-disk
//     blob store under TMPDIR (the prefix cleared between iterations, off
//     the clock); WalkAndDigest: the same body's gunzip and tar walk with
//     every entry read, and its SHA-256, with the same libraries. Compare.
//   IngestUnchanged: the same body uploaded again (answered from the stored
//     objects); Digest: the SHA-256 of the body alone. Compare.
#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hub/blob/open.h"
#include "hub/bundles/archive.h"
#include "hub/bundles/ingest.h"
#include "net/runtime/runtime.h"

namespace zelm::bundles {
namespace {

std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(7);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

const std::string& body() {
  static const std::string built = [] {
    std::vector<std::pair<std::string, std::string>> files = {
        {"bot/bot.json", R"({"version":1,"kind":"quor-bot","name":"Bench"})"},
        {"bot/instructions.md", "Answer briefly."},
        {"bot/corpus/a.pdf", random_bytes(49 << 20)},
        {"bot/corpus/b.pdf", random_bytes(49 << 20)},
    };
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    std::vector<char> buffer(110 << 20);
    size_t used = 0;
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& [path, content] : files) {
      archive_entry* e = archive_entry_new();
      archive_entry_copy_pathname(e, path.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
      archive_write_header(a, e);
      archive_write_data(a, content.data(), content.size());
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
  }();
  return built;
}

struct Fixture {
  std::unique_ptr<runtime::Runtime> rt;
  std::string dir;
  std::shared_ptr<blob::BlobStore> store;
  Fixture() {
    rt = std::move(*runtime::Runtime::start(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4}));
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/bundles-bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    store = *blob::open_bundle_blob_store(blob::BlobSelection{.kind = blob::BlobKind::Local, .root = dir},
                                          blob::OpenDeps{.blocking = &rt->blocking()});
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool ingest() {
    IngestInput input{.agent_id = "bench", .uploaded_by = "key:b", .uploaded_at = "", .body = body()};
    auto r = rt->block_on(ingest_bundle(*store, nullptr, &rt->blocking(), std::move(input)));
    return r.has_value();
  }
};

void IngestNew(benchmark::State& state) {
  (void)body();  // built once, off the clock
  Fixture f;
  for (auto _ : state) {
    if (!f.ingest()) state.SkipWithError("ingest failed");
    state.PauseTiming();
    (void)f.rt->block_on(f.store->delete_prefix("bundles/bench"));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void WalkAndDigest(benchmark::State& state) {
  for (auto _ : state) {
    ArchiveReader reader(body());
    std::size_t bytes = 0;
    while (true) {
      auto entry = reader.next();
      if (!entry || !*entry) break;
      auto content = reader.read_content((*entry)->path, (*entry)->declared_size);
      if (content) bytes += content->size();
    }
    std::string digest = body_digest(body());
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void IngestUnchanged(benchmark::State& state) {
  Fixture f;
  if (!f.ingest()) state.SkipWithError("first ingest failed");
  for (auto _ : state) {
    if (!f.ingest()) state.SkipWithError("ingest failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void Digest(benchmark::State& state) {
  for (auto _ : state) {
    std::string digest = body_digest(body());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

BENCHMARK(IngestNew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WalkAndDigest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IngestUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Digest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zelm::bundles

BENCHMARK_MAIN();
