// wasm/component/component.h: loading a WebAssembly component.
//
// `load_component` decodes and validates a component binary (layer 1,
// version 0x0d): every section that ordinary toolchain output uses (core
// modules, core instances, core types, nested components, component
// instances, aliases, types with instance and component types, canonical
// functions, imports and exports), nested components included. Embedded core
// modules are compiled once here (wasm/core/module.h). The result is
// immutable and shared: any number of stores on any threads may instantiate
// it (instance.h).
//
// Bounds: sizes and counts are checked against the bytes present before
// anything is allocated, nesting of components and types is limited, and
// the canonical ABI's size limit holds for every value type. A core module
// or bytes that are no component are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wasm/component/types.h"

namespace zelm::wasm::component {

namespace internal {
struct ComponentData;
}

struct LoadError {
  // A short text: "unexpected end", "type index 7 out of range", "canonical
  // lift: core function type `(i32) -> i32` does not match `(i32, i32) -> i32`".
  std::string message;
  std::size_t offset = 0;  // byte offset in the outermost binary
};

class Component {
 public:
  explicit Component(std::shared_ptr<const internal::ComponentData> data) : data_(std::move(data)) {}
  // The component's imports and exports, in binary order, with their types.
  [[nodiscard]] const std::vector<ExternDesc>& imports() const;
  [[nodiscard]] const std::vector<ExternDesc>& exports() const;
  [[nodiscard]] const internal::ComponentData& data() const { return *data_; }

 private:
  std::shared_ptr<const internal::ComponentData> data_;
};

// Decodes, validates and compiles `bytes` (not retained).
[[nodiscard]] std::expected<std::shared_ptr<const Component>, LoadError> load_component(
    std::span<const std::uint8_t> bytes);

}  // namespace zelm::wasm::component
