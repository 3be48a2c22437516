// A recursive-descent reader of WIT type text (see wit.h).
#include "wasm/component/wit.h"

#include <fmt/format.h>

#include <cctype>
#include <set>

#include "wasm/component/instance.h"

namespace zelm::wasm::component {
namespace {

// Nesting bound: the text comes from host code, but a deep type would still
// recurse.
constexpr int kMaxDepth = 64;

// Reads one text from left to right, with `p_` as the only cursor. Methods report failure through
// `error` and return null or false, and callers pass that up at once. The text and the name table
// are borrowed, so both must outlive the parser.
class Parser {
 public:
  using Names = std::map<std::string, TypeRef, std::less<>>;
  // `defs`: where declarations go (null when only reading types).
  Parser(std::string_view text, const Names& names, Names* defs = nullptr) : s_(text), names_(names), defs_(defs) {}

  // Set by the first failure and never replaced.
  std::optional<std::string> error;

  // Moves past whitespace and `//` comments; it loops because more of either may follow a
  // comment's end.
  void skip() {
    for (;;) {
      while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
      if (s_.substr(p_, 2) == "//") {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
        continue;
      }
      return;
    }
  }
  bool at_end() {
    skip();
    return p_ >= s_.size();
  }
  bool eat(char c) {
    skip();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Matches a whole identifier, not a prefix: `functor` does not match `func`. On a mismatch the
  // cursor goes back, so the caller can try something else.
  bool eat(std::string_view word) {
    skip();
    std::size_t save = p_;
    std::string w = ident_raw();
    if (w == word) return true;
    p_ = save;
    return false;
  }
  bool expect(char c) {
    if (eat(c)) return true;
    fail(fmt::format("expected `{}`", c));
    return false;
  }
  // Keeps the first message, the one nearest the cause, since callers may fail again while
  // unwinding. The offset is the cursor at that moment, often just past the offending word: `foo`
  // alone gives "unknown type `foo` at 3".
  void fail(std::string m) {
    if (!error) error = fmt::format("{} at {}", m, p_);
  }

  // Returns an empty string when no name starts here. A leading `%` is consumed but left out of
  // the result.
  std::string ident_raw() {
    skip();
    std::size_t b = p_;
    if (p_ < s_.size() && s_[p_] == '%') ++p_;
    while (p_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '-' || s_[p_] == '_')) ++p_;
    std::string_view w = s_.substr(b, p_ - b);
    if (!w.empty() && w[0] == '%') w.remove_prefix(1);
    return std::string(w);
  }
  std::string ident() {
    std::string w = ident_raw();
    if (w.empty()) fail("expected a name");
    return w;
  }

  TypeRef named(const std::string& n) {
    auto it = names_.find(n);
    if (it == names_.end()) {
      fail(fmt::format("unknown type `{}`", n));
      return nullptr;
    }
    return it->second;
  }

