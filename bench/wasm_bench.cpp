// Load and instantiation cost of the WebAssembly engine: a 1 MiB module
// whose memory is initialised by one 1 MiB data segment, as a plug-in with a
// large static image would be; hostile modules at the signature caps; a
// call. Compute kernels are timed by wasm_bench.sh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "wasm/core/module.h"
#include "wasm/core/runtime.h"
#include "wasm/core/testing/module_builder.h"

namespace {

using namespace zelm::wasm;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

void section(std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& body) {
  out.push_back(id);
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// (module (memory 17) (func (export "peek") (param i32) (result i32)
//   local.get 0 i32.load8_u) (data (i32.const 0) "<1 MiB>"))
std::vector<std::uint8_t> big_data_module() {
  std::vector<std::uint8_t> m = {0, 'a', 's', 'm', 1, 0, 0, 0};
  section(m, 1, {1, 0x60, 1, 0x7f, 1, 0x7f});
  section(m, 3, {1, 0});
  section(m, 5, {1, 0, 17});
  section(m, 7, {1, 4, 'p', 'e', 'e', 'k', 0, 0});
  section(m, 10, {1, 7, 0, 0x20, 0, 0x2d, 0, 0, 0x0b});
  std::vector<std::uint8_t> data = {1, 0, 0x41, 0, 0x0b};
  constexpr std::uint32_t kSize = 1u << 20;
  put_u32(data, kSize);
  for (std::uint32_t i = 0; i < kSize; ++i) data.push_back(static_cast<std::uint8_t>(i * 2654435761u >> 24));
  section(m, 11, data);
  return m;
}

void BM_LoadModule1MiB(benchmark::State& state) {
  auto bytes = big_data_module();
  for (auto _ : state) {
    auto m = load_module(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadModule1MiB);

// Hostile modules at the engine's signature caps: a thousand-operand type
// called a hundred thousand times after `unreachable`, and a hundred
// thousand `block (type t) end` over a thousand operands, live. Both load;
// their time shows that validation stays linear in the module's size.
std::vector<std::uint8_t> hostile_module(bool blocks) {
  using namespace zelm::wasm::testing;
  Bytes thousand(1000, 0x7f);
  Bytes body;
  ModuleBuilder b;
  if (blocks) {
    body = {0x10, 0x00};
    put_repeated(body, {0x02, 0x00, 0x0b}, 100'000);
    put(body, {0x0b});
    b.types({func_type(thousand, thousand), func_type({}, thousand)}).functions({1, 1}).code({{0x00, 0x0b}, body});
  } else {
    body = {0x00};
    put_repeated(body, {0x10, 0x00}, 100'000);
    put(body, {0x0b});
    b.types({func_type(thousand, {}), func_type({}, {})}).functions({0, 1}).code({{0x0b}, body});
  }
  return b.bytes();
}

void BM_LoadHostile(benchmark::State& state) {
  auto bytes = hostile_module(state.range(0) != 0);
  for (auto _ : state) {
    auto m = load_module(bytes);
    if (!m) state.SkipWithError("hostile module did not load");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadHostile)->Arg(0)->Arg(1);

void BM_Instantiate1MiB(benchmark::State& state) {
  auto module = load_module(big_data_module());
  if (!module) {
    state.SkipWithError("module did not load");
    return;
  }
  for (auto _ : state) {
    Store store;
    auto inst = store.instantiate(*module, {});
    benchmark::DoNotOptimize(inst);
  }
}
BENCHMARK(BM_Instantiate1MiB);

void BM_CallExport(benchmark::State& state) {
  auto module = load_module(big_data_module());
  if (!module) {
    state.SkipWithError("module did not load");
    return;
  }
  Store store;
  auto inst = store.instantiate(*module, {});
  Func* peek = (*inst)->func("peek");
  Value arg = Value::i32(7);
  for (auto _ : state) {
    auto r = invoke(store, *peek, {&arg, 1});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CallExport);

}  // namespace

BENCHMARK_MAIN();
