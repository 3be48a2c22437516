/*
 * Builds the type nodes that describe component-level values and functions, computes their
 * canonical ABI layout, and prints and compares them. The constructors in namespace `t` create a
 * node, move its children in, then derive memory size, alignment and flat core types from what the
 * children already hold, so types must be built from the leaves up. Later readers take the stored
 * layout as it stands, and nothing here recomputes it. `to_string` and `type_mismatch` walk
 * finished trees, the second using the first to word its messages.
 */
#include "wasm/component/types.h"

#include <algorithm>
#include <utility>

#include "wasm/component/instance.h"

namespace zelm::wasm::component {
namespace {

// Rounds `n` up to the next multiple of `a`, which must not be zero: align_to(5, 4) is (5 + 3) / 4
// * 4 = 8, and a value already aligned stays as it is.
std::uint32_t align_to(std::uint32_t n, std::uint32_t a) { return (n + a - 1) / a * a; }

// Picks one core type able to carry either of two variant cases in the same flat slot. I32 and F32
// are both 32 bits wide, so I32 holds either; every other unequal pair involves a 64-bit type and
// widens to I64.
ValType join(ValType a, ValType b) {
  if (a == b) return a;
  if ((a == ValType::I32 && b == ValType::F32) || (a == ValType::F32 && b == ValType::I32)) return ValType::I32;
  return ValType::I64;
}

// Covers the kinds whose layout doesn't depend on a child. Strings and lists are a pointer and a
// length, hence 8 bytes aligned to 4 whatever the element is. Other kinds fall through with the
// node untouched.
void layout_prim(CType& n) {
  switch (n.kind) {
    case Kind::Bool: case Kind::S8: case Kind::U8: n.size = n.align = 1; n.flat = {ValType::I32}; break;
    case Kind::S16: case Kind::U16: n.size = n.align = 2; n.flat = {ValType::I32}; break;
    case Kind::S32: case Kind::U32: case Kind::Char: n.size = n.align = 4; n.flat = {ValType::I32}; break;
    case Kind::F32: n.size = n.align = 4; n.flat = {ValType::F32}; break;
    case Kind::S64: case Kind::U64: n.size = n.align = 8; n.flat = {ValType::I64}; break;
    case Kind::F64: n.size = n.align = 8; n.flat = {ValType::F64}; break;
    case Kind::String: case Kind::List: n.size = 8; n.align = 4; n.flat = {ValType::I32, ValType::I32}; break;
    case Kind::Own: case Kind::Borrow: case Kind::Stream: case Kind::Future: case Kind::ErrorContext:
      n.size = n.align = 4; n.flat = {ValType::I32}; break;
    default: break;
  }
}

// Places fields in declaration order, padding each to its own alignment. For u8, u32, u16 the
// fields land at 0, 4 and 8, ending at 10, and the total rounds up to 12 with alignment 4. With no
// fields the size is 0 and the alignment 1.
void layout_record(CType& n) {
  std::uint32_t s = 0, al = 1;
  for (const auto& f : n.fields) {
    s = align_to(s, f.type->align) + f.type->size;
    al = std::max(al, f.type->align);
    n.flat.insert(n.flat.end(), f.type->flat.begin(), f.type->flat.end());
  }
  n.align = al;
  // The tail padding keeps consecutive records in a list aligned.
  n.size = align_to(s, al);
}

// Variants (and option, result, enum) share one layout rule.
void layout_variant(CType& n, const std::vector<const CType*>& payloads) {
  // One entry per case, null for a case without payload, so the count still includes cases that
  // carry nothing.
  std::size_t cases = payloads.size();
  // The discriminant takes the smallest width that can number the cases: 256 cases use 0 to 255
  // and fit one byte, while 257 need two.
  std::uint32_t disc = cases <= 256 ? 1 : cases <= 65536 ? 2 : 4;
  std::uint32_t max_size = 0, max_align = 1;
  std::vector<ValType> joined;
  for (const CType* p : payloads) {
    if (!p) continue;
    max_size = std::max(max_size, p->size);
    max_align = std::max(max_align, p->align);
    // Payloads overlap slot by slot, and the longest one sets the slot count. A string (I32, I32)
    // beside an f32 (F32) gives I32, I32.
    for (std::size_t i = 0; i < p->flat.size(); ++i) {
      if (i < joined.size()) joined[i] = join(joined[i], p->flat[i]);
      else joined.push_back(p->flat[i]);
    }
  }
  n.align = std::max(disc, max_align);
  // The payload starts at the discriminant's size rounded up to the largest payload alignment, the
  // same offset for every case. For result<u64, f32> that is 8, so the size is 8 + 8 = 16, and the
  // flat form is I32, I64.
  n.size = align_to(align_to(disc, max_align) + max_size, n.align);
  n.flat = {ValType::I32};
  n.flat.insert(n.flat.end(), joined.begin(), joined.end());
}

// Nesting height: one more than the deepest child. It reads the depths stored in the children, so
// call it after they are attached.
void set_depth(CType& n) {
  std::uint32_t d = 0;
  for (const auto& f : n.fields)
    if (f.type) d = std::max(d, f.type->depth);
  // A handle's `a` is the resource it refers to, not a nested value, so it adds no depth.
  if (n.a && n.kind != Kind::Own && n.kind != Kind::Borrow) d = std::max(d, n.a->depth);
  if (n.b) d = std::max(d, n.b->depth);
  n.depth = d + 1;
}

std::shared_ptr<CType> node(Kind k) {
  auto n = std::make_shared<CType>();
  n->kind = k;
  return n;
}

// Pre-order search that stops at the first match. The predicate is a plain function pointer, so
// lambdas passed here can't capture.
bool walk_any(const CType& t, bool (*pred)(const CType&)) {
  if (pred(t)) return true;
  // The node itself has been tested by now, so handles are still found; only the resource behind
  // them is not entered.
  if (t.kind == Kind::Own || t.kind == Kind::Borrow || t.kind == Kind::Resource) return false;
  for (const auto& f : t.fields)
    if (f.type && walk_any(*f.type, pred)) return true;
  if (t.a && walk_any(*t.a, pred)) return true;
  if (t.b && walk_any(*t.b, pred)) return true;
  return false;
}

}  // namespace

const ExternDesc* CType::find_export(std::string_view n) const {
  for (const auto& e : exports)
    if (e.name == n) return &e;
  return nullptr;
}

// Depends on the declaration order of `Kind`: a new value kind must be placed before `Resource`,
// and a non-value kind after it.
bool is_value_kind(Kind k) { return k < Kind::Resource; }

bool has_handles(const CType& t) {
  return walk_any(t, [](const CType& n) { return n.kind == Kind::Own || n.kind == Kind::Borrow; });
}
bool has_borrow(const CType& t) {
  return walk_any(t, [](const CType& n) { return n.kind == Kind::Borrow; });
}

namespace t {

TypeRef prim(Kind k) {
  auto n = node(k);
  layout_prim(*n);
  return n;
}
// Each of these accessors builds its node on first use and then hands out the same shared one.
// Initialization of a function-local static is thread-safe.
TypeRef bool_() { static const TypeRef v = prim(Kind::Bool); return v; }
TypeRef u8() { static const TypeRef v = prim(Kind::U8); return v; }
TypeRef s8() { static const TypeRef v = prim(Kind::S8); return v; }
TypeRef u16() { static const TypeRef v = prim(Kind::U16); return v; }
TypeRef s16() { static const TypeRef v = prim(Kind::S16); return v; }
TypeRef u32() { static const TypeRef v = prim(Kind::U32); return v; }
TypeRef s32() { static const TypeRef v = prim(Kind::S32); return v; }
TypeRef u64() { static const TypeRef v = prim(Kind::U64); return v; }
TypeRef s64() { static const TypeRef v = prim(Kind::S64); return v; }
TypeRef f32() { static const TypeRef v = prim(Kind::F32); return v; }
TypeRef f64() { static const TypeRef v = prim(Kind::F64); return v; }
TypeRef char_() { static const TypeRef v = prim(Kind::Char); return v; }
TypeRef string() { static const TypeRef v = prim(Kind::String); return v; }

// The element must not be null, since `to_string` and `type_mismatch` dereference it.
TypeRef list(TypeRef elem) {
  auto n = node(Kind::List);
  n->a = std::move(elem);
  layout_prim(*n);
  set_depth(*n);
  return n;
}
TypeRef record(std::vector<Field> fields) {
  auto n = node(Kind::Record);
  n->fields = std::move(fields);
  layout_record(*n);
  set_depth(*n);
  return n;
}
// Laid out as a record whose fields have empty names.
TypeRef tuple(std::vector<TypeRef> members) {
  auto n = node(Kind::Tuple);
  for (auto& m : members) n->fields.push_back({"", std::move(m)});
  layout_record(*n);
  set_depth(*n);
  return n;
}
TypeRef variant(std::vector<Field> cases) {
  auto n = node(Kind::Variant);
  n->fields = std::move(cases);
  // These raw pointers borrow from `n->fields`, which must not change until the layout is done.
  std::vector<const CType*> p;
  for (const auto& c : n->fields) p.push_back(c.type.get());
  layout_variant(*n, p);
  set_depth(*n);
  return n;
}
TypeRef enum_(std::vector<std::string> cases) {
  auto n = node(Kind::Enum);
  n->labels = std::move(cases);
  // An enum is a variant whose cases all lack a payload, leaving just the discriminant: three
  // labels give size 1 and a single I32.
  layout_variant(*n, std::vector<const CType*>(n->labels.size(), nullptr));
  return n;
}
TypeRef flags(std::vector<std::string> names) {
  auto n = node(Kind::Flags);
  n->labels = std::move(names);
  std::size_t c = n->labels.size();
  n->size = n->align = c <= 8 ? 1 : c <= 16 ? 2 : 4;
  // An empty set of flags occupies no memory and no flat slot, though its alignment stays 1.
  if (c == 0) n->size = 0;
  if (c > 0) n->flat = {ValType::I32};
  return n;
}
TypeRef option(TypeRef elem) {
  auto n = node(Kind::Option);
  n->a = std::move(elem);
  // Case 0 is "none" and has no payload; case 1 holds the element. option<u32> has its payload at
  // offset 4, size 8, and flat form I32, I32.
  layout_variant(*n, {nullptr, n->a.get()});
  set_depth(*n);
  return n;
}
// Either side may be null, meaning that case carries no payload.
TypeRef result(TypeRef ok, TypeRef err) {
  auto n = node(Kind::Result);
  n->a = std::move(ok);
  n->b = std::move(err);
  layout_variant(*n, {n->a.get(), n->b.get()});
  set_depth(*n);
  return n;
}
// Shared by the kinds passed as a single 32-bit index. `a` is the resource for own and borrow, and
// the element type, possibly null, for stream and future.
static TypeRef handle(Kind k, TypeRef res) {
  auto n = node(k);
  n->a = std::move(res);
  layout_prim(*n);
  set_depth(*n);
  return n;
}
TypeRef own(TypeRef resource) { return handle(Kind::Own, std::move(resource)); }
TypeRef borrow(TypeRef resource) { return handle(Kind::Borrow, std::move(resource)); }
TypeRef stream(TypeRef elem) { return handle(Kind::Stream, std::move(elem)); }
TypeRef future(TypeRef elem) { return handle(Kind::Future, std::move(elem)); }
TypeRef error_context() { return handle(Kind::ErrorContext, nullptr); }
TypeRef resource(std::shared_ptr<ResourceType> rt) {
  auto n = node(Kind::Resource);
  // Read the name before the next line moves `rt` away. `rt` must not be null.
  n->name = rt->name();
  n->host_resource = std::move(rt);
  return n;
}
// Declares a resource without a runtime type. `Frame::env` binds declarations by node address, so
// two declarations with the same name remain distinct keys.
TypeRef resource_decl(std::string name, std::optional<std::uint32_t> dtor) {
  auto n = node(Kind::Resource);
  n->name = std::move(name);
  n->dtor_index = dtor;
  return n;
}
// A null `result` means the function returns nothing. No size or flat form is stored on the node
// itself, only its depth.
TypeRef func(std::vector<Field> params, TypeRef result, bool is_async) {
  auto n = node(Kind::Func);
  n->fields = std::move(params);
  n->a = std::move(result);
  n->is_async = is_async;
  set_depth(*n);
  return n;
}
TypeRef instance(std::vector<ExternDesc> exports) {
  auto n = node(Kind::Instance);
  n->exports = std::move(exports);
  return n;
}
TypeRef component(std::vector<ExternDesc> imports, std::vector<ExternDesc> exports) {
  auto n = node(Kind::Component);
  n->imports = std::move(imports);
  n->exports = std::move(exports);
  return n;
}

}  // namespace t

namespace {

// Null marks a kind that needs more than a fixed word, which `to_string` uses to decide whether to
// go on.
const char* prim_name(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::S8: return "s8";
    case Kind::U8: return "u8";
    case Kind::S16: return "s16";
    case Kind::U16: return "u16";
    case Kind::S32: return "s32";
    case Kind::U32: return "u32";
    case Kind::S64: return "s64";
    case Kind::U64: return "u64";
    case Kind::F32: return "f32";
    case Kind::F64: return "f64";
    case Kind::Char: return "char";
    case Kind::String: return "string";
    case Kind::ErrorContext: return "error-context";
    default: return nullptr;
  }
}

// Prints "_" for an absent side, as in result<_, string>.
std::string opt_str(const TypeRef& t) { return t ? to_string(*t) : "_"; }

}  // namespace

