// Fuzz entry: the two tiers against each other. Whatever validates is
// loaded twice, with the compiled tier on and off, and each load is
// instantiated in a store of its own against the same stub imports. Every
// exported function is then called in both, first with zero arguments and
// then with values that probe edges (-8 as an index, NaN payloads, the
// extremes), and the two runs must agree on everything a guest can show:
// the results bit for bit, the trap text, the fuel left, and afterwards
// memory 0's size and bytes and every exported global. A difference
// aborts, so the fuzzer reports the module; so does a function the
// compiled tier did not take although it reaches no host function and
// fits the compile budgets (a shape the compiler lacks).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wasm/core/fuzz/stub_imports.h"
#include "wasm/core/module.h"
#include "wasm/core/runtime.h"

namespace {

using namespace zelm::wasm;

std::shared_ptr<const Module> load_tier(const std::uint8_t* data, std::size_t size, bool jit) {
  setenv("ZELM_WASM_JIT", jit ? "1" : "0", 1);
  auto m = load_module({data, size});
  unsetenv("ZELM_WASM_JIT");
  return m ? *m : nullptr;
}

// One tier's view of the module, instantiated.
struct Side {
  std::unique_ptr<Store> store;
  Instance* instance = nullptr;
};

Side instantiate(const std::shared_ptr<const Module>& m) {
  Side s;
  s.store = std::make_unique<Store>(zelm::wasm::fuzz::small_limits());
  s.store->set_fuel(zelm::wasm::fuzz::kFuelPerCall);
  auto imports = zelm::wasm::fuzz::stub_imports(*s.store, *m);
  if (imports.size() != m->imports().size()) return s;
  auto inst = s.store->instantiate(m, imports);
  if (inst) s.instance = *inst;
  return s;
}

[[noreturn]] void differ(const std::string& what) {
  std::fprintf(stderr, "tiers differ: %s\n", what.c_str());
  std::abort();
}

// The second round's argument for a parameter of type t.
Value probe(ValType t, std::size_t i) {
  switch (t) {
    case ValType::I32: return Value::i32(i % 2 ? -8 : 0x7fffffff);
    case ValType::I64: return Value::i64(i % 2 ? -1 : INT64_MIN);
    case ValType::F32: return Value{t, i % 2 ? 0x7fa00001u : 0xff800000u};  // a signalling NaN, -inf
    case ValType::F64: return Value{t, i % 2 ? 0x7ff8000000000123ull : 0x8000000000000000ull};
    default: return Value::null(t);
  }
}

// Compares what the guest left behind in both instances.
void compare_state(const Module& m, const Side& j, const Side& i) {
  Memory* mj = j.instance->memory0();
  Memory* mi = i.instance->memory0();
  if ((mj == nullptr) != (mi == nullptr)) differ("memory presence");
  if (mj) {
    if (mj->size_bytes() != mi->size_bytes()) differ("memory size");
    if (std::memcmp(mj->data(), mi->data(), mj->size_bytes()) != 0) differ("memory bytes");
  }
  for (const auto& e : m.exports()) {
    if (e.kind != ExternKind::Global) continue;
    Value a = j.instance->global(e.name)->get();
    Value b = i.instance->global(e.name)->get();
    // References are addresses of each store's own objects: only nullness compares.
    if (is_ref(a.type) ? a.is_null() != b.is_null() : a != b) differ("global " + e.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto jm = load_tier(data, size, true);
  auto im = load_tier(data, size, false);
  if ((jm == nullptr) != (im == nullptr)) differ("load");
  if (!jm) return 0;
  TierStats tiers = jm->tier_stats();
  if (tiers.interpreted > tiers.reaching_host + tiers.over_budget) differ("a function the compiled tier did not take");
  Side j = instantiate(jm);
  Side i = instantiate(im);
  if ((j.instance == nullptr) != (i.instance == nullptr)) differ("instantiation");
  if (!j.instance) return 0;
  compare_state(*jm, j, i);
  for (int round = 0; round < 2; ++round) {
    for (const auto& e : jm->exports()) {
      if (e.kind != ExternKind::Func) continue;
      Func* fj = j.instance->func(e.name);
      Func* fi = i.instance->func(e.name);
      std::vector<Value> args;
      for (ValType t : fj->type().params) args.push_back(round == 0 ? Value{t, 0} : probe(t, args.size()));
      j.store->set_fuel(zelm::wasm::fuzz::kFuelPerCall);
      i.store->set_fuel(zelm::wasm::fuzz::kFuelPerCall);
      auto rj = invoke(*j.store, *fj, args);
      auto ri = invoke(*i.store, *fi, args);
      if (rj.has_value() != ri.has_value()) differ(e.name + ": one trapped, the other did not");
      if (!rj) {
        if (rj.error() != ri.error()) differ(e.name + ": trap \"" + rj.error() + "\" vs \"" + ri.error() + "\"");
      } else {
        for (std::size_t k = 0; k < rj->size(); ++k) {
          const Value& a = (*rj)[k];
          const Value& b = (*ri)[k];
          if (is_ref(a.type) ? a.is_null() != b.is_null() : a != b) differ(e.name + ": result " + std::to_string(k));
        }
      }
      if (j.store->fuel() != i.store->fuel()) differ(e.name + ": fuel left");
      compare_state(*jm, j, i);
    }
  }
  return 0;
}
