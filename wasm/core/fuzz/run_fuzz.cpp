// Fuzz entry: whatever validates is instantiated against stub imports and
// every exported function is called with zero arguments, under small fuel,
// memory, table and stack bounds, so any guest ends quickly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wasm/core/fuzz/stub_imports.h"
#include "wasm/core/module.h"
#include "wasm/core/runtime.h"

using namespace zelm::wasm;
using zelm::wasm::fuzz::stub_imports;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto module = load_module({data, size});
  if (!module) return 0;
  Store store(zelm::wasm::fuzz::small_limits());
  store.set_fuel(zelm::wasm::fuzz::kFuelPerCall);
  auto imports = stub_imports(store, **module);
  if (imports.size() != (*module)->imports().size()) return 0;
  auto instance = store.instantiate(*module, imports);
  if (!instance) return 0;
  for (const auto& e : (*module)->exports()) {
    if (e.kind != ExternKind::Func) continue;
    Func* f = (*instance)->func(e.name);
    std::vector<Value> args;
    for (ValType t : f->type().params) args.push_back(Value{t, 0});
    store.set_fuel(zelm::wasm::fuzz::kFuelPerCall);
    auto r = invoke(store, *f, args);
    (void)r;
  }
  return 0;
}
