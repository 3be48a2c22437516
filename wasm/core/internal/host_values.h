// wasm/core/internal/host_values.h: the one rule for values the host hands
// to the engine.
//
// Inside the engine an i32 or f32 fills the low half of its 64-bit slot and
// the upper half is zero. Both tiers rely on it: the compiled tier's 32-bit
// arithmetic, compares and reinterpretations pass slots on as they are, and
// results leave the engine with whatever bits their slots hold. A `Value`
// built by the host may carry bits above a 32-bit value (a sign-extended
// int, a stale register), so every way a host value comes in goes through
// `from_host`: call arguments, the results of host functions and of a
// resumed suspension, global writes and initial values, table writes.
// (The compiled tier's memory accesses zero-extend their index as well, so
// an address never depends on this alone.)
//
// Pure functions; any thread.
#pragma once

#include <cstdint>

#include "wasm/core/types.h"

namespace zelm::wasm::internal {

// The bits a value of type `t` holds in the engine: i32 and f32 cut to
// their low 32 bits; i64, f64 and references as they are.
[[nodiscard]] constexpr std::uint64_t from_host(ValType t, std::uint64_t bits) {
  return t == ValType::I32 || t == ValType::F32 ? bits & 0xffffffffu : bits;
}

// `v` typed as `t` (the declared type of the place it goes to).
[[nodiscard]] constexpr Value from_host(ValType t, Value v) { return Value{t, from_host(t, v.bits)}; }

}  // namespace zelm::wasm::internal