std::string to_string(const CType& t) {
  if (const char* p = prim_name(t.kind)) return p;
  std::string s;
  // Appends to `s`, so the opening text must be assigned first. A variant prints like "variant {
  // a(u32), b }", where the case without payload is just its name; records and parameters use
  // "name: type", and tuples print types only.
  auto join_fields = [&](bool named) {
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      if (i) s += ", ";
      if (named) s += t.fields[i].name;
      if (t.fields[i].type) {
        if (named) s += t.kind == Kind::Variant ? "(" : ": ";
        s += to_string(*t.fields[i].type);
        if (named && t.kind == Kind::Variant) s += ")";
      }
    }
  };
  auto join_labels = [&] {
    for (std::size_t i = 0; i < t.labels.size(); ++i) s += (i ? ", " : "") + t.labels[i];
  };
  switch (t.kind) {
    case Kind::List: return "list<" + to_string(*t.a) + ">";
    case Kind::Option: return "option<" + to_string(*t.a) + ">";
    case Kind::Result:
      if (!t.a && !t.b) return "result";
      if (!t.b) return "result<" + to_string(*t.a) + ">";
      return "result<" + opt_str(t.a) + ", " + to_string(*t.b) + ">";
    // Prints the resource's bare name; recursing would put the word "resource" inside the
    // brackets.
    case Kind::Own: return "own<" + t.a->name + ">";
    case Kind::Borrow: return "borrow<" + t.a->name + ">";
    case Kind::Stream: return t.a ? "stream<" + to_string(*t.a) + ">" : "stream";
    case Kind::Future: return t.a ? "future<" + to_string(*t.a) + ">" : "future";
    case Kind::Resource: return "resource " + t.name;
    case Kind::Record: s = "record { "; join_fields(true); return s + " }";
    case Kind::Variant: s = "variant { "; join_fields(true); return s + " }";
    case Kind::Tuple: s = "tuple<"; join_fields(false); return s + ">";
    case Kind::Enum: s = "enum { "; join_labels(); return s + " }";
    case Kind::Flags: s = "flags { "; join_labels(); return s + " }";
    case Kind::Func:
      s = t.is_async ? "async func(" : "func(";
      join_fields(true);
      s += ")";
      if (t.a) s += " -> " + to_string(*t.a);
      return s;
    case Kind::Instance: return "instance";
    case Kind::Component: return "component";
    default: return "?";
  }
}

