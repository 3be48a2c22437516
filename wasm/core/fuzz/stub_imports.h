// wasm/core/fuzz/stub_imports.h: what the fuzz entries that run guests
// share: small store bounds, and every import made in a store from its
// declared type (host functions that return zero results, fresh tables,
// memories and zero globals).
#pragma once

#include <cstdint>
#include <vector>

#include "wasm/core/module.h"
#include "wasm/core/runtime.h"

namespace zelm::wasm::fuzz {

// Small bounds, so that any guest ends quickly.
inline StoreLimits small_limits() {
  StoreLimits limits;
  limits.max_memory_pages = 16;
  limits.max_table_elements = 1000;
  limits.max_call_depth = 200;
  limits.max_stack_slots = 20000;
  return limits;
}
inline constexpr std::uint64_t kFuelPerCall = 20000;

// Empty when a table or memory cannot be made under the store's limits.
inline std::vector<Extern> stub_imports(Store& store, const Module& module) {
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

}  // namespace zelm::wasm::fuzz
