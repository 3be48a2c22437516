// BLAKE3 throughput beside OpenSSL's SHA-256 on the same inputs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/crypto/blake3.h"
#include "base/crypto/sha256.h"

namespace {

std::vector<std::uint8_t> input_of(std::size_t n) {
  std::vector<std::uint8_t> input(n);
  for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

void BM_Blake3(benchmark::State& state) {
  const auto input = input_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zelm::crypto::blake3(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256(benchmark::State& state) {
  const auto input = input_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zelm::crypto::sha256(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Blake3)->Arg(64)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);

BENCHMARK_MAIN();