// Answers nullopt when no difference is found, otherwise text for the first one met, with `e` as
// the expected side and `a` as the actual one.
std::optional<std::string> type_mismatch(const CType& e, const CType& a) {
  auto found = [&](const CType& x, const CType& y) {
    return "expected `" + to_string(x) + "`, found `" + to_string(y) + "`";
  };
  if (e.kind != a.kind) return found(e, a);
  const char* member = e.kind == Kind::Record ? "record field" : e.kind == Kind::Variant ? "variant case"
                       : e.kind == Kind::Func ? "parameter" : "member";
  switch (e.kind) {
    case Kind::Record: case Kind::Variant: case Kind::Tuple: case Kind::Func: {
      // The counts must agree before the loop, which indexes both field lists by the expected
      // length.
      if (e.fields.size() != a.fields.size())
        return "expected " + std::to_string(e.fields.size()) + " " + member + "s, found " +
               std::to_string(a.fields.size());
      for (std::size_t i = 0; i < e.fields.size(); ++i) {
        const auto& ef = e.fields[i];
        const auto& af = a.fields[i];
        // Names and their order matter for records and variants, but parameters may be named
        // differently.
        if (ef.name != af.name && e.kind != Kind::Func)
          return std::string("expected ") + member + " `" + ef.name + "`, found `" + af.name + "`";
        // Negating both sides compares presence alone: one payload is there and the other isn't.
        // After this, a non-null `ef.type` guarantees a non-null `af.type`.
        if (!ef.type != !af.type) return std::string("payload of ") + member + " `" + ef.name + "` differs";
        if (ef.type) {
          if (auto m = type_mismatch(*ef.type, *af.type)) {
            // Tuple members have no name to point at, so the inner message passes up without a
            // prefix. Otherwise prefixes stack from the outside in, such as "in parameter `p`: in
            // record field `x`: expected `u32`, found `u64`".
            if (e.kind == Kind::Tuple) return m;
            return "in " + std::string(member) + " `" + ef.name + "`: " + *m;
          }
        }
      }
      if (e.kind == Kind::Func) {
        if (!e.a != !a.a) return std::string(e.a ? "expected a result, found none" : "expected no result");
        if (e.a)
          if (auto m = type_mismatch(*e.a, *a.a)) return "in result: " + *m;
      }
      return std::nullopt;
    }
    case Kind::Enum: case Kind::Flags:
      // Vector comparison, so the same labels in another order are a mismatch.
      if (e.labels != a.labels) return found(e, a);
      return std::nullopt;
    case Kind::List: case Kind::Option:
      return type_mismatch(*e.a, *a.a);
    case Kind::Result:
      // Both sides must agree on which payloads exist before the recursion below dereferences
      // them.
      if (!e.a != !a.a || !e.b != !a.b) return found(e, a);
      if (e.a)
        if (auto m = type_mismatch(*e.a, *a.a)) return m;
      if (e.b) return type_mismatch(*e.b, *a.b);
      return std::nullopt;
    case Kind::Stream: case Kind::Future:
      if (!e.a != !a.a) return found(e, a);
      if (e.a) return type_mismatch(*e.a, *a.a);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace zelm::wasm::component
