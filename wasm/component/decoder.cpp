// Component binary decoder and validator (see component.h).
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "base/text/utf8.h"
#include "wasm/component/component.h"
#include "wasm/component/internal/ast.h"
#include "wasm/component/internal/flat.h"

namespace zelm::wasm::component {

// Returns a reference into the shared ComponentData, so it stays valid only as long as something
// keeps that data alive.
const std::vector<ExternDesc>& Component::imports() const { return data_->imports; }
const std::vector<ExternDesc>& Component::exports() const { return data_->exports; }

namespace internal {

// Joins the flat core types of the parameters in declaration order, with no limit applied.
// check_opts needs this raw count to see whether the parameters spill, while core_signature
// collapses it when it is too long.
std::vector<ValType> flat_params(const CType& func) {
  std::vector<ValType> out;
  for (const auto& p : func.fields) out.insert(out.end(), p.type->flat.begin(), p.type->flat.end());
  return out;
}

// Derives the core type that a component function has on its core side. `lift` picks who provides
// the space for a result that doesn't fit: a lifted core function returns a pointer to it, a
// lowered one is given a pointer by its caller.
FuncType core_signature(const CType& func, bool lift) {
  FuncType ft;
  ft.params = flat_params(func);
  // Too many flat values are passed as one pointer to a block in memory instead. This runs before
  // the result pointer is added below, so a lowered function that spills both ways ends up with
  // two parameters, [i32 i32], and not one.
  if (ft.params.size() > kMaxFlatParams) ft.params = {ValType::I32};
  // A null `a` means that the function has no result, which gives an empty result list.
  std::vector<ValType> results = func.a ? func.a->flat : std::vector<ValType>{};
  if (results.size() > kMaxFlatResults) {
    if (lift) {
      results = {ValType::I32};
    } else {
      // The pointer for the result goes last, after the parameters. If the limit is one flat
      // result, a lowered function `(u32) -> string` turns from [i32] -> [i32 i32] into [i32 i32]
      // -> [].
      ft.params.push_back(ValType::I32);
      results.clear();
    }
  }
  ft.results = std::move(results);
  return ft;
}

// Tells whether a value of this type keeps part of its contents in linear memory even when it is
// passed flat. It recurses through fields and the two nested types, so a record is affected as
// soon as one string sits somewhere inside it.
bool uses_memory(const CType& t) {
  if (t.kind == Kind::String || t.kind == Kind::List) return true;
  // Handles cross the boundary as plain i32 values. The walk stops here, before it could descend
  // into what the handle type refers to.
  if (t.kind == Kind::Own || t.kind == Kind::Borrow || t.kind == Kind::Resource) return false;
  for (const auto& f : t.fields)
    if (f.type && uses_memory(*f.type)) return true;
  return (t.a && uses_memory(*t.a)) || (t.b && uses_memory(*t.b));
}

namespace {

// Bounds two recursions that use the native stack: components inside components, and component or
// instance types declared inside each other.
constexpr int kMaxNesting = 64;
// The canonical ABI bounds every value type's size.
constexpr std::uint32_t kMaxTypeSize = 1u << 28;
// Type walks (checks, lifting, lowering) recurse as deep as a type nests.
constexpr std::uint32_t kMaxTypeDepth = 100;

// The exception that carries a decoding error out of any depth of recursion. load_component
// catches it and turns it into a LoadError, so it doesn't leave this file. The offset counts from
// the start of the whole input.
struct Fail {
  std::string message;
  std::size_t offset;
};

// One export of a core instance as the decoder sees it.
struct CoreItem {
  Sort sort;
  // Empty for items that aren't functions, and for functions whose type the decoder doesn't know,
  // such as the asynchronous built-ins. Signature checks are skipped when it is empty.
  std::optional<FuncType> func;  // core functions of known type
};
using CoreShape = std::map<std::string, CoreItem, std::less<>>;

// One index space scope: a component, or an instance or component type.
struct Scope {
  bool component = true;
  // Holds types of every sort in one space: value, function, resource, component and instance
  // types. Users must therefore test the kind after a lookup.
  std::vector<TypeRef> types;
  std::uint32_t core_types = 0;
  // An entry without a type still takes up a slot. Leaving it out would shift the index of every
  // core function that follows.
  std::vector<std::optional<FuncType>> core_funcs;
  // Nothing here looks inside tables, memories or globals, so a count is enough to check their
  // indexes.
  std::uint32_t core_tables = 0, core_memories = 0, core_globals = 0;
  std::vector<std::shared_ptr<const Module>> core_modules;
  std::vector<CoreShape> core_instances;
  // The function type of each component function, by index. Lifts, aliases, imports and exports
  // all append here.
  std::vector<TypeRef> funcs;
  std::vector<std::shared_ptr<const ComponentData>> components;
  std::vector<TypeRef> instances;
  // Declarators of a type scope.
  std::vector<ExternDesc> imports, exports;
};

// A cursor over a byte range that checks bounds before it reads. Failures throw Fail with the
// current position, so callers never test for errors. Readers for part of the input keep counting
// offsets from the start of the whole input.
class Reader {
 public:
  // `base` is the position of `begin` in the whole input. The bytes aren't copied, so they must
  // outlive the reader.
  Reader(const std::uint8_t* begin, const std::uint8_t* end, std::size_t base) : p_(begin), end_(end), base_(base), start_(begin) {}

  [[noreturn]] void fail(std::string m) const { throw Fail{std::move(m), offset()}; }
  // Adds the distance moved to the base: a reader created at offset 20 that has consumed 3 bytes
  // reports 23.
  [[nodiscard]] std::size_t offset() const { return base_ + static_cast<std::size_t>(p_ - start_); }
  [[nodiscard]] bool done() const { return p_ == end_; }
  [[nodiscard]] std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* pos() const { return p_; }

