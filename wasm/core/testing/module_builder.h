// wasm/core/testing/module_builder.h: writes binary modules byte by byte, for
// tests that need modules too large or too odd to write in the text format
// (a type with a million results, a hundred thousand calls).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace zelm::wasm::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put_u32(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

inline void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
inline void put(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void put_repeated(Bytes& out, const Bytes& bytes, std::size_t times) {
  out.reserve(out.size() + bytes.size() * times);
  for (std::size_t i = 0; i < times; ++i) put(out, bytes);
}
inline void put_name(Bytes& out, std::string_view name) {
  put_u32(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
}

// A function type: `params` and `results` value types (0x7f = i32 ...).
inline Bytes func_type(const Bytes& params, const Bytes& results) {
  Bytes t{0x60};
  put_u32(t, params.size());
  put(t, params);
  put_u32(t, results.size());
  put(t, results);
  return t;
}

// Sections are written in order by the caller: header, then module_section()s.
class ModuleBuilder {
 public:
  ModuleBuilder() : bytes_{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00} {}

  ModuleBuilder& section(std::uint8_t id, const Bytes& content) {
    bytes_.push_back(id);
    put_u32(bytes_, content.size());
    put(bytes_, content);
    return *this;
  }
  // A vector section: count, then the entries as given.
  ModuleBuilder& vec_section(std::uint8_t id, const std::vector<Bytes>& entries) {
    Bytes content;
    put_u32(content, entries.size());
    for (const auto& e : entries) put(content, e);
    return section(id, content);
  }
  ModuleBuilder& types(const std::vector<Bytes>& types) { return vec_section(1, types); }
  // One function per entry, of that type index.
  ModuleBuilder& functions(const std::vector<std::uint32_t>& type_indices) {
    std::vector<Bytes> entries;
    for (auto t : type_indices) {
      Bytes e;
      put_u32(e, t);
      entries.push_back(e);
    }
    return vec_section(3, entries);
  }
  // One memory with these limits (max absent when negative).
  ModuleBuilder& memory(std::uint32_t min, std::int64_t max = -1) {
    Bytes e{static_cast<std::uint8_t>(max < 0 ? 0 : 1)};
    put_u32(e, min);
    if (max >= 0) put_u32(e, static_cast<std::uint64_t>(max));
    return vec_section(5, {e});
  }
  ModuleBuilder& export_func(std::string_view name, std::uint32_t index) { return export_funcs({{name, index}}); }
  // The export section: functions by (name, function index).
  ModuleBuilder& export_funcs(const std::vector<std::pair<std::string_view, std::uint32_t>>& funcs) {
    std::vector<Bytes> entries;
    for (const auto& [name, index] : funcs) {
      Bytes e;
      put_name(e, name);
      e.push_back(0x00);
      put_u32(e, index);
      entries.push_back(std::move(e));
    }
    return vec_section(7, entries);
  }
  // Bodies: the instructions after the local declarations (which are none),
  // including the final `end`.
  ModuleBuilder& code(const std::vector<Bytes>& bodies) {
    std::vector<Bytes> entries;
    for (const auto& body : bodies) {
      Bytes e;
      put_u32(e, body.size() + 1);
      e.push_back(0x00);  // no local declarations
      put(e, body);
      entries.push_back(std::move(e));
    }
    return vec_section(10, entries);
  }
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace zelm::wasm::testing
