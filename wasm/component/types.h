// wasm/component/types.h: the type vocabulary of WebAssembly components.
//
// A component type is an immutable tree of `CType` nodes shared through
// `TypeRef` (value types, function, instance and component types, and
// resource types). Nodes are built once (by the binary decoder at load, or by
// the host through the builders below) and then only read, so one tree may be
// used from any number of threads. Each value-type node carries its
// canonical ABI layout (size, alignment, flattened core types), computed when
// the node is built.
//
// Resource types: a `Kind::Resource` node stands for one resource type.
// Nodes made by the decoder are declarations (a resource defined by the
// component, or an abstract `sub resource` of an import or export) that an
// instance binds to a runtime `ResourceType` when it is instantiated; a node
// made by `resource(rt)` names the host's runtime type directly. Handles
// (`own`, `borrow`) point at one such node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/core/types.h"

namespace zelm::wasm::component {

class ResourceType;
struct CType;
using TypeRef = std::shared_ptr<const CType>;

enum class Kind : std::uint8_t {
  Bool, S8, U8, S16, U16, S32, U32, S64, U64, F32, F64, Char, String,
  List, Record, Tuple, Variant, Enum, Option, Result, Flags, Own, Borrow,
  // Types of the asynchronous ABI: they load, but a call that would carry
  // one traps (the asynchronous ABI is not supported).
  Stream, Future, ErrorContext,
  Resource,
  Func, Instance, Component,
};

// What an import or export of an instance or component type is.
enum class ExternSort : std::uint8_t { CoreModule, Func, Value, Type, Component, Instance };

struct Field {
  std::string name;  // empty for tuple members
  TypeRef type;      // null for a variant case without payload
};

struct ExternDesc {
  std::string name;
  ExternSort sort = ExternSort::Func;
  // Func/Component/Instance: their type. Type: the type exported (for
  // `sub resource` a fresh Resource node). CoreModule: null (not checked).
  TypeRef type;
};

// The canonical ABI limits on flattened signatures.
inline constexpr std::size_t kMaxFlatParams = 16;
inline constexpr std::size_t kMaxFlatResults = 1;

struct CType {
  Kind kind = Kind::Bool;
  // Record fields, variant cases, tuple members, function parameters.
  std::vector<Field> fields;
  // Enum cases, flag names.
  std::vector<std::string> labels;
  // List/Option/Stream/Future: element (may be null for stream/future).
  // Result: ok type (may be null). Own/Borrow: the Resource node.
  // Func: the result type (null when the function returns nothing).
  TypeRef a;
  // Result: error type (may be null).
  TypeRef b;
  // Func: lifted asynchronously.
  bool is_async = false;
  // Resource: the runtime type when the host made the node, otherwise null
  // (a declaration bound at instantiation). `name` is used in messages.
  std::shared_ptr<ResourceType> host_resource;
  std::string name;
  // Resource defined by a component: its representation is i32 and this is
  // the core function index of its destructor, if any.
  std::optional<std::uint32_t> dtor_index;
  // Instance and component types.
  std::vector<ExternDesc> imports;
  std::vector<ExternDesc> exports;

  // Nesting depth of a value type (1 for a primitive): walks over types and
  // values recurse this deep, so the decoder bounds it.
  std::uint32_t depth = 1;

  // Canonical ABI layout of a value type.
  std::uint32_t size = 0;
  std::uint32_t align = 1;
  std::vector<ValType> flat;

  [[nodiscard]] const ExternDesc* find_export(std::string_view n) const;
};

[[nodiscard]] bool is_value_kind(Kind k);
// True when the type (transitively) holds an own or borrow handle.
[[nodiscard]] bool has_handles(const CType& t);
// True when the type transitively holds a borrow handle.
[[nodiscard]] bool has_borrow(const CType& t);

// Builders. Each computes the node's layout. Record, variant, enum, flags
// and tuple must not be empty (and flags hold at most 32 labels).
// REQUIRES: arguments are value types where a value type is expected.
namespace t {
[[nodiscard]] TypeRef prim(Kind k);
[[nodiscard]] TypeRef bool_();
[[nodiscard]] TypeRef u8();
[[nodiscard]] TypeRef s8();
[[nodiscard]] TypeRef u16();
[[nodiscard]] TypeRef s16();
[[nodiscard]] TypeRef u32();
[[nodiscard]] TypeRef s32();
[[nodiscard]] TypeRef u64();
[[nodiscard]] TypeRef s64();
[[nodiscard]] TypeRef f32();
[[nodiscard]] TypeRef f64();
[[nodiscard]] TypeRef char_();
[[nodiscard]] TypeRef string();
[[nodiscard]] TypeRef list(TypeRef elem);
[[nodiscard]] TypeRef record(std::vector<Field> fields);
[[nodiscard]] TypeRef tuple(std::vector<TypeRef> members);
[[nodiscard]] TypeRef variant(std::vector<Field> cases);
[[nodiscard]] TypeRef enum_(std::vector<std::string> cases);
[[nodiscard]] TypeRef flags(std::vector<std::string> names);
[[nodiscard]] TypeRef option(TypeRef elem);
[[nodiscard]] TypeRef result(TypeRef ok, TypeRef err);
[[nodiscard]] TypeRef own(TypeRef resource);
[[nodiscard]] TypeRef borrow(TypeRef resource);
[[nodiscard]] TypeRef stream(TypeRef elem);
[[nodiscard]] TypeRef future(TypeRef elem);
[[nodiscard]] TypeRef error_context();
// A resource node naming the host's runtime type.
[[nodiscard]] TypeRef resource(std::shared_ptr<ResourceType> rt);
// A declared resource (the decoder's form). `dtor`: core function index.
[[nodiscard]] TypeRef resource_decl(std::string name, std::optional<std::uint32_t> dtor);
[[nodiscard]] TypeRef func(std::vector<Field> params, TypeRef result, bool is_async = false);
[[nodiscard]] TypeRef instance(std::vector<ExternDesc> exports);
[[nodiscard]] TypeRef component(std::vector<ExternDesc> imports, std::vector<ExternDesc> exports);
}  // namespace t

// The type in WIT notation ("list<u8>", "record { a: string }",
// "func(x: u32) -> string"); resources by name.
[[nodiscard]] std::string to_string(const CType& t);

// Structural comparison of value or function types: names of fields, cases
// and labels, their order and the member types count; handles match when
// both are own (or both borrow). Answers nullopt when `actual` fits
// `expected`, otherwise what differs first ("expected `u16`, found `u32`",
// "expected record field `method`, found `path`").
[[nodiscard]] std::optional<std::string> type_mismatch(const CType& expected, const CType& actual);

}  // namespace zelm::wasm::component
