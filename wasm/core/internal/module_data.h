// wasm/core/internal/module_data.h: the decoded, validated form of a module
// and its compiled code. Engine-internal; see code.h for the instruction
// format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "wasm/core/internal/jit.h"
#include "wasm/core/module.h"
#include "wasm/core/types.h"

namespace zelm::wasm::internal {

// A constant expression: exactly one constant instruction.
struct ConstExpr {
  enum class Kind : std::uint8_t { Const, RefNull, RefFunc, GlobalGet };
  Kind kind = Kind::Const;
  std::uint64_t bits = 0;    // Const: the value
  std::uint32_t index = 0;   // RefFunc: function index; GlobalGet: global index
};

enum class SegmentMode : std::uint8_t { Active, Passive, Declarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::Passive;
  std::uint32_t table = 0;
  ConstExpr offset;
  ValType type = ValType::FuncRef;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  SegmentMode mode = SegmentMode::Passive;
  ConstExpr offset;
  std::vector<std::uint8_t> bytes;
};

// A defined function's compiled body.
struct FuncBody {
  std::uint32_t code_offset = 0;  // into ModuleData::code
  std::uint32_t num_locals = 0;   // declared locals, not counting parameters
  std::uint32_t max_height = 0;   // deepest operand stack, in slots
};

struct ModuleData {
  std::vector<FuncType> types;
  // types[i] and types[canonical_type[i]] are equal; the lowest such index.
  std::vector<std::uint32_t> canonical_type;
  std::vector<ImportDesc> imports;
  std::vector<ExportDesc> exports;

  std::vector<std::uint32_t> func_types;  // per function (imports first)
  std::uint32_t num_imported_funcs = 0;
  std::vector<TableType> tables;  // imports first
  std::uint32_t num_imported_tables = 0;
  std::vector<MemoryType> memories;
  std::uint32_t num_imported_memories = 0;
  std::vector<GlobalType> globals;
  std::uint32_t num_imported_globals = 0;
  std::vector<ConstExpr> global_inits;  // per defined global

  std::optional<std::uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::optional<std::uint32_t> data_count;

  std::vector<FuncBody> bodies;  // per defined function
  // Some function body writes a table (table.set/grow/fill/copy/init).
  bool code_writes_tables = false;
  std::vector<std::uint32_t> code;

  // When every active data segment has a constant offset inside the defined
  // memory's initial size, instantiation copies this prepared image instead
  // of applying segments one by one.
  bool has_memory_image = false;
  std::vector<std::uint8_t> memory_image;

  // The compiled tier's code, when the tier is on and compiled anything.
  std::unique_ptr<JitModule> jit;
};

}  // namespace zelm::wasm::internal