  std::uint8_t byte() {
    if (p_ == end_) fail("unexpected end");
    return *p_++;
  }
  std::uint8_t peek() {
    if (p_ == end_) fail("unexpected end");
    return *p_;
  }
  std::uint32_t u32() {
    // Unsigned LEB128, seven bits per byte, lowest first: e5 8e 26 gives 0x65 + (0x0e << 7) +
    // (0x26 << 14) = 624485.
    std::uint64_t r = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = byte();
      // The fifth byte starts at bit 28, so just its low four bits fit into 32. Higher payload
      // bits are an overflow, and a continuation bit on this byte would mean a sixth byte, which
      // is refused below.
      if (shift == 28 && (b & 0x70) != 0) fail("integer too large");
      r |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
      if (shift == 28) fail("integer representation too long");
    }
    return static_cast<std::uint32_t>(r);
  }
  // A signed 33-bit LEB128 (type positions: negative = type code).
  std::int64_t s33() {
    std::int64_t r = 0;
    int shift = 0;
    std::uint8_t b;
    do {
      b = byte();
      r |= static_cast<std::int64_t>(b & 0x7f) << shift;
      shift += 7;
      // `shift` has already been advanced, so five bytes leave it at 35 and pass, while a sixth
      // makes it 42 and fails.
      if (shift > 35) fail("integer representation too long");
    } while (b & 0x80);
    // Bit 0x40 of the last byte is the sign, which is copied into all higher bits. The single byte
    // 0x73 reads as 115, and setting the bits from 7 upward gives 115 - 128 = -13, the code for
    // string.
    if (shift < 64 && (b & 0x40)) r |= -(static_cast<std::int64_t>(1) << shift);
    return r;
  }
  // A vector count, bounded by the bytes left (every element takes one).
  std::uint32_t count() {
    // Checking before the caller loops keeps a few bytes from claiming billions of elements. A
    // count of zero passes, so callers that need at least one element test for it themselves.
    std::uint32_t n = u32();
    if (n > left()) fail("unexpected end");
    return n;
  }
  std::string name() {
    std::uint32_t n = u32();
    // The length is checked against the remaining bytes before the string is built, so a huge
    // length can't cause a read past the end or a large allocation. An empty name is accepted
    // here; extern_name refuses it.
    if (n > left()) fail("unexpected end");
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    if (!text::is_valid_utf8(s)) fail("malformed UTF-8 encoding");
    return s;
  }
  Reader sub(std::uint32_t n) {
    if (n > left()) fail("unexpected end");
    // The child takes its base from offset(), so it must be created before the parent moves on.
    // The parent skips the whole range at once, and the caller has to check that the child was
    // used up.
    Reader r(p_, p_ + n, offset());
    p_ += n;
    return r;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::size_t base_;
  const std::uint8_t* start_;
};

class Decoder {
 public:
  // Decodes one component, the outermost or a nested one, into its own ComponentData. Sections are
  // handled in file order and index checks see just what has been added so far, so nothing can
  // refer forward. A failure leaves the stacks as they are, because the Decoder is thrown away
  // with it.
  std::shared_ptr<ComponentData> component(Reader& r, int depth) {
    if (depth > kMaxNesting) r.fail("nesting too deep");
    preamble(r);
    auto data = std::make_shared<ComponentData>();
    scopes_.push_back(Scope{});
    data_stack_.push_back(data.get());
    while (!r.done()) {
      std::uint8_t id = r.byte();
      std::uint32_t size = r.u32();
      if (size > r.left()) r.fail("section size out of bounds");
      Reader s = r.sub(size);
      section(id, s, *data, depth);
      // A section has to use exactly the bytes it declared. Each branch of section() must
      // therefore consume its reader completely, even where it ignores the contents.
      if (!s.done()) s.fail("section size mismatch");
    }
    Scope& sc = scopes_.back();
    // Records the final size of each index space. The numbers include items added by aliases,
    // imports and exports, not just definitions, and must be read before the scope is popped.
    data->counts[static_cast<int>(Sort::CoreFunc)] = static_cast<std::uint32_t>(sc.core_funcs.size());
    data->counts[static_cast<int>(Sort::CoreTable)] = sc.core_tables;
    data->counts[static_cast<int>(Sort::CoreMemory)] = sc.core_memories;
    data->counts[static_cast<int>(Sort::CoreGlobal)] = sc.core_globals;
    data->counts[static_cast<int>(Sort::CoreType)] = sc.core_types;
    data->counts[static_cast<int>(Sort::CoreModule)] = static_cast<std::uint32_t>(sc.core_modules.size());
    data->counts[static_cast<int>(Sort::CoreInstance)] = static_cast<std::uint32_t>(sc.core_instances.size());
    data->counts[static_cast<int>(Sort::Func)] = static_cast<std::uint32_t>(sc.funcs.size());
    data->counts[static_cast<int>(Sort::Type)] = static_cast<std::uint32_t>(sc.types.size());
    data->counts[static_cast<int>(Sort::Component)] = static_cast<std::uint32_t>(sc.components.size());
    data->counts[static_cast<int>(Sort::Instance)] = static_cast<std::uint32_t>(sc.instances.size());
    scopes_.pop_back();
    data_stack_.pop_back();
    return data;
  }

 private:
  std::deque<Scope> scopes_;  // a deque: references stay valid as scopes are pushed
  std::vector<ComponentData*> data_stack_;

  Scope& cur() { return scopes_.back(); }

  static void preamble(Reader& r) {
    static constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6d};
    // Testing left() first makes empty or truncated input report the missing magic header rather
    // than the general "unexpected end" from byte().
    for (std::uint8_t m : kMagic)
      if (r.left() == 0 || r.byte() != m) r.fail("magic header not detected");
    if (r.left() < 4) r.fail("unexpected end");
    // Four bytes follow the magic: two for the version, then two for the layer, low byte first.
    // The layer is tested first so that a core module gets its own message instead of a version
    // error. The accepted sequence is 0d 00 01 00.
    std::uint8_t v0 = r.byte(), v1 = r.byte(), l0 = r.byte(), l1 = r.byte();
    if (l0 == 0 && l1 == 0) r.fail("expected a component, found a core module");
    if (l0 != 1 || l1 != 0) r.fail("unknown binary layer");
    if (v0 != 0x0d || v1 != 0) r.fail(fmt::format("unsupported component binary version 0x{:02x}", v0));
  }

  // --- index checks -------------------------------------------------------

  template <class V>
  static void check(Reader& r, std::uint32_t i, const V& space, const char* what) {
    // A space holds the items decoded so far, so this also refuses an index that points to a later
    // definition.
    if (i >= space.size()) r.fail(fmt::format("{} index {} out of range", what, i));
  }
  // The same check for spaces that are kept as a bare counter.
  static void check_n(Reader& r, std::uint32_t i, std::uint32_t n, const char* what) {
    if (i >= n) r.fail(fmt::format("{} index {} out of range", what, i));
  }
  // Returns the reference by value, so the caller can keep it while more types are pushed and the
  // vector reallocates.
  TypeRef type_at(Reader& r, std::uint32_t i) {
    check(r, i, cur().types, "type");
    return cur().types[i];
  }
  TypeRef valtype_at(Reader& r, std::uint32_t i) {
    TypeRef t = type_at(r, i);
    if (!is_value_kind(t->kind)) r.fail(fmt::format("type index {} is not a value type", i));
    return t;
  }

  // --- types --------------------------------------------------------------

  static TypeRef prim_code(std::int64_t code) {
    // Maps a primitive's negative type code to its type. Unknown codes give nullptr, which lets
    // each caller report the error in its own words.
    switch (code) {
      case -0x01: return t::bool_();
      case -0x02: return t::s8();
      case -0x03: return t::u8();
      case -0x04: return t::s16();
      case -0x05: return t::u16();
      case -0x06: return t::s32();
      case -0x07: return t::u32();
      case -0x08: return t::s64();
      case -0x09: return t::u64();
      case -0x0a: return t::f32();
      case -0x0b: return t::f64();
      case -0x0c: return t::char_();
      case -0x0d: return t::string();
      case -0x1c: return t::error_context();
      default: return nullptr;
    }
  }

  TypeRef valtype(Reader& r) {
    std::int64_t v = r.s33();
    // The sign separates the two forms: zero and above is an index into the type space, a negative
    // number is a primitive code.
    if (v >= 0) return valtype_at(r, static_cast<std::uint32_t>(v));
    TypeRef p = prim_code(v);
    if (!p) r.fail("malformed value type");
    return p;
  }
  TypeRef opt_valtype(Reader& r) {
    std::uint8_t f = r.byte();
    // A null result means that no type is present. Variant cases, the two sides of a result,
    // streams and futures use it for a missing payload.
    if (f == 0) return nullptr;
    if (f != 1) r.fail("malformed optional");
    return valtype(r);
  }
  // The caller owns `seen` and creates one set per type, so names must be unique within one
  // record, variant or parameter list but may recur in another.
  std::string label(Reader& r, std::set<std::string>& seen) {
    std::string l = r.name();
    if (!seen.insert(l).second) r.fail(fmt::format("duplicate name `{}`", l));
    return l;
  }
  TypeRef resource_of(Reader& r, std::uint32_t i) {
    TypeRef t = type_at(r, i);
    if (t->kind != Kind::Resource) r.fail(fmt::format("type index {} is not a resource type", i));
    return t;
  }

