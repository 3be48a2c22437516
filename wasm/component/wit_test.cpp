// WIT type text for host code: table of accepted texts with the type they
// give, and refused texts with the reason.
#include "wasm/component/wit.h"

#include <gtest/gtest.h>

#include "wasm/component/instance.h"

namespace zelm::wasm::component {
namespace {

// Checks the parser through a round trip: a scope is filled with one resource and a block of
// definitions, each text is parsed against it, and the resulting tree is printed back and
// compared. The definitions must come first, because later rows name them. Function signatures go
// through the same scope, and a last check compares a parsed tree with a built one.
TEST(WitScope, TypesParseToTheirTrees) {
  WitScope wit;
  auto blob = ResourceType::host("blob");
  wit.define_resource("blob", blob);
  // The block also covers lexical cases: a comment, trailing commas, and %on, which prints as
  // plain on in the mode row.
  ASSERT_TRUE(wit.define(R"(
      // a comment
      record header { name: string, value: list<u8>, }
      variant failure { forbidden(string), not-found(string), depth-exceeded }
      enum mode { off, %on }
      flags perms { read, write }
      type headers = list<header>;
  )").has_value());
  // Printed types are structural: headers expands to a list of its record's fields, and mode to
  // its cases. Only resources keep their name, and a bare blob means own<blob>.
  struct Row {
    const char* text;
    const char* want;  // to_string of the result
  } rows[] = {
      {"u8", "u8"},
      {" list < tuple<u8, string> > ", "list<tuple<u8, string>>"},
      {"option<option<char>>", "option<option<char>>"},
      {"result", "result"},
      {"result<u32>", "result<u32>"},
      {"result<_, string>", "result<_, string>"},
      {"result<headers, failure>",
       "result<list<record { name: string, value: list<u8> }>, variant { forbidden(string), not-found(string), "
       "depth-exceeded }>"},
      {"mode", "enum { off, on }"},
      {"perms", "flags { read, write }"},
      {"blob", "own<blob>"},
      {"borrow<blob>", "borrow<blob>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto t = wit.type(row.text);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(to_string(**t), row.want);
  }
  auto f = wit.func("func(target: string, body: list<u8>) -> result<list<u8>, failure>");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(to_string(**f),
            "func(target: string, body: list<u8>) -> result<list<u8>, variant { forbidden(string), "
            "not-found(string), depth-exceeded }>");
  auto g = wit.func("async func()");
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(to_string(**g), "async func()");
  // A parsed type equals the one the builders make.
  EXPECT_EQ(type_mismatch(**wit.type("tuple<u8, string>"), *t::tuple({t::u8(), t::string()})), std::nullopt);
}

TEST(WitScope, BadTextIsRefusedWithTheReason) {
  WitScope wit;
  struct Row {
    const char* text;
    // The number is a zero-based offset, often just past the offending token: lisst fills 0 to 4,
    // so its error is at 5. Trailing text is reported where it starts, at 3 in "u8 u8".
    const char* want;
  } rows[] = {
      {"list<u8", "expected `>` at 7"},
      {"lisst<u8>", "unknown type `lisst` at 5"},
      {"tuple<>", "a tuple needs a member at 7"},
      {"own<u8>", "unknown type `u8` at 6"},
      {"u8 u8", "unexpected text after the type at 3"},
      {"", "expected a name at 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto t = wit.type(row.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), row.want);
  }
  EXPECT_EQ(wit.func("func(a: u8, a: u8)").error(), "duplicate parameter `a` at 14");
  EXPECT_EQ(wit.define("record r { }").error(), "expected at least one member at 12");
  EXPECT_EQ(wit.define("enum e { a, a }").error(), "duplicate name `a` at 13");
  // Both records are in one text, so a definition must also clash with earlier ones from the same
  // call.
  EXPECT_EQ(wit.define("record a { x: u8 } record a { y: u8 }").error(), "type `a` is already defined at 27");
  // A failed define leaves nothing behind.
  EXPECT_FALSE(wit.define("record ok { x: u8 } record bad { y: nope }").has_value());
  // The record ok is valid and comes first, so its absence shows that define applies a text whole
  // or not at all.
  EXPECT_EQ(wit.find("ok"), nullptr);
  std::string deep(200, '<');
  EXPECT_FALSE(wit.type("list" + deep).has_value());
}

}  // namespace
}  // namespace zelm::wasm::component
