// Fuzz entry: whatever validates is instantiated against stub imports and
// every exported function is called with zero arguments, under small fuel,
// memory, table and stack bounds, so any guest ends quickly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wasm/core/module.h"
#include "wasm/core/runtime.h"

namespace {

using namespace zelm::wasm;

std::vector<Extern> stub_imports(Store& store, const Module& module) {
  std::vector<Extern> imports;
  for (const auto& d : module.imports()) {
    switch (d.kind) {
      case ExternKind::Func:
        imports.push_back(Extern::of(store.create_host_func(
            module.type(d.type_index), [](HostContext&, std::span<const Value>, std::span<Value>) {
              return HostResult::ok();
            })));
        break;
      case ExternKind::Table: {
        auto t = store.create_table(d.table, Value::null(d.table.elem));
        if (!t) return {};
        imports.push_back(Extern::of(*t));
        break;
      }
      case ExternKind::Memory: {
        auto m = store.create_memory(d.memory);
        if (!m) return {};
        imports.push_back(Extern::of(*m));
        break;
      }
      case ExternKind::Global:
        imports.push_back(Extern::of(store.create_global(d.global, Value{d.global.type, 0})));
        break;
    }
  }
  return imports;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto module = load_module({data, size});
  if (!module) return 0;
  StoreLimits limits;
  limits.max_memory_pages = 16;
  limits.max_table_elements = 1000;
  limits.max_call_depth = 200;
  limits.max_stack_slots = 20000;
  Store store(limits);
  store.set_fuel(20000);
  auto imports = stub_imports(store, **module);
  if (imports.size() != (*module)->imports().size()) return 0;
  auto instance = store.instantiate(*module, imports);
  if (!instance) return 0;
  for (const auto& e : (*module)->exports()) {
    if (e.kind != ExternKind::Func) continue;
    Func* f = (*instance)->func(e.name);
    std::vector<Value> args;
    for (ValType t : f->type().params) args.push_back(Value{t, 0});
    store.set_fuel(20000);
    auto r = invoke(store, *f, args);
    (void)r;
  }
  return 0;
}
