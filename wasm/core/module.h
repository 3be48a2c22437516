// wasm/core/module.h: loading a core WebAssembly module.
//
// `load_module` decodes the binary, validates it, and translates every
// function body once into the engine's internal code (see runtime.h for the
// execution model). The result is immutable and shared: any number of stores
// on any threads may instantiate the same `Module` at once.
//
// Supported: the MVP plus mutable-global import/export, sign extension,
// non-trapping float-to-int conversion, multi-value, bulk memory and
// reference types. SIMD, threads, memory64, tail calls, exceptions and GC are
// refused as malformed or invalid modules.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wasm/core/types.h"

namespace zelm::wasm {

namespace internal {
struct ModuleData;
}

enum class LoadErrorKind {
  // The bytes are not a well-formed binary module (bad magic, truncated,
  // bad LEB128, unknown opcode, section out of order, bad UTF-8 name...).
  Malformed,
  // The module is well formed but does not validate (type mismatch, unknown
  // index, bad constant expression, duplicate export, ...), or it exceeds an
  // engine limit (locals, nesting).
  Invalid,
};

struct LoadError {
  LoadErrorKind kind = LoadErrorKind::Malformed;
  std::string message;     // e.g. "type mismatch", "unexpected end"
  std::size_t offset = 0;  // byte offset in the binary where it was noticed
};

struct ImportDesc {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t type_index = 0;  // Func: index into the type section
  TableType table;               // Table
  MemoryType memory;             // Memory
  GlobalType global;             // Global
};

struct ExportDesc {
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t index = 0;  // in the module's index space of that kind
};

// How a module's defined functions run. `interpreted` counts every
// function the compiled tier did not take (all of them with the tier off);
// of those, `reaching_host` may call a host function and `over_budget` hit
// a compile budget. Any other interpreted function is a shape the compiler
// lacks.
struct TierStats {
  std::uint32_t compiled = 0;
  std::uint32_t interpreted = 0;
  std::uint32_t reaching_host = 0;
  std::uint32_t over_budget = 0;
};

class Module {
 public:
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  [[nodiscard]] const std::vector<ImportDesc>& imports() const;
  [[nodiscard]] const std::vector<ExportDesc>& exports() const;
  [[nodiscard]] const FuncType& type(std::uint32_t type_index) const;
  // The type of function `func_index` (imports first), REQUIRES: in range.
  [[nodiscard]] const FuncType& func_type(std::uint32_t func_index) const;
  [[nodiscard]] std::optional<ExportDesc> find_export(std::string_view name) const;
  [[nodiscard]] TierStats tier_stats() const;

  [[nodiscard]] const internal::ModuleData& data() const { return *data_; }

 private:
  friend std::expected<std::shared_ptr<const Module>, LoadError> load_module(std::span<const std::uint8_t>);
  explicit Module(std::unique_ptr<internal::ModuleData> data);
  std::unique_ptr<internal::ModuleData> data_;
};

// Decodes, validates and compiles `bytes` (not retained). Errors carry the
// standard short texts ("unexpected end", "type mismatch", ...).
[[nodiscard]] std::expected<std::shared_ptr<const Module>, LoadError> load_module(std::span<const std::uint8_t> bytes);

}  // namespace zelm::wasm
