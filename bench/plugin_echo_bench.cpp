// A route-handler plug-in's call beside a bare component call, in one run:
//   BM_BareInstantiateAndCall   the test connector instantiated in a fresh
//                               store and `infer` called once, as
//                               bench/component_bench does
//   BM_EchoPluginCall           plugins::call_plugin_handle_blocking of the
//                               echo plug-in: its store and WASI context
//                               bound to it, the instance through the
//                               plug-in linker prepared at load, one
//                               `handle`
//   BM_WasiContextBoundToStore  the part of that call before instantiation:
//                               a store and a WASI context bound to it
//   BM_WasiContextAndLinker     what a call built before the linker was
//                               prepared once: a WASI context and a linker
//                               of its own with the WASI set
// Target: the plug-in call at most 2x the bare call.
//
// The guests are built at bench time: run by bench/plugin_echo_bench.sh,
// which sets ZELM_COMPONENT_FIXTURES and ZELM_PLUGIN_FIXTURES.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/connector_call.h"
#include "hub/config/manifests.h"
#include "hub/plugins/plugins.h"
#include "wasm/component/component.h"
#include "wasm/wasi/wasi.h"

namespace zelm::plugins {
namespace {

std::shared_ptr<const wasm::component::Component> load(const char* env, const char* name) {
  const char* dir = std::getenv(env);
  if (dir == nullptr || *dir == '\0') return nullptr;
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto c = wasm::component::load_component(bytes);
  return c ? *c : nullptr;
}

void BM_BareInstantiateAndCall(benchmark::State& state) {
  static const auto c = load("ZELM_COMPONENT_FIXTURES", "connector.wasm");
  if (!c) return state.SkipWithError("ZELM_COMPONENT_FIXTURES/connector.wasm missing");
  const wasm::component::Linker linker;
  const auto want = bench::connector_infer_type();
  const auto args = bench::connector_infer_args();
  for (auto _ : state)
    if (!bench::instantiate_and_call_connector(*c, linker, want, args)) return state.SkipWithError("infer failed");
}
BENCHMARK(BM_BareInstantiateAndCall)->Unit(benchmark::kMicrosecond);

// The echo plug-in as the hub loads it, with no connectors and no policy
// (it dispatches nothing).
const PluginRegistry* echo_registry() {
  static const auto registry = []() -> std::unique_ptr<PluginRegistry> {
    auto component = load("ZELM_PLUGIN_FIXTURES", "echo-plugin.wasm");
    auto manifest = config::parse_plugin_manifest(
        "name = \"echo\"\nversion = \"1\"\nauthor = \"bench\"\n[[routes]]\nmethod = \"post\"\npath = \"/plug/echo\"\n");
    if (!component || !manifest) return nullptr;
    auto r = std::make_unique<PluginRegistry>();
    r->plugins.emplace("echo", LoadedPlugin{"echo", std::move(*manifest), std::move(component), false});
    return r;
  }();
  return registry.get();
}

void BM_EchoPluginCall(benchmark::State& state) {
  const PluginRegistry* registry = echo_registry();
  if (registry == nullptr) return state.SkipWithError("ZELM_PLUGIN_FIXTURES/echo-plugin.wasm missing");
  const PluginCaller caller{"key:bench", {}, 1};
  const std::string body(512, 'b');
  for (auto _ : state) {
    PluginRequest request{"POST", "/plug/echo", {{"content-type", "application/json"}}, body};
    auto r = call_plugin_handle_blocking(*registry, caller, "echo", std::move(request));
    if (!r || r->status != 200 || r->body != body) return state.SkipWithError("the echo call failed");
  }
}
BENCHMARK(BM_EchoPluginCall)->Unit(benchmark::kMicrosecond);

void BM_WasiContextBoundToStore(benchmark::State& state) {
  for (auto _ : state) {
    wasm::Store store;
    auto context = std::make_shared<wasm::wasi::Context>(wasm::wasi::Options{});
    wasm::wasi::bind_to_store(store, context);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_WasiContextBoundToStore)->Unit(benchmark::kMicrosecond);

void BM_WasiContextAndLinker(benchmark::State& state) {
  for (auto _ : state) {
    auto context = std::make_shared<wasm::wasi::Context>(wasm::wasi::Options{});
    wasm::component::Linker linker;
    wasm::wasi::add_to_linker(linker, context);
    benchmark::DoNotOptimize(linker);
  }
}
BENCHMARK(BM_WasiContextAndLinker)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelm::plugins

BENCHMARK_MAIN();