  // `depth` counts the nesting written in this text: the outermost type is 0, and each type
  // argument of list, option, tuple or result adds one. Depth 64 is still read and 65 fails, which
  // bounds the recursion.
  TypeRef type(int depth = 0) {
    if (depth > kMaxDepth) {
      fail("type nests too deeply");
      return nullptr;
    }
    std::string w = ident();
    if (error) return nullptr;
    static const std::map<std::string, Kind, std::less<>> prims = {
        {"bool", Kind::Bool}, {"u8", Kind::U8},   {"s8", Kind::S8},   {"u16", Kind::U16},   {"s16", Kind::S16},
        {"u32", Kind::U32},   {"s32", Kind::S32}, {"u64", Kind::U64}, {"s64", Kind::S64},   {"f32", Kind::F32},
        {"f64", Kind::F64},   {"char", Kind::Char}, {"string", Kind::String}};
    // Primitive words are tried before the scope's names, so a scope entry called `u8` is not
    // reached from here.
    if (auto p = prims.find(w); p != prims.end()) return prim_ref(p->second);
    // Reads the single `<type>` argument shared by list and option; null means the error is
    // already set.
    auto one = [&]() -> TypeRef {
      if (!expect('<')) return nullptr;
      TypeRef t = type(depth + 1);
      if (!t || !expect('>')) return nullptr;
      return t;
    };
    if (w == "list") {
      TypeRef e = one();
      return e ? t::list(e) : nullptr;
    }
    if (w == "option") {
      TypeRef e = one();
      return e ? t::option(e) : nullptr;
    }
    if (w == "own" || w == "borrow") {
      if (!expect('<')) return nullptr;
      // Handles take a name only, not a nested type. If the name is missing, the lookup of the
      // empty name fails too, but the first message stays.
      TypeRef r = named(ident());
      if (!r || !expect('>')) return nullptr;
      if (r->kind != Kind::Resource) {
        fail(fmt::format("`{}` is not a resource", r->name));
        return nullptr;
      }
      return w == "own" ? t::own(r) : t::borrow(r);
    }
    if (w == "tuple") {
      if (!expect('<')) return nullptr;
      std::vector<TypeRef> ms;
      do {
        // Stops at `>` before reading a member, which permits a trailing comma as in `tuple<u8,>`
        // and leaves `tuple<>` to the check for an empty list below.
        if (skip(), p_ < s_.size() && s_[p_] == '>') break;
        TypeRef m = type(depth + 1);
        if (!m) return nullptr;
        ms.push_back(m);
      } while (eat(','));
      if (!expect('>')) return nullptr;
      if (ms.empty()) {
        fail("a tuple needs a member");
        return nullptr;
      }
      return t::tuple(std::move(ms));
    }
    if (w == "result") {
      // Either side may be absent: plain `result` has neither type, `result<u32>` only ok, and
      // `result<_, string>` only an error type, with null standing for the missing one.
      if (!eat('<')) return t::result(nullptr, nullptr);
      TypeRef ok;
      if (!eat('_')) {
        ok = type(depth + 1);
        if (!ok) return nullptr;
      }
      TypeRef err;
      if (eat(',')) {
        err = type(depth + 1);
        if (!err) return nullptr;
      }
      if (!expect('>')) return nullptr;
      return t::result(ok, err);
    }
    TypeRef n = named(w);
    // A bare resource name becomes an own handle. An alias made with `type` therefore names the
    // handle, not the resource, and `own<alias>` is refused.
    if (n && n->kind == Kind::Resource) return t::own(n);
    return n;
  }

  // Expects only kinds from the `prims` table; string is the one that reaches the default branch.
  static TypeRef prim_ref(Kind k) {
    switch (k) {
      case Kind::Bool: return t::bool_();
      case Kind::U8: return t::u8();
      case Kind::S8: return t::s8();
      case Kind::U16: return t::u16();
      case Kind::S16: return t::s16();
      case Kind::U32: return t::u32();
      case Kind::S32: return t::s32();
      case Kind::U64: return t::u64();
      case Kind::S64: return t::s64();
      case Kind::F32: return t::f32();
      case Kind::F64: return t::f64();
      case Kind::Char: return t::char_();
      default: return t::string();
    }
  }

  // `{ a, b }` or `{ a: t, ... }` / `{ c, c(t) }` with trailing commas.
  template <class F>
  bool braces(F&& member) {
    // Calls `member` after each name is read, with the cursor just behind it, so the callback
    // parses whatever follows the name. It must return false once it has set an error.
    if (!expect('{')) return false;
    std::set<std::string> seen;
    while (!eat('}')) {
      // Reports the missing brace at the end of the text; otherwise `ident` would complain about a
      // missing name.
      if (at_end()) {
        fail("expected `}`");
        return false;
      }
      std::string n = ident();
      if (error) return false;
      if (!seen.insert(n).second) {
        fail(fmt::format("duplicate name `{}`", n));
        return false;
      }
      if (!member(n)) return false;
      if (!eat(',')) {
        if (!expect('}')) return false;
        break;
      }
    }
    // `{}` leaves the loop at once and is refused here, because the builders for these types
    // require at least one member.
    if (seen.empty()) fail("expected at least one member");
    return !error;
  }

