// Cost of encoding and decoding answer bodies with the transport codings
// at the default levels, on 1 MB of JSON-like text. Bytes processed are
// reported, so the figures read as MB/s (and ms per MB by inversion).
#include <benchmark/benchmark.h>

#include <string>

#include "net/codec/codec.h"

namespace {

using zelm::codec::Coding;

std::string json_like(std::size_t bytes) {
  std::string s;
  std::size_t i = 0;
  while (s.size() < bytes) {
    s += R"({"id":")" + std::to_string(i * 7919 % 100003) + R"(","role":"assistant","content":"token )" +
         std::to_string(i % 977) + R"( of the answer"},)";
    ++i;
  }
  s.resize(bytes);
  return s;
}

const std::string& body() {
  static const std::string b = json_like(1 << 20);
  return b;
}

void encode(benchmark::State& state, Coding coding, int level) {
  for (auto _ : state) {
    auto out = zelm::codec::encode_all(coding, level, body());
    benchmark::DoNotOptimize(out);
    state.counters["ratio"] = static_cast<double>(body().size()) / static_cast<double>(out->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void decode(benchmark::State& state, Coding coding, int level) {
  std::string coded = *zelm::codec::encode_all(coding, level, body());
  for (auto _ : state) {
    auto out = zelm::codec::decode_all(coding, coded);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

BENCHMARK_CAPTURE(encode, zstd_3, Coding::Zstd, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, gzip_6, Coding::Gzip, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, br_4, Coding::Br, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, zstd_3, Coding::Zstd, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, gzip_6, Coding::Gzip, 6)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