  // Applies the limits to a type that has just been built, since its size and depth are known only
  // then. Types can reuse earlier ones by index, so few bytes can describe huge values: starting
  // from a one-byte type, tuples of two copies of the previous one double each time, and the 28th
  // reaches 2^28 bytes and is refused. A depth of exactly 100 still passes.
  static TypeRef checked(Reader& r, TypeRef t) {
    if (t->size >= kMaxTypeSize) r.fail("type is too large");
    if (t->depth > kMaxTypeDepth) r.fail("type nesting too deep");
    return t;
  }

  // Builds a value type whose leading byte `op` deftype has already consumed. The opcodes for
  // compound types come first; what is left is tried as a primitive.
  TypeRef defvaltype(Reader& r, std::uint8_t op) {
    std::set<std::string> seen;
    switch (op) {
      case 0x72: {
        std::uint32_t n = r.count();
        if (n == 0) r.fail("record type must have at least one field");
        std::vector<Field> fs;
        for (std::uint32_t i = 0; i < n; ++i) {
          std::string l = label(r, seen);
          fs.push_back({std::move(l), valtype(r)});
        }
        return checked(r, t::record(std::move(fs)));
      }
      case 0x71: {
        std::uint32_t n = r.count();
        if (n == 0) r.fail("variant type must have at least one case");
        std::vector<Field> cs;
        for (std::uint32_t i = 0; i < n; ++i) {
          std::string l = label(r, seen);
          TypeRef p = opt_valtype(r);
          // Each case ends with a byte that must be zero. It has to be read even so, or the next
          // label would start one byte early.
          if (r.byte() != 0) r.fail("variant case refinements are not supported");
          cs.push_back({std::move(l), std::move(p)});
        }
        return checked(r, t::variant(std::move(cs)));
      }
      case 0x70: return checked(r, t::list(valtype(r)));
      // fail() doesn't return, so control can't fall into the next case.
      case 0x67: r.fail("fixed-size lists are not supported");
      case 0x6f: {
        std::uint32_t n = r.count();
        if (n == 0) r.fail("tuple type must have at least one member");
        std::vector<TypeRef> ms;
        for (std::uint32_t i = 0; i < n; ++i) ms.push_back(valtype(r));
        return checked(r, t::tuple(std::move(ms)));
      }
      case 0x6e: case 0x6d: {
        std::uint32_t n = r.count();
        if (n == 0) r.fail(op == 0x6e ? "flags type must have at least one flag" : "enum type must have at least one case");
        // With at most 32 flags the whole set fits in one 32-bit integer.
        if (op == 0x6e && n > 32) r.fail("flags type has more than 32 flags");
        std::vector<std::string> ls;
        for (std::uint32_t i = 0; i < n; ++i) ls.push_back(label(r, seen));
        return op == 0x6e ? t::flags(std::move(ls)) : t::enum_(std::move(ls));
      }
      case 0x6b: return checked(r, t::option(valtype(r)));
      case 0x6a: {
        TypeRef ok = opt_valtype(r);
        TypeRef err = opt_valtype(r);
        return checked(r, t::result(std::move(ok), std::move(err)));
      }
      // The index must name a resource type. A handle's own size doesn't grow with what it refers
      // to, so it skips checked().
      case 0x69: return t::own(resource_of(r, r.u32()));
      case 0x68: return t::borrow(resource_of(r, r.u32()));
      case 0x66: return checked(r, t::stream(opt_valtype(r)));
      case 0x65: return checked(r, t::future(opt_valtype(r)));
      default: {
        // Turns the raw byte into the signed code that prim_code expects: 0x73 - 0x80 = -0x0d,
        // string. Bytes below 0x40 would be positive numbers in the signed encoding and can't be
        // primitives; bytes from 0x80 up give zero or more, for which prim_code has no case.
        TypeRef p = op >= 0x40 ? prim_code(static_cast<std::int64_t>(op) - 0x80) : nullptr;
        if (!p) r.fail(fmt::format("unknown type 0x{:02x}", op));
        return p;
      }
    }
  }

  TypeRef functype(Reader& r, bool is_async) {
    std::set<std::string> seen;
    std::uint32_t n = r.count();
    std::vector<Field> ps;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string l = label(r, seen);
      ps.push_back({std::move(l), valtype(r)});
    }
    // Stays null when the function has no result. That is encoded as 0x01 followed by 0x00, an
    // empty list of named results; 0x00 introduces a single result type.
    TypeRef res;
    std::uint8_t k = r.byte();
    if (k == 0x00) {
      res = valtype(r);
      // A borrow is lent for the duration of a call, so it can't be handed back as the result.
      if (has_borrow(*res)) r.fail("function result contains a borrow handle");
    } else if (k == 0x01) {
      if (r.byte() != 0x00) r.fail("named function results are not supported");
    } else {
      r.fail("malformed function result");
    }
    return t::func(std::move(ps), std::move(res), is_async);
  }

  // An extern type; `decl` is the declarator's name (for resources).
  ExternDesc externtype(Reader& r, std::string name) {
    ExternDesc d;
    d.name = std::move(name);
    std::uint8_t k = r.byte();
    switch (k) {
      case 0x00:
        if (r.byte() != 0x11) r.fail("malformed core extern type");
        check_n(r, r.u32(), cur().core_types, "core type");
        d.sort = ExternSort::CoreModule;
        return d;
      case 0x01: {
        d.sort = ExternSort::Func;
        d.type = type_at(r, r.u32());
        if (d.type->kind != Kind::Func) r.fail("expected a function type");
        return d;
      }
      case 0x02: r.fail("value imports and exports are not supported");
      case 0x03: {
        d.sort = ExternSort::Type;
        std::uint8_t b = r.byte();
        if (b == 0x00) d.type = type_at(r, r.u32());
        else if (b == 0x01) d.type = t::resource_decl(d.name, std::nullopt);
        else r.fail("malformed type bound");
        // Unlike the other sorts, a type enters the index space right here, because later
        // declarators may refer to it. Callers must not push it a second time: push_item skips it,
        // and export_ takes it off again.
        cur().types.push_back(d.type);
        return d;
      }
      case 0x04: case 0x05: {
        d.sort = k == 0x04 ? ExternSort::Component : ExternSort::Instance;
        d.type = type_at(r, r.u32());
        if (d.type->kind != (k == 0x04 ? Kind::Component : Kind::Instance))
          r.fail(k == 0x04 ? "expected a component type" : "expected an instance type");
        return d;
      }
      default: r.fail("malformed extern type");
    }
  }

  std::string extern_name(Reader& r) {
    std::uint8_t k = r.byte();
    // The leading byte selects a form of the name. All forms carry the same string; 0x02 adds a
    // list of attributes, which are checked for form and dropped so that the reader ends up behind
    // them.
    if (k > 0x02) r.fail("malformed extern name");
    std::string n = r.name();
    if (n.empty()) r.fail("empty extern name");
    if (k == 0x02) {
      std::uint32_t c = r.count();
      for (std::uint32_t i = 0; i < c; ++i) {
        std::uint8_t a = r.byte();
        if (a > 0x02) r.fail("malformed name attribute");
        (void)r.name();
      }
    }
    return n;
  }