  TypeRef func() {
    // `eat` rewinds when the word is not `async`, so the plain form goes on to match `func` from
    // the same place.
    bool is_async = eat("async");
    if (!eat("func")) {
      fail("expected `func`");
      return nullptr;
    }
    if (!expect('(')) return nullptr;
    std::vector<Field> ps;
    std::set<std::string> seen;
    // An empty parameter list is fine, and so is a trailing comma: after a comma the loop tests
    // for `)` again.
    while (!eat(')')) {
      std::string n = ident();
      if (error || !expect(':')) return nullptr;
      if (!seen.insert(n).second) {
        fail(fmt::format("duplicate parameter `{}`", n));
        return nullptr;
      }
      TypeRef t = type();
      if (!t) return nullptr;
      ps.push_back({n, t});
      if (!eat(',')) {
        if (!expect(')')) return nullptr;
        break;
      }
    }
    // Stays null without an arrow, which is how a function type says that it returns nothing.
    TypeRef res;
    skip();
    if (s_.substr(p_, 2) == "->") {
      p_ += 2;
      res = type();
      if (!res) return nullptr;
    }
    return t::func(std::move(ps), res, is_async);
  }

  // Needs a parser built with `defs`, since the finished type is stored through that pointer.
  bool decl() {
    std::string kw = ident();
    if (error) return false;
    std::string n = ident();
    if (error) return false;
    // Covers names already in the scope as well as those declared earlier in the same text.
    if (names_.count(n)) {
      fail(fmt::format("type `{}` is already defined", n));
      return false;
    }
    TypeRef t;
    if (kw == "record" || kw == "variant") {
      std::vector<Field> fs;
      bool ok = braces([&](const std::string& m) {
        TypeRef ft;
        if (kw == "record") {
          if (!expect(':')) return false;
          ft = type();
          if (!ft) return false;
        } else if (eat('(')) {
          // A variant case without parentheses keeps a null type, meaning no payload; a record
          // field must have one.
          ft = type();
          if (!ft || !expect(')')) return false;
        }
        fs.push_back({m, ft});
        return true;
      });
      if (!ok) return false;
      t = kw == "record" ? t::record(std::move(fs)) : t::variant(std::move(fs));
    } else if (kw == "enum" || kw == "flags") {
      std::vector<std::string> ls;
      if (!braces([&](const std::string& m) {
            ls.push_back(m);
            return true;
          }))
        return false;
      // Checked here because the flags builder takes at most 32 labels as a precondition.
      if (kw == "flags" && ls.size() > 32) {
        fail("flags hold at most 32 names");
        return false;
      }
      t = kw == "enum" ? t::enum_(std::move(ls)) : t::flags(std::move(ls));
    } else if (kw == "type") {
      if (!expect('=')) return false;
      t = type();
      if (!t || !expect(';')) return false;
    } else {
      fail(fmt::format("unknown declaration `{}`", kw));
      return false;
    }
    // The name is added only after its body has been read, so a type cannot refer to itself:
    // `record a { x: list<a> }` fails with an unknown type.
    defs_->emplace(n, t);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
  const Names& names_;
  Names* defs_;
};

}  // namespace

std::expected<void, std::string> WitScope::define(std::string_view decls) {
  // The parser looks names up in this copy and also adds to it, so a later declaration sees the
  // earlier ones. The scope itself changes only after the whole text has parsed, and an error
  // drops the copy.
  auto names = names_;
  Parser p(decls, names, &names);
  while (!p.at_end() && !p.error) p.decl();
  if (p.error) return std::unexpected(*p.error);
  names_ = std::move(names);
  return {};
}

void WitScope::define_resource(std::string name, std::shared_ptr<ResourceType> rt) {
  // Replaces an existing entry, as `set` does, whereas `define` refuses a name already taken.
  // Types built earlier keep the node they were given.
  names_[std::move(name)] = t::resource(std::move(rt));
}
void WitScope::set(std::string name, TypeRef type) { names_[std::move(name)] = std::move(type); }

TypeRef WitScope::find(std::string_view name) const {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : it->second;
}

std::expected<TypeRef, std::string> WitScope::type(std::string_view text) const {
  Parser p(text, names_);
  TypeRef t = p.type();
  // The whole text must be used: `u8 u8` reads one type and then fails at offset 3.
  if (!p.error && !p.at_end()) p.fail("unexpected text after the type");
  if (p.error) return std::unexpected(*p.error);
  return t;
}

std::expected<TypeRef, std::string> WitScope::func(std::string_view text) const {
  Parser p(text, names_);
  TypeRef t = p.func();
  // Trailing whitespace and comments are skipped by `at_end`, so only real text after the
  // signature is an error.
  if (!p.error && !p.at_end()) p.fail("unexpected text after the function type");
  if (p.error) return std::unexpected(*p.error);
  return t;
}

}  // namespace zelm::wasm::component
