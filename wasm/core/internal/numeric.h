// wasm/core/internal/numeric.h: the numeric semantics both tiers share
// where the compiled tier calls out instead of emitting code: slot
// encodings, the NaN rule, min/max, rounding, saturation, and the fuel and
// deadline rules of bulk memory and table operations.
//
// Pure functions; any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zelm::wasm::internal {

inline std::uint32_t get_i32(std::uint64_t s) { return static_cast<std::uint32_t>(s); }
inline std::uint64_t get_i64(std::uint64_t s) { return s; }
inline float get_f32(std::uint64_t s) {
  float f;
  auto b = static_cast<std::uint32_t>(s);
  std::memcpy(&f, &b, 4);
  return f;
}
inline double get_f64(std::uint64_t s) {
  double d;
  std::memcpy(&d, &s, 8);
  return d;
}
inline std::uint64_t put_i32(std::uint32_t v) { return v; }
inline std::uint64_t put_i64(std::uint64_t v) { return v; }
inline std::uint64_t put_f32(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline std::uint64_t put_f64(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// NaN results follow one rule in both tiers: an operation with a NaN
// operand returns the first NaN operand, quieted, which is what the
// compiled tier's SSE code does with the first operand as destination.
// Plain `a + b` is not enough here: the compiler may swap the operands of
// a commutative operator, and with them which payload survives.
template <class F>
inline F quiet(F a) {
  if constexpr (sizeof(F) == 4) {
    return std::bit_cast<F>(std::bit_cast<std::uint32_t>(a) | 0x00400000u);
  } else {
    return std::bit_cast<F>(std::bit_cast<std::uint64_t>(a) | 0x0008000000000000ull);
  }
}
// `r` computed from a and b, with the rule applied when it is a NaN.
template <class F>
[[gnu::always_inline]] inline F nan_first(F r, F a, F b) {
  if (r == r) [[likely]]
    return r;
  if (a != a) return quiet(a);
  if (b != b) return quiet(b);
  return r;  // inf - inf and the like: the default NaN
}
template <class F>
[[gnu::always_inline]] inline F fadd(F a, F b) {
  return nan_first(a + b, a, b);
}
template <class F>
[[gnu::always_inline]] inline F fsub(F a, F b) {
  return nan_first(a - b, a, b);
}
template <class F>
[[gnu::always_inline]] inline F fmul(F a, F b) {
  return nan_first(a * b, a, b);
}
template <class F>
[[gnu::always_inline]] inline F fdiv(F a, F b) {
  return nan_first(a / b, a, b);
}
template <class F>
F wasm_min(F a, F b) {
  if (a != a) return quiet(a);
  if (b != b) return quiet(b);
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class F>
F wasm_max(F a, F b) {
  if (a != a) return quiet(a);
  if (b != b) return quiet(b);
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Rounding of a NaN must return a quiet NaN; libm passes signalling ones through.
template <class F, class Fn>
F rounding(F a, Fn fn) {
  if (std::isnan(a)) return a + a;
  return fn(a);
}

template <class I, class F>
I saturate(F a, F lo_excl, F hi_excl) {
  if (std::isnan(a)) return 0;
  if (!(a > lo_excl)) return std::numeric_limits<I>::min();
  if (!(a < hi_excl)) return std::numeric_limits<I>::max();
  return static_cast<I>(a);
}

// Bulk operations (memory.fill/copy/init, table.fill/copy/init/grow) cost
// one unit of fuel per 4 KiB they touch, charged before they start, and
// check the epoch deadline between chunks of kBulkChunk bytes, so one
// instruction cannot outrun a deadline by a gigabyte.
constexpr std::uint64_t kBulkFuelShift = 12;
constexpr std::uint64_t kBulkChunk = 1u << 20;

// Runs op(offset, length) over [0, n) bytes in chunks, first to last, or
// last to first when `backward` (a copy to a higher, overlapping address).
// False when the deadline passed before a chunk; the chunks before it are
// done.
template <class Op>
bool chunked(std::uint64_t n, bool backward, const std::atomic<std::uint64_t>* epoch, std::uint64_t deadline,
             Op op) {
  if (n < kBulkChunk) {
    if (n) op(0, n);
    return true;
  }
  for (std::uint64_t done = 0; done < n;) {
    if (epoch->load(std::memory_order_relaxed) >= deadline) return false;
    std::uint64_t len = std::min(kBulkChunk, n - done);
    op(backward ? n - done - len : done, len);
    done += len;
  }
  return true;
}

}  // namespace zelm::wasm::internal