  // Reads the body of a component or instance type into the current scope, so the caller must have
  // pushed a fresh one. Import declarators are accepted only for component types; in an instance
  // type the same byte ends up as a malformed declarator.
  void declarators(Reader& r, bool component_type) {
    std::uint32_t n = r.count();
    // Two separate sets, so one name may be both imported and exported.
    std::set<std::string> import_names, export_names;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint8_t k = r.byte();
      if (k == 0x03 && component_type) {
        std::string nm = extern_name(r);
        if (!import_names.insert(nm).second) r.fail(fmt::format("duplicate import name `{}`", nm));
        cur().imports.push_back(externtype(r, std::move(nm)));
      } else if (k == 0x00) {
        core_type(r);
      } else if (k == 0x01) {
        // Peeks rather than reads, because deftype consumes the opcode itself.
        std::uint8_t op = r.peek();
        if (op == 0x3f) r.fail("resource types may not be defined in a type");
        cur().types.push_back(deftype(r));
      } else if (k == 0x02) {
        alias_decl(r);
      } else if (k == 0x04) {
        std::string nm = extern_name(r);
        if (!export_names.insert(nm).second) r.fail(fmt::format("duplicate export name `{}`", nm));
        cur().exports.push_back(externtype(r, std::move(nm)));
      } else {
        r.fail("malformed declarator");
      }
    }
  }

  // Alias declarators: outer aliases of types, export aliases of types.
  void alias_decl(Reader& r) {
    std::uint8_t s0 = r.byte();
    if (s0 == 0x00) {  // core sort
      std::uint8_t cs = r.byte();
      if (cs != 0x10) r.fail("only core type aliases are allowed in types");
      if (r.byte() != 0x02) r.fail("only outer aliases of core types are allowed");
      std::uint32_t ct = r.u32();
      std::uint32_t idx = r.u32();
      Scope& target = outer(r, ct);
      check_n(r, idx, target.core_types, "core type");
      cur().core_types++;
      return;
    }
    if (s0 != 0x03 && s0 != 0x05) r.fail("only type and instance aliases are allowed in types");
    std::uint8_t k = r.byte();
    if (k == 0x02) {
      if (s0 != 0x03) r.fail("only outer aliases of types are allowed");
      std::uint32_t ct = r.u32();
      std::uint32_t idx = r.u32();
      Scope& target = outer(r, ct);
      check(r, idx, target.types, "type");
      // Shares the type object instead of rebuilding it, so both indexes refer to the same type.
      cur().types.push_back(target.types[idx]);
      return;
    }
    r.fail("export aliases are not supported in types");
  }

  Scope& outer(Reader& r, std::uint32_t ct) {
    // Counts outward from the innermost scope: with three scopes open, 0 is the current one, 2 is
    // the outermost and 3 fails. Type scopes count as well as components. The test has to come
    // before the subtraction, which would wrap around.
    if (ct >= scopes_.size()) r.fail("outer alias count out of range");
    return scopes_[scopes_.size() - 1 - ct];
  }

  // Reads one type definition and returns it without adding it to the index space; that is left to
  // the caller.
  TypeRef deftype(Reader& r) {
    std::uint8_t op = r.byte();
    switch (op) {
      case 0x40: return functype(r, false);
      case 0x43: return functype(r, true);
      case 0x41: case 0x42: {
        // deftype and declarators call each other for nested types, so the number of open scopes
        // is what limits the recursion.
        if (scopes_.size() > kMaxNesting) r.fail("nesting too deep");
        Scope s;
        s.component = false;
        scopes_.push_back(std::move(s));
        declarators(r, op == 0x41);
        // Takes the scope out before popping, since its import and export lists are still needed
        // to build the type. The rest of its index spaces ends here, and types used by those lists
        // live on through their references.
        Scope done = std::move(scopes_.back());
        scopes_.pop_back();
        return op == 0x41 ? t::component(std::move(done.imports), std::move(done.exports))
                          : t::instance(std::move(done.exports));
      }
      case 0x3f: {
        std::uint8_t rep = r.byte();
        if (rep != 0x7f) r.fail("resource representation must be i32");
        std::optional<std::uint32_t> dtor;
        std::uint8_t f = r.byte();
        if (f == 0x01) {
          std::uint32_t fi = r.u32();
          check(r, fi, cur().core_funcs, "core func");
          const auto& ft = cur().core_funcs[fi];
          // The destructor receives the i32 representation and returns nothing. A core function
          // without a known type can't be compared and is let through.
          if (ft && !(*ft == FuncType{{ValType::I32}, {}})) r.fail("resource destructor must have type [i32] -> []");
          dtor = fi;
        } else if (f != 0x00) {
          r.fail("malformed optional");
        }
        return t::resource_decl("resource", dtor);
      }
      default: return defvaltype(r, op);
    }
  }

