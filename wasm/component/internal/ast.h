// wasm/component/internal/ast.h: the decoded form of a component.
//
// The decoder turns the binary into a list of definitions in binary order;
// instantiation replays them, each definition appending one item to the
// index space of its sort. Types are resolved at decode time into shared
// `CType` trees (outer aliases included), so instantiation only binds
// resource declarations to runtime resource types. Immutable once built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wasm/component/types.h"
#include "wasm/core/module.h"

namespace zelm::wasm::component::internal {

enum class Sort : std::uint8_t {
  CoreFunc, CoreTable, CoreMemory, CoreGlobal, CoreType, CoreModule, CoreInstance,
  Func, Value, Type, Component, Instance,
};
inline constexpr std::size_t kSortCount = 12;

struct SortIdx {
  Sort sort = Sort::Func;
  std::uint32_t index = 0;
};

enum class StringEncoding : std::uint8_t { Utf8, Utf16, Latin1Utf16 };

struct CanonOpts {
  StringEncoding encoding = StringEncoding::Utf8;
  std::optional<std::uint32_t> memory;       // core memory index
  std::optional<std::uint32_t> realloc;      // core func index
  std::optional<std::uint32_t> post_return;  // core func index
  bool async = false;
};

struct ComponentData;

struct CoreModuleDef { std::shared_ptr<const Module> module; };
struct CoreInstantiate {
  std::uint32_t module = 0;
  std::vector<std::pair<std::string, std::uint32_t>> args;  // name -> core instance
};
struct CoreInlineExports { std::vector<std::pair<std::string, SortIdx>> exports; };
struct CoreTypeDef {};
struct NestedComponent { std::shared_ptr<const ComponentData> component; };
struct Instantiate {
  std::uint32_t component = 0;
  std::vector<std::pair<std::string, SortIdx>> args;
};
struct InlineExports { std::vector<std::pair<std::string, SortIdx>> exports; };
struct AliasExport { Sort sort; std::uint32_t instance; std::string name; };
struct AliasCoreExport { Sort sort; std::uint32_t instance; std::string name; };
// Outer aliases are resolved at decode time: the item itself.
struct AliasOuterModule { std::shared_ptr<const Module> module; };
struct AliasOuterComponent { std::shared_ptr<const ComponentData> component; };
// `defines_resource`: a resource type definition, which makes a fresh
// runtime resource type per instance.
struct TypeDef { TypeRef type; bool defines_resource = false; };
struct CanonLift { std::uint32_t core_func; CanonOpts opts; TypeRef type; };
struct CanonLower { std::uint32_t func; CanonOpts opts; };
struct ResourceNew { TypeRef resource; };
struct ResourceDrop { TypeRef resource; };
struct ResourceRep { TypeRef resource; };
// A built-in of the asynchronous ABI: a core function that traps when called.
struct AsyncBuiltin { std::string name; };
struct Import { ExternDesc desc; };
struct Export { std::string name; SortIdx item; TypeRef ascribed; };

using Def = std::variant<CoreModuleDef, CoreInstantiate, CoreInlineExports, CoreTypeDef, NestedComponent,
                         Instantiate, InlineExports, AliasExport, AliasCoreExport, AliasOuterModule,
                         AliasOuterComponent, TypeDef, CanonLift, CanonLower, ResourceNew, ResourceDrop,
                         ResourceRep, AsyncBuiltin, Import, Export>;

struct ComponentData {
  std::vector<Def> defs;
  // The component's type: its imports and exports in order.
  std::vector<ExternDesc> imports;
  std::vector<ExternDesc> exports;
  // Number of items in each index space once every definition has run.
  std::uint32_t counts[kSortCount] = {};
};

}  // namespace zelm::wasm::component::internal
