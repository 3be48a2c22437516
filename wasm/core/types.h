// wasm/core/types.h: the value and type vocabulary of the WebAssembly core
// engine (see runtime.h for the execution model).
//
// Plain values, no ownership, usable from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::wasm {

// Value types, numbered as in the binary format. SIMD is not supported.
enum class ValType : std::uint8_t {
  I32 = 0x7f,
  I64 = 0x7e,
  F32 = 0x7d,
  F64 = 0x7c,
  FuncRef = 0x70,
  ExternRef = 0x6f,
};

[[nodiscard]] constexpr bool is_ref(ValType t) { return t == ValType::FuncRef || t == ValType::ExternRef; }
[[nodiscard]] std::string_view to_string(ValType t);

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  friend bool operator==(const FuncType&, const FuncType&) = default;
};
[[nodiscard]] std::string to_string(const FuncType& t);

// Sizes in pages (memories) or elements (tables).
struct Limits {
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct TableType {
  ValType elem = ValType::FuncRef;
  Limits limits;
};

struct MemoryType {
  Limits limits;
};

struct GlobalType {
  ValType type = ValType::I32;
  bool mut = false;
};

enum class ExternKind : std::uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };
[[nodiscard]] std::string_view to_string(ExternKind k);

inline constexpr std::uint32_t kPageSize = 65536;
inline constexpr std::uint32_t kMaxPages = 65536;

// A typed value. Bits hold the value zero-extended to 64 bits; floats are held
// by their bit pattern so NaN payloads survive. A funcref holds the address
// of its `Func` (0 is null); an externref holds a host-chosen word, 0 being
// null.
struct Value {
  ValType type = ValType::I32;
  std::uint64_t bits = 0;

  [[nodiscard]] static Value i32(std::int32_t v) { return {ValType::I32, static_cast<std::uint32_t>(v)}; }
  [[nodiscard]] static Value i64(std::int64_t v) { return {ValType::I64, static_cast<std::uint64_t>(v)}; }
  [[nodiscard]] static Value f32(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return {ValType::F32, b};
  }
  [[nodiscard]] static Value f64(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    return {ValType::F64, b};
  }
  [[nodiscard]] static Value null(ValType ref_type) { return {ref_type, 0}; }
  [[nodiscard]] static Value extern_ref(std::uint64_t word) { return {ValType::ExternRef, word}; }

  [[nodiscard]] std::int32_t as_i32() const { return static_cast<std::int32_t>(bits); }
  [[nodiscard]] std::uint32_t as_u32() const { return static_cast<std::uint32_t>(bits); }
  [[nodiscard]] std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
  [[nodiscard]] float as_f32() const {
    float f;
    auto b = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &b, 4);
    return f;
  }
  [[nodiscard]] double as_f64() const {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  [[nodiscard]] bool is_null() const { return bits == 0; }

  friend bool operator==(const Value&, const Value&) = default;
};

}  // namespace zelm::wasm