  void core_valtype(Reader& r) {
    std::uint8_t b = r.byte();
    if (b != 0x7f && b != 0x7e && b != 0x7d && b != 0x7c && b != 0x70 && b != 0x6f && b != 0x7b)
      r.fail("malformed core value type");
  }
  // Flag 0 means just a minimum, flag 1 a minimum followed by a maximum.
  void core_limits(Reader& r) {
    std::uint8_t f = r.byte();
    if (f > 1) r.fail("malformed limits");
    r.u32();
    if (f == 1) r.u32();
  }
  // Reads past one import or export description so that the reader stands at the next declarator.
  void core_externtype(Reader& r) {
    std::uint8_t k = r.byte();
    switch (k) {
      case 0x00: r.u32(); break;
      case 0x01: core_valtype(r); core_limits(r); break;
      case 0x02: core_limits(r); break;
      case 0x03: core_valtype(r); r.byte(); break;
      case 0x04: if (r.byte() != 0) r.fail("malformed tag type"); r.u32(); break;
      default: r.fail("malformed core extern type");
    }
  }
  // Core types are counted and checked for form only: nothing here needs
  // their contents.
  void core_type(Reader& r) {
    std::uint8_t op = r.byte();
    if (op == 0x60) {
      std::uint32_t n = r.count();
      for (std::uint32_t i = 0; i < n; ++i) core_valtype(r);
      n = r.count();
      for (std::uint32_t i = 0; i < n; ++i) core_valtype(r);
    } else if (op == 0x50) {
      std::uint32_t n = r.count();
      // A module type has its own numbering of core types, so the counter starts again at zero and
      // is restored afterwards. With 3 outer types and 2 declared inside, it goes 3, 0, 2, back to
      // 3, and then to 4 for the module type itself.
      std::uint32_t saved = cur().core_types;
      cur().core_types = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t k = r.byte();
        // An import has two names, module and field; an export has one.
        if (k == 0x00) { (void)r.name(); (void)r.name(); core_externtype(r); }
        else if (k == 0x01) core_type(r);
        else if (k == 0x02) { if (r.byte() != 0x10 || r.byte() != 0x01) r.fail("malformed core alias"); r.u32(); r.u32(); cur().core_types++; }
        else if (k == 0x03) { (void)r.name(); core_externtype(r); }
        else r.fail("malformed module type declarator");
      }
      cur().core_types = saved;
    } else {
      r.fail("unsupported core type");
    }
    cur().core_types++;
  }

  // --- sections -----------------------------------------------------------

  Sort sort(Reader& r) {
    std::uint8_t s = r.byte();
    // A zero byte is the prefix for core sorts, and a second byte then selects which one.
    if (s == 0x00) {
      switch (r.byte()) {
        case 0x00: return Sort::CoreFunc;
        case 0x01: return Sort::CoreTable;
        case 0x02: return Sort::CoreMemory;
        case 0x03: return Sort::CoreGlobal;
        case 0x10: return Sort::CoreType;
        case 0x11: return Sort::CoreModule;
        case 0x12: return Sort::CoreInstance;
        default: r.fail("malformed core sort");
      }
    }
    switch (s) {
      case 0x01: return Sort::Func;
      case 0x02: r.fail("values are not supported");
      case 0x03: return Sort::Type;
      case 0x04: return Sort::Component;
      case 0x05: return Sort::Instance;
      default: r.fail("malformed sort");
    }
  }

  static const char* sort_name(Sort s) {
    switch (s) {
      case Sort::CoreFunc: return "core func";
      case Sort::CoreTable: return "core table";
      case Sort::CoreMemory: return "core memory";
      case Sort::CoreGlobal: return "core global";
      case Sort::CoreType: return "core type";
      case Sort::CoreModule: return "core module";
      case Sort::CoreInstance: return "core instance";
      case Sort::Func: return "func";
      case Sort::Value: return "value";
      case Sort::Type: return "type";
      case Sort::Component: return "component";
      case Sort::Instance: return "instance";
    }
    return "?";
  }

  // The size of an index space at this moment. Sorts that aren't tracked report zero, so every
  // index into them fails the range check.
  std::uint32_t space_size(Sort s) {
    Scope& c = cur();
    switch (s) {
      case Sort::CoreFunc: return static_cast<std::uint32_t>(c.core_funcs.size());
      case Sort::CoreTable: return c.core_tables;
      case Sort::CoreMemory: return c.core_memories;
      case Sort::CoreGlobal: return c.core_globals;
      case Sort::CoreType: return c.core_types;
      case Sort::CoreModule: return static_cast<std::uint32_t>(c.core_modules.size());
      case Sort::CoreInstance: return static_cast<std::uint32_t>(c.core_instances.size());
      case Sort::Func: return static_cast<std::uint32_t>(c.funcs.size());
      case Sort::Type: return static_cast<std::uint32_t>(c.types.size());
      case Sort::Component: return static_cast<std::uint32_t>(c.components.size());
      case Sort::Instance: return static_cast<std::uint32_t>(c.instances.size());
      default: return 0;
    }
  }
  SortIdx sortidx(Reader& r) {
    // Braces matter here: they guarantee evaluation from left to right, so the sort is read before
    // the index. As function arguments the two reads could happen in either order.
    SortIdx s{sort(r), r.u32()};
    check_n(r, s.index, space_size(s.sort), sort_name(s.sort));
    return s;
  }

  // The extern description of item `s` (for instance shapes and exports).
  ExternDesc describe(Reader& r, const std::string& name, SortIdx s) {
    // Indexes the spaces without a check of its own, so `s` must come from sortidx, which has
    // tested the range in the same scope.
    ExternDesc d;
    d.name = name;
    switch (s.sort) {
      case Sort::Func: d.sort = ExternSort::Func; d.type = cur().funcs[s.index]; break;
      case Sort::Type: d.sort = ExternSort::Type; d.type = cur().types[s.index]; break;
      case Sort::Instance: d.sort = ExternSort::Instance; d.type = cur().instances[s.index]; break;
      case Sort::Component: {
        d.sort = ExternSort::Component;
        const auto& c = cur().components[s.index];
        // Components are stored as decoded data, not as types, so a component type is put together
        // from the import and export lists.
        d.type = t::component(c->imports, c->exports);
        break;
      }
      case Sort::CoreModule: d.sort = ExternSort::CoreModule; break;
      default: r.fail("only component items and core modules can be exported");
    }
    return d;
  }

  void push_core(Sort s, std::optional<FuncType> ft) {
    Scope& c = cur();
    switch (s) {
      case Sort::CoreFunc: c.core_funcs.push_back(std::move(ft)); break;
      case Sort::CoreTable: c.core_tables++; break;
      case Sort::CoreMemory: c.core_memories++; break;
      case Sort::CoreGlobal: c.core_globals++; break;
      case Sort::CoreType: c.core_types++; break;
      default: break;
    }
  }

  // Gives an import the next number in its index space, the same space that local definitions and
  // aliases use.
  void push_item(Reader& r, const ExternDesc& d) {
    Scope& c = cur();
    switch (d.sort) {
      case ExternSort::Func: c.funcs.push_back(d.type); break;
      case ExternSort::Type: break;  // externtype() pushed it already
      case ExternSort::Instance: c.instances.push_back(d.type); break;
      case ExternSort::Component: r.fail("component imports are not supported");
      case ExternSort::CoreModule: r.fail("core module imports are not supported");
      case ExternSort::Value: r.fail("values are not supported");
    }
  }

  // Decodes one section and keeps two records in step: the scope, which later index checks
  // consult, and data.defs, which lists the definitions in binary order.
  void section(std::uint8_t id, Reader& r, ComponentData& data, int depth) {
    Scope& c = cur();
    switch (id) {
      // The name must still be well formed, and the payload is read to its end because component()
      // requires an empty reader.
      case 0: (void)r.name(); while (!r.done()) r.byte(); return;  // custom: ignored
      case 1: {
        // Position and bytes are taken before the reader is drained. The module loader counts
        // errors from the start of the module, so `at` is added: an error at 12 in a module at 40
        // is reported at 52.
        std::size_t at = r.offset();
        std::span<const std::uint8_t> bytes(r.pos(), r.left());
        while (!r.done()) r.byte();
        auto m = load_module(bytes);
        if (!m) throw Fail{fmt::format("core module {}: {}", c.core_modules.size(), m.error().message), at + m.error().offset};
        c.core_modules.push_back(*m);
        data.defs.push_back(CoreModuleDef{*m});
        return;
      }
      case 2: {
        std::uint32_t n = r.count();
        for (std::uint32_t i = 0; i < n; ++i) core_instance(r, data);
        return;
      }
      case 3: {
        std::uint32_t n = r.count();
        // Core types have no stored contents, but each still gets an entry in defs.
        for (std::uint32_t i = 0; i < n; ++i) { core_type(r); data.defs.push_back(CoreTypeDef{}); }
        return;
      }
      case 4: {
        std::size_t base = r.offset();
        // The nested component gets its own reader over the same bytes, with the same base so that
        // its error offsets stay absolute, while the section's reader is drained to satisfy the
        // size check. Its scope goes on top of this one, which is what lets it use outer aliases.
        Reader inner(r.pos(), r.pos() + r.left(), base);
        while (!r.done()) r.byte();
        auto nested = component(inner, depth + 1);
        cur().components.push_back(nested);
        data.defs.push_back(NestedComponent{nested});
        return;
      }
      case 5: {
        std::uint32_t n = r.count();
        for (std::uint32_t i = 0; i < n; ++i) instance(r, data);
        return;
      }
      case 6: {
        std::uint32_t n = r.count();
        for (std::uint32_t i = 0; i < n; ++i) alias(r, data);
        return;
      }
      case 7: {
        std::uint32_t n = r.count();
        for (std::uint32_t i = 0; i < n; ++i) {
          // The type is added after it has been decoded completely, so it can refer to earlier
          // types but never to itself. That keeps types free of cycles and lets the recursive
          // walks end.
          TypeRef t = deftype(r);
          cur().types.push_back(t);
          // The flag is set when the definition creates a resource. An alias to an existing type
          // stores false.
          data.defs.push_back(TypeDef{t, t->kind == Kind::Resource});
        }
        return;
      }
      case 8: {
        std::uint32_t n = r.count();
        for (std::uint32_t i = 0; i < n; ++i) canon(r, data);
        return;
      }
      case 9: r.fail("start functions are not supported");
      case 10: {
        std::uint32_t n = r.count();
        for (std::uint32_t i = 0; i < n; ++i) {
          std::string nm = extern_name(r);
          // Looks through everything imported so far, because a component may have several import
          // sections and names must be unique across them.
          for (const auto& e : data.imports)
            if (e.name == nm) r.fail(fmt::format("duplicate import name `{}`", nm));
          ExternDesc d = externtype(r, nm);
          push_item(r, d);
          data.imports.push_back(d);
          data.defs.push_back(Import{d});
        }
        return;
      }
      case 11: {
        std::uint32_t n = r.count();
        for (std::uint32_t i = 0; i < n; ++i) export_(r, data);
        return;
      }
      case 12: r.fail("values are not supported");
      default: r.fail(fmt::format("unknown section id {}", id));
    }
  }

  // Adds a core instance, either by instantiating a module (0x00) or by grouping existing core
  // items under names (0x01). In both cases its shape, a map from export name to sort and function
  // type, is what later aliases and instantiations are checked against.
  void core_instance(Reader& r, ComponentData& data) {
    std::uint8_t k = r.byte();
    Scope& c = cur();
    if (k == 0x00) {
      std::uint32_t mi = r.u32();
      check(r, mi, c.core_modules, "core module");
      CoreInstantiate ci{mi, {}};
      std::uint32_t n = r.count();
      std::set<std::string> seen;
      for (std::uint32_t i = 0; i < n; ++i) {
        std::string nm = r.name();
        if (!seen.insert(nm).second) r.fail(fmt::format("duplicate instantiation argument `{}`", nm));
        if (r.byte() != 0x12) r.fail("core instantiation arguments must be instances");
        std::uint32_t ii = r.u32();
        check(r, ii, c.core_instances, "core instance");
        ci.args.emplace_back(std::move(nm), ii);
      }
      const Module& m = *c.core_modules[mi];
      for (const auto& imp : m.imports()) {
        // Core imports have two names: the first selects the argument, which is an instance, and
        // the second an export of that instance. An import whose module name matches no argument
        // is an error.
        auto arg = std::find_if(ci.args.begin(), ci.args.end(), [&](const auto& a) { return a.first == imp.module; });
        if (arg == ci.args.end()) r.fail(fmt::format("core instantiation is missing argument `{}`", imp.module));
        const CoreShape& shape = c.core_instances[arg->second];
        auto it = shape.find(imp.name);
        // The cast relies on ExternKind and the core part of Sort having the same numeric values.
        // Renumbering either one would break the matching here and the shapes built below.
        Sort want = static_cast<Sort>(static_cast<int>(imp.kind));
        if (it == shape.end() || it->second.sort != want)
          r.fail(fmt::format("core instantiation argument `{}` has no {} export `{}`", imp.module,
                             sort_name(want), imp.name));
        if (imp.kind == ExternKind::Func && it->second.func && !(*it->second.func == m.type(imp.type_index)))
          r.fail(fmt::format("core instantiation argument `{}` export `{}` has type `{}`, expected `{}`", imp.module,
                             imp.name, to_string(*it->second.func), to_string(m.type(imp.type_index))));
      }
      CoreShape shape;
      for (const auto& e : m.exports()) {
        CoreItem item{static_cast<Sort>(static_cast<int>(e.kind)), std::nullopt};
        if (e.kind == ExternKind::Func) item.func = m.func_type(e.index);
        shape.emplace(e.name, std::move(item));
      }
      c.core_instances.push_back(std::move(shape));
      data.defs.push_back(std::move(ci));
    } else if (k == 0x01) {
      CoreInlineExports ie;
      CoreShape shape;
      std::uint32_t n = r.count();
      for (std::uint32_t i = 0; i < n; ++i) {
        std::string nm = r.name();
        SortIdx s = sortidx_core(r);
        CoreItem item{s.sort, std::nullopt};
        if (s.sort == Sort::CoreFunc) item.func = c.core_funcs[s.index];
        // The name is copied into the map and not moved, because it is still needed for the
        // message and for the list of exports.
        if (!shape.emplace(nm, std::move(item)).second) r.fail(fmt::format("duplicate export name `{}`", nm));
        ie.exports.emplace_back(std::move(nm), s);
      }
      c.core_instances.push_back(std::move(shape));
      data.defs.push_back(std::move(ie));
    } else {
      r.fail("malformed core instance");
    }
  }

  // Reads a core item by sort byte and index. Here the sort has no 0x00 prefix, unlike in sort(),
  // and only functions, tables, memories and globals are accepted.
  SortIdx sortidx_core(Reader& r) {
    std::uint8_t b = r.byte();
    Sort s;
    switch (b) {
      case 0x00: s = Sort::CoreFunc; break;
      case 0x01: s = Sort::CoreTable; break;
      case 0x02: s = Sort::CoreMemory; break;
      case 0x03: s = Sort::CoreGlobal; break;
      default: r.fail("malformed core sort");
    }
    SortIdx si{s, r.u32()};
    check_n(r, si.index, space_size(s), sort_name(s));
    return si;
  }

  void instance(Reader& r, ComponentData& data) {
    std::uint8_t k = r.byte();
    Scope& c = cur();
    if (k == 0x00) {
      std::uint32_t ci = r.u32();
      check(r, ci, c.components, "component");
      Instantiate in{ci, {}};
      std::uint32_t n = r.count();
      std::set<std::string> seen;
      for (std::uint32_t i = 0; i < n; ++i) {
        std::string nm = r.name();
        if (!seen.insert(nm).second) r.fail(fmt::format("duplicate instantiation argument `{}`", nm));
        in.args.emplace_back(std::move(nm), sortidx(r));
      }
      const ComponentData& inner = *c.components[ci];
      // Goes through the imports and looks up arguments by name, so the order in which arguments
      // are given doesn't matter.
      for (const auto& imp : inner.imports) {
        auto arg = std::find_if(in.args.begin(), in.args.end(), [&](const auto& a) { return a.first == imp.name; });
        if (arg == in.args.end()) r.fail(fmt::format("missing instantiation argument `{}`", imp.name));
        // Describes the argument in the same form as the import, so that the two can be compared
        // directly.
        ExternDesc have = describe(r, imp.name, arg->second);
        if (have.sort != imp.sort) r.fail(fmt::format("instantiation argument `{}` is of the wrong kind", imp.name));
        if (imp.sort == ExternSort::Func)
          if (auto m = type_mismatch(*imp.type, *have.type))
            r.fail(fmt::format("instantiation argument `{}`: {}", imp.name, *m));
      }
      // From outside, the new instance is just its exports, so its type is built from the
      // component's export list. Aliases later look names up in it.
      c.instances.push_back(t::instance(inner.exports));
      data.defs.push_back(std::move(in));
    } else if (k == 0x01) {
      InlineExports ie;
      std::vector<ExternDesc> shape;
      std::set<std::string> seen;
      std::uint32_t n = r.count();
      for (std::uint32_t i = 0; i < n; ++i) {
        std::string nm = extern_name(r);
        if (!seen.insert(nm).second) r.fail(fmt::format("duplicate export name `{}`", nm));
        SortIdx s = sortidx(r);
        shape.push_back(describe(r, nm, s));
        ie.exports.emplace_back(std::move(nm), s);
      }
      c.instances.push_back(t::instance(std::move(shape)));
      data.defs.push_back(std::move(ie));
    } else {
      r.fail("malformed instance");
    }
  }

  // Adds an item that exists elsewhere to the current scope: an export of a component instance
  // (0x00), an export of a core instance (0x01) or an item of an enclosing scope (0x02). The sort
  // comes first in the encoding and must match what is found.
  void alias(Reader& r, ComponentData& data) {
    Sort s = sort(r);
    std::uint8_t k = r.byte();
    Scope& c = cur();
    if (k == 0x00) {
      std::uint32_t ii = r.u32();
      check(r, ii, c.instances, "instance");
      std::string nm = r.name();
      const ExternDesc* e = c.instances[ii]->find_export(nm);
      if (!e) r.fail(fmt::format("instance {} has no export `{}`", ii, nm));
      bool fits = (s == Sort::Func && e->sort == ExternSort::Func) || (s == Sort::Type && e->sort == ExternSort::Type) ||
                  (s == Sort::Instance && e->sort == ExternSort::Instance) ||
                  (s == Sort::Component && e->sort == ExternSort::Component);
      if (!fits) r.fail(fmt::format("instance {} export `{}` is not a {}", ii, nm, sort_name(s)));
      switch (s) {
        case Sort::Func: c.funcs.push_back(e->type); break;
        case Sort::Type: c.types.push_back(e->type); break;
        case Sort::Instance: c.instances.push_back(e->type); break;
        default: r.fail("component aliases of this sort are not supported");
      }
      data.defs.push_back(AliasExport{s, ii, std::move(nm)});
    } else if (k == 0x01) {
      std::uint32_t ii = r.u32();
      check(r, ii, c.core_instances, "core instance");
      std::string nm = r.name();
      auto it = c.core_instances[ii].find(nm);
      if (it == c.core_instances[ii].end() || it->second.sort != s)
        r.fail(fmt::format("core instance {} has no {} export `{}`", ii, sort_name(s), nm));
      // Carries over the function type, or its absence, so later signature checks treat the alias
      // like the exported function.
      push_core(s, it->second.func);
      data.defs.push_back(AliasCoreExport{s, ii, std::move(nm)});
    } else if (k == 0x02) {
      std::uint32_t ct = r.u32();
      std::uint32_t idx = r.u32();
      Scope& target = outer(r, ct);
      switch (s) {
        case Sort::Type:
          check(r, idx, target.types, "type");
          // Within the same component (count 0) any type may be aliased. Across a component
          // boundary resources are refused, since each instantiation creates its own resource
          // types and an inner component couldn't tell which one is meant.
          if (ct > 0 && (has_handles(*target.types[idx]) || target.types[idx]->kind == Kind::Resource))
            r.fail("outer alias of a type that refers to a resource");
          c.types.push_back(target.types[idx]);
          // The alias creates no new resource, hence false even when the target is one.
          data.defs.push_back(TypeDef{target.types[idx], false});
          break;
        case Sort::CoreType:
          check_n(r, idx, target.core_types, "core type");
          c.core_types++;
          data.defs.push_back(CoreTypeDef{});
          break;
        case Sort::CoreModule:
          check(r, idx, target.core_modules, "core module");
          c.core_modules.push_back(target.core_modules[idx]);
          // Stores the module itself, not its index, because an index into the outer scope would
          // mean nothing in this component.
          data.defs.push_back(AliasOuterModule{target.core_modules[idx]});
          break;
        case Sort::Component:
          check(r, idx, target.components, "component");
          c.components.push_back(target.components[idx]);
          data.defs.push_back(AliasOuterComponent{target.components[idx]});
          break;
        default: r.fail("outer aliases of this sort are not allowed");
      }
    } else {
      r.fail("malformed alias");
    }
  }

  CanonOpts opts(Reader& r) {
    CanonOpts o;
    bool enc = false;
    std::uint32_t n = r.count();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint8_t k = r.byte();
      // Fails if the option was already given. The three string encodings share the flag `enc`, so
      // UTF-8 followed by UTF-16 is a conflict just as UTF-8 twice is.
      auto once = [&](bool set) {
        if (set) r.fail("duplicate or conflicting canonical option");
      };
      switch (k) {
        case 0x00: case 0x01: case 0x02:
          once(enc);
          enc = true;
          o.encoding = k == 0 ? StringEncoding::Utf8 : k == 1 ? StringEncoding::Utf16 : StringEncoding::Latin1Utf16;
          break;
        case 0x03: {
          once(o.memory.has_value());
          std::uint32_t m = r.u32();
          check_n(r, m, cur().core_memories, "core memory");
          o.memory = m;
          break;
        }
        case 0x04: case 0x05: {
          once(k == 0x04 ? o.realloc.has_value() : o.post_return.has_value());
          std::uint32_t f = r.u32();
          check(r, f, cur().core_funcs, "core func");
          (k == 0x04 ? o.realloc : o.post_return) = f;
          break;
        }
        case 0x06: once(o.async); o.async = true; break;
        case 0x07: {
          std::uint32_t f = r.u32();
          check(r, f, cur().core_funcs, "core func");
          break;
        }
        default: r.fail("malformed canonical option");
      }
    }
    return o;
  }

  // The options must fit the function: memory where values live in memory,
  // realloc where the callee side allocates, matching core types.
  void check_opts(Reader& r, const CanonOpts& o, const CType& ft, bool lift) {
    const char* what = lift ? "canonical lift" : "canonical lower";
    // Two reasons to need memory are kept apart: values that live there by nature, such as
    // strings, and flat lists that are too long and spill. Parameters and result are tracked
    // separately because realloc depends on the direction.
    bool params_mem = false, result_mem = ft.a && uses_memory(*ft.a);
    for (const auto& p : ft.fields) params_mem = params_mem || uses_memory(*p.type);
    // Uses the raw count. In core_signature's output a spilled list has already shrunk to one i32
    // and could no longer be recognised.
    std::size_t flat_p = flat_params(ft).size();
    std::size_t flat_r = ft.a ? ft.a->flat.size() : 0;
    bool spill_p = flat_p > kMaxFlatParams, spill_r = flat_r > kMaxFlatResults;
    if ((params_mem || result_mem || spill_p || spill_r) && !o.memory)
      r.fail(fmt::format("{}: function type `{}` requires a memory option", what, to_string(ft)));
    // realloc is needed where arriving values must be stored in this component's memory: arguments
    // for a lift, the result for a lower. For `(string) -> u32` a lift needs memory and realloc, a
    // lower needs just memory. A spilled result of a lower goes to the pointer the caller passes,
    // so it doesn't count here.
    bool needs_realloc = lift ? (params_mem || spill_p) : result_mem;
    if (needs_realloc && !o.realloc)
      r.fail(fmt::format("{}: function type `{}` requires a realloc option", what, to_string(ft)));
    if (o.realloc) {
      const auto& rt = cur().core_funcs[*o.realloc];
      // The standard realloc signature: old pointer, old size, alignment and new size, returning
      // the new pointer.
      FuncType want{{ValType::I32, ValType::I32, ValType::I32, ValType::I32}, {ValType::I32}};
      if (rt && !(*rt == want)) r.fail(fmt::format("{}: realloc has type `{}`, expected `{}`", what, to_string(*rt), to_string(want)));
    }
    if (o.post_return) {
      if (!lift) r.fail("canonical lower: post-return is not allowed");
      const auto& pt = cur().core_funcs[*o.post_return];
      // post-return receives exactly what the lifted core function returned, so its parameters are
      // that function's results, after any collapse to a pointer.
      FuncType want{core_signature(ft, true).results, {}};
      if (pt && !(*pt == want))
        r.fail(fmt::format("{}: post-return has type `{}`, expected `{}`", what, to_string(*pt), to_string(want)));
    }
  }

  // Handles one canonical definition. A lift turns a core function into a component function; the
  // other kinds add a core function, so each of them must push exactly one entry to core_funcs to
  // keep later indexes right.
  void canon(Reader& r, ComponentData& data) {
    std::uint8_t k = r.byte();
    Scope& c = cur();
    switch (k) {
      case 0x00: {
        if (r.byte() != 0x00) r.fail("malformed canonical lift");
        std::uint32_t f = r.u32();
        check(r, f, c.core_funcs, "core func");
        CanonOpts o = opts(r);
        TypeRef ft = type_at(r, r.u32());
        if (ft->kind != Kind::Func) r.fail("canonical lift: type is not a function type");
        // check_opts and core_signature describe the synchronous calling convention, so an
        // asynchronous lift isn't compared with them.
        if (!o.async) {
          check_opts(r, o, *ft, true);
          FuncType want = core_signature(*ft, true);
          const auto& have = c.core_funcs[f];
          if (have && !(*have == want))
            r.fail(fmt::format("canonical lift: core function type `{}` does not match `{}`", to_string(*have),
                               to_string(want)));
        }
        c.funcs.push_back(ft);
        data.defs.push_back(CanonLift{f, o, ft});
        return;
      }
      case 0x01: {
        if (r.byte() != 0x00) r.fail("malformed canonical lower");
        std::uint32_t f = r.u32();
        check(r, f, c.funcs, "func");
        CanonOpts o = opts(r);
        // A reference into c.funcs is fine here, since a lower appends to core_funcs and leaves
        // funcs alone.
        const TypeRef& ft = c.funcs[f];
        if (o.async) {
          c.core_funcs.push_back(std::nullopt);
          data.defs.push_back(AsyncBuiltin{"canon lower async"});
          return;
        }
        check_opts(r, o, *ft, false);
        c.core_funcs.push_back(core_signature(*ft, false));
        data.defs.push_back(CanonLower{f, o});
        return;
      }
      case 0x02: case 0x03: case 0x04: {
        // The three resource built-ins differ in signature: new turns a representation into a
        // handle, drop consumes a handle and returns nothing, and rep turns a handle back into its
        // representation. Handles and representations are both i32.
        TypeRef rt = resource_of(r, r.u32());
        if (k == 0x02) {
          c.core_funcs.push_back(FuncType{{ValType::I32}, {ValType::I32}});
          data.defs.push_back(ResourceNew{rt});
        } else if (k == 0x03) {
          c.core_funcs.push_back(FuncType{{ValType::I32}, {}});
          data.defs.push_back(ResourceDrop{rt});
        } else {
          c.core_funcs.push_back(FuncType{{ValType::I32}, {ValType::I32}});
          data.defs.push_back(ResourceRep{rt});
        }
        return;
      }
      default: async_builtin(r, k, data);
    }
  }

  // Built-ins of the asynchronous ABI: decoded so that the component loads;
  // each becomes a core function that traps when called.
  void async_builtin(Reader& r, std::uint8_t k, ComponentData& data) {
    // Consumes a type index and checks its range; the type itself isn't needed.
    auto typeidx = [&] { type_at(r, r.u32()); };
    // Codes are grouped by the operands that follow them. Each branch must consume exactly its
    // operands, or the next definition in the section would be read from the wrong place.
    switch (k) {
      case 0x24: case 0x25: case 0x05: case 0x0d: case 0x1e: case 0x1f: case 0x22: case 0x23: case 0x26: case 0x28:
        break;
      case 0x09: {
        std::uint8_t b = r.byte();
        if (b == 0x00) valtype(r);
        else if (b != 0x01 || r.byte() != 0x00) r.fail("malformed result list");
        (void)opts(r);
        break;
      }
      case 0x0a: case 0x0b: core_valtype(r); r.u32(); break;
      case 0x06: case 0x0c: case 0x29: case 0x2a: case 0x2b: case 0x2c: case 0x2d: r.byte(); break;
      case 0x0e: case 0x13: case 0x14: case 0x15: case 0x1a: case 0x1b: typeidx(); break;
      case 0x0f: case 0x10: case 0x16: case 0x17: typeidx(); (void)opts(r); break;
      case 0x11: case 0x12: case 0x18: case 0x19: typeidx(); r.byte(); break;
      case 0x1c: case 0x1d: (void)opts(r); break;
      case 0x20: case 0x21: r.byte(); check_n(r, r.u32(), cur().core_memories, "core memory"); break;
      case 0x27: r.u32(); r.u32(); break;
      default: r.fail(fmt::format("unknown canonical function 0x{:02x}", k));
    }
    // The slot keeps later core function indexes correct, and the missing type turns off signature
    // checks for it.
    cur().core_funcs.push_back(std::nullopt);
    data.defs.push_back(AsyncBuiltin{fmt::format("canonical built-in 0x{:02x}", k)});
  }

  // Exports an item under a name, optionally with an ascribed type, and gives it a second index in
  // its space.
  void export_(Reader& r, ComponentData& data) {
    std::string nm = extern_name(r);
    for (const auto& e : data.exports)
      if (e.name == nm) r.fail(fmt::format("duplicate export name `{}`", nm));
    SortIdx s = sortidx(r);
    ExternDesc d = describe(r, nm, s);
    TypeRef ascribed;
    std::uint8_t f = r.byte();
    if (f == 0x01) {
      ExternDesc a = externtype(r, nm);
      if (a.sort != d.sort) r.fail(fmt::format("export `{}` has a type of another kind", nm));
      // externtype has already appended the ascribed type. Without this pop the export would take
      // two type indexes and shift all later ones.
      if (a.sort == ExternSort::Type) cur().types.pop_back();  // pushed once below
      if (a.sort == ExternSort::Func)
        if (auto m = type_mismatch(*a.type, *d.type)) r.fail(fmt::format("export `{}`: {}", nm, *m));
      ascribed = a.type;
      // For a resource the original type is kept, because the ascription may be a fresh abstract
      // resource and handles must still refer to the real one. Other types take on the ascribed
      // form.
      if (a.sort == ExternSort::Type && a.type->kind != Kind::Resource) d.type = a.type;
    } else if (f != 0x00) {
      r.fail("malformed optional");
    }
    // The export adds an item to its sort's index space.
    Scope& c = cur();
    // Later definitions may refer to the export by its new index: in a component with two
    // functions, exporting function 0 creates function 2.
    switch (s.sort) {
      case Sort::Func: c.funcs.push_back(d.type); break;
      case Sort::Type: c.types.push_back(d.type); break;
      case Sort::Instance: c.instances.push_back(d.type); break;
      // Pushing an element of the same vector is allowed; push_back copes with the source lying in
      // the storage it reallocates.
      case Sort::Component: c.components.push_back(c.components[s.index]); break;
      case Sort::CoreModule: c.core_modules.push_back(c.core_modules[s.index]); break;
      default: break;
    }
    data.exports.push_back(d);
    // `ascribed` is null when the export gives no type of its own.
    data.defs.push_back(Export{nm, s, ascribed});
  }
};

}  // namespace
}  // namespace internal

// Entry point: decodes and validates the whole input and returns either a finished component or
// the first error with its offset. Each call has its own Decoder, so calls share no decoding
// state.
std::expected<std::shared_ptr<const Component>, LoadError> load_component(std::span<const std::uint8_t> bytes) {
  using namespace internal;
  Reader r(bytes.data(), bytes.data() + bytes.size(), 0);
  try {
    Decoder d;
    auto data = d.component(r, 0);
    // The data was filled through a mutable pointer and is handed over here, after which it is
    // reached through a const Component.
    return std::make_shared<const Component>(std::move(data));
  } catch (const Fail& f) {
    // Only Fail becomes a LoadError. Other exceptions, such as a failed allocation, pass through
    // to the caller.
    return std::unexpected(LoadError{f.message, f.offset});
  }
}

}  // namespace zelm::wasm::component
