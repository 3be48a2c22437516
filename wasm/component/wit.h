// wasm/component/wit.h: WIT type text for host code.
//
// The host declares the imports it provides and the exports it expects in
// WIT notation instead of building type trees by hand:
//
//   WitScope wit;
//   wit.define("record header { name: string, value: list<u8> }");
//   auto call = wit.func("func(target: string, body: list<u8>) -> result<list<u8>, string>");
//   linker.define_func("zelm:plugin/dispatch@0.1.0", "call", *call, fn);
//
// A scope holds named types (records, variants, enums, flags, aliases and
// host resources); later text may use earlier names. A bare resource name
// means an own handle, as in WIT. The parser is small and strict: it reads
// type definitions and function types, not whole packages or worlds.
// Errors are texts with the byte offset ("expected `>` at 12").
//
// A scope is a plain value; parsing does not modify it, defining does.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "wasm/component/types.h"

namespace zelm::wasm::component {

class ResourceType;

class WitScope {
 public:
  // Defines every type declaration in `decls`: `record n { f: t, ... }`,
  // `variant n { c, c(t), ... }`, `enum n { a, b }`, `flags n { a, b }` and
  // `type n = t;`. On an error nothing of `decls` is defined.
  [[nodiscard]] std::expected<void, std::string> define(std::string_view decls);
  // Names a host resource type.
  void define_resource(std::string name, std::shared_ptr<ResourceType> rt);
  void set(std::string name, TypeRef type);

  // A value type: "list<tuple<u8, string>>", "result<_, string>", a name.
  [[nodiscard]] std::expected<TypeRef, std::string> type(std::string_view text) const;
  // A function type: "func(a: u32, b: string) -> option<u8>" (also
  // "async func(...)").
  [[nodiscard]] std::expected<TypeRef, std::string> func(std::string_view text) const;

  [[nodiscard]] TypeRef find(std::string_view name) const;

 private:
  std::map<std::string, TypeRef, std::less<>> names_;
};

}  // namespace zelm::wasm::component
