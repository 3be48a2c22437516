/*
 * Checks the reader, the writers and Value by exact results: fixed texts go through parse, and the
 * outcome is compared as a kind, a payload, a byte position or a complete error message. Writer
 * tests compare the text produced and in several places feed it back to parse, so reader and
 * writer also check each other. Tables hold the refused documents and the number edge cases, while
 * loops slide a special byte along a long string. The tests share no state and can run in any
 * order. A deliberate change to an error text, a column rule or a number format has to be made
 * here too.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zelm::json {
namespace {

// One refused document. `message` is the full text with its position, and `why` labels the row
// when an expectation fails.
struct BadDocument {
  std::string_view input;
  std::string_view message;
  std::string_view why;
};

TEST(JsonParse, RefusesWithExactMessageAndPosition) {
  const BadDocument cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", "empty input"},
      {"   ", "EOF while parsing a value at line 1 column 3", "only white space"},
      {"x", "expected value at line 1 column 1", "not a value"},
      {"{", "EOF while parsing an object at line 1 column 1", "open object"},
      {"{\n\"a\": 1\n", "EOF while parsing an object at line 3 column 0", "end after a line feed"},
      {"{\n\"a\": 1,\n", "EOF while parsing a value at line 3 column 0", "end after a comma"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4", "end before the colon"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5", "end before the value"},
      {"[1,2", "EOF while parsing a list at line 1 column 4", "open array"},
      {"[", "EOF while parsing a list at line 1 column 1", "open array, empty"},
      {"[1,]", "trailing comma at line 1 column 4", "trailing comma in an array"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", "trailing comma in an object"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", "missing comma in an array"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", "missing comma in an object"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6", "missing colon"},
      {"{1:2}", "key must be a string at line 1 column 2", "number as key"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8", "second key a number"},
      {"[1] x", "trailing characters at line 1 column 5", "text after the value"},
      {"1 2", "trailing characters at line 1 column 3", "two values"},
      {"tru", "EOF while parsing a value at line 1 column 3", "cut literal"},
      {"trux", "expected ident at line 1 column 4", "wrong literal"},
      {"nul", "EOF while parsing a value at line 1 column 3", "cut null"},
      {"True", "expected value at line 1 column 1", "literals are lower case"},
      {"\"abc", "EOF while parsing a string at line 1 column 4", "open string"},
      {"\"a\\x\"", "invalid escape at line 1 column 4", "unknown escape"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3", "end after a backslash"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6", "short hex escape"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6", "non-hex digit"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7", "lone low surrogate"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8", "high surrogate alone"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9", "high surrogate, other escape"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13",
       "high surrogate, no low one"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       "raw control character"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0",
       "raw line feed in a string"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3", "invalid UTF-8 byte"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4", "overlong form"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5", "encoded surrogate"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4", "cut sequence"},
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4", "invalid UTF-8 in a key"},
      {"\"\\naaaaaaaaaaaaaaaaaaaa\xff\"", "invalid unicode code point at line 1 column 25",
       "invalid UTF-8 after an escape and a long ASCII run"},
      {"\"\xc3\xa9\\n\xa9\"", "invalid unicode code point at line 1 column 7",
       "stray continuation byte after an escape"},
      {"01", "invalid number at line 1 column 2", "leading zero"},
      {"-", "EOF while parsing a value at line 1 column 1", "lone minus"},
      {"-x", "invalid number at line 1 column 2", "minus without digits"},
      {"+1", "expected value at line 1 column 1", "plus sign"},
      {".5", "expected value at line 1 column 1", "no integer part"},
      {"1.", "EOF while parsing a value at line 1 column 2", "no fraction digits at the end"},
      {"1.x", "invalid number at line 1 column 3", "no fraction digits"},
      {"1e", "EOF while parsing a value at line 1 column 2", "no exponent digits at the end"},
      {"1e+", "EOF while parsing a value at line 1 column 3", "exponent sign only"},
      {"1ex", "invalid number at line 1 column 3", "no exponent digits"},
      {"1e400", "number out of range at line 1 column 5", "overflow"},
      {"-1e400", "number out of range at line 1 column 6", "negative overflow"},
      {"NaN", "expected value at line 1 column 1", "NaN"},
      {"[1,-Infinity]", "invalid number at line 1 column 5", "minus infinity"},
      {"// c\n1", "expected value at line 1 column 1", "comment"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1", "byte order mark"},
      {"{\"x\": 1, \"x\": 2}", "duplicate field `x` at line 1 column 12", "repeated key"},
      {"{\"a\":{\"b\":1,\"b\":1}}", "duplicate field `b` at line 1 column 15", "repeated key, nested"},
      {"[1,\n 2,\n x]", "expected value at line 3 column 2", "position on a later line"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.input);
    // Must be an ASSERT: error() may be called only when there is no value, so an accepted
    // document has to end the test here.
    ASSERT_FALSE(result.has_value()) << c.why;
    EXPECT_EQ(result.error().message(), c.message) << c.why;
  }
}

// Reads the parts of the error separately. The second line is two spaces, `"a":`, a space and
// `tru`, which makes 2 + 4 + 1 + 3 = 10 bytes.
TEST(JsonParse, ErrorCarriesLineAndColumn) {
  auto result = parse("{\n  \"a\": tru");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason(), "EOF while parsing a value");
  EXPECT_EQ(result.error().line(), 2u);
  EXPECT_EQ(result.error().column(), 10u);
}

// With 1000 distinct keys in front of it, the repeated one lies far from its first occurrence, so
// a check limited to neighbouring or recent members would miss it.
TEST(JsonParse, DuplicateKeysInLargeObjectsAreFound) {
  std::string doc = "{";
  for (int i = 0; i < 1000; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"k500\":1}";
  auto result = parse(doc);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason(), "duplicate field `k500`");
  // The text ends in `"k500":1}`, which is 9 bytes, so size - 8 is the `k` and 4 bytes cover the
  // key. The new key `k999x` differs from k0 to k999, which shows that the repeated key alone
  // caused the refusal.
  doc.replace(doc.size() - 8, 4, "k999x");
  EXPECT_TRUE(parse(doc).has_value());
}

// Pins both sides of the bound: 127 nested arrays are read, and 128 fail at the opening bracket
// that reaches the limit, hence column 128.
TEST(JsonParse, NestingIsBounded) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth - 1)).has_value());
  auto deep = parse(nested(kMaxDepth));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // These objects are left open, so getting the recursion error instead of an EOF error shows that
  // the reader stops at the bound without descending through all 100000 levels.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().reason(), "recursion limit exceeded");
}

TEST(JsonParse, ReadsEveryKind) {
  // In a raw literal the backslash escapes reach parse undecoded, so it is the reader that turns
  // them into UTF-8.
  auto v = parse(R"( {"n": null, "t": true, "f": false, "u": 7, "i": -7, "d": 1.5,
                      "s": "x\u00e9\ud83d\ude00\n", "a": [1, "b"], "o": {"k": {}}} )");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->find("n")->is_null());
  EXPECT_EQ(v->find("t")->as_bool(), true);
  EXPECT_EQ(v->find("f")->as_bool(), false);
  EXPECT_EQ(v->find("u")->kind(), Kind::UInt);
  EXPECT_EQ(v->find("u")->as_u64(), 7u);
  EXPECT_EQ(v->find("u")->as_i64(), 7);
  EXPECT_EQ(v->find("i")->kind(), Kind::Int);
  EXPECT_EQ(v->find("i")->as_i64(), -7);
  // A negative integer has no unsigned form; the result is empty, not a wrapped value.
  EXPECT_EQ(v->find("i")->as_u64(), std::nullopt);
  EXPECT_EQ(v->find("d")->as_f64(), 1.5);
  EXPECT_EQ(v->find("s")->as_string(), "x\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ((*v)["a"].size(), 2u);
  EXPECT_EQ((*v)["a"].at(1).as_string(), "b");
  EXPECT_TRUE((*v)["o"]["k"].is_object());
  // `v` is not const, so these subscripts use the building overload, which adds the missing keys
  // inside `o`. The root object gains no member, and the find below still returns nullptr.
  EXPECT_TRUE((*v)["o"]["missing"]["deeper"].is_null());
  EXPECT_EQ(v->find("missing"), nullptr);
}

// A number as read and as written back; `written` may differ from `input`, as `1E2` comes back as
// `100.0`.
struct NumberCase {
  std::string_view input;
  Kind kind;
  std::string_view written;
};

TEST(JsonNumbers, RoundTripEdgeCases) {
  // Rows sit on both sides of each change of form. 18446744073709551615 is the largest unsigned
  // 64-bit integer, and one more is read as a double; -9223372036854775808 and the number below it
  // do the same for signed ones. `-0` has to be a double because an integer cannot hold its sign.
  // Too small a number becomes zero and keeps its sign, unlike overflow, which is refused. 1e15 is
  // still written in plain digits, 1e16 is not.
  const NumberCase cases[] = {
      {"0", Kind::UInt, "0"},
      {"18446744073709551615", Kind::UInt, "18446744073709551615"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"9223372036854775808", Kind::UInt, "9223372036854775808"},
      {"18446744073709551616", Kind::Double, "1.8446744073709552e19"},
      {"-9223372036854775809", Kind::Double, "-9.223372036854776e18"},
      {"-0", Kind::Double, "-0.0"},
      {"-0.0", Kind::Double, "-0.0"},
      {"0.0", Kind::Double, "0.0"},
      {"13.0", Kind::Double, "13.0"},
      {"1E2", Kind::Double, "100.0"},
      {"0.1", Kind::Double, "0.1"},
      {"0.30000000000000004", Kind::Double, "0.30000000000000004"},
      {"1e308", Kind::Double, "1e308"},
      {"1.7976931348623157e308", Kind::Double, "1.7976931348623157e308"},
      {"5e-324", Kind::Double, "5e-324"},
      {"2.2250738585072014e-308", Kind::Double, "2.2250738585072014e-308"},
      {"1e-400", Kind::Double, "0.0"},
      {"-1e-400", Kind::Double, "-0.0"},
      {"0.00000000000000000000000000000000000000000000000000000000001e-300", Kind::Double, "0.0"},
      {"1000000000000000000000000000000e-10", Kind::Double, "1e20"},
      {"1e15", Kind::Double, "1000000000000000.0"},
      {"1e16", Kind::Double, "1e16"},
      {"123456.789", Kind::Double, "123456.789"},
      {"0.00001", Kind::Double, "0.00001"},
      {"0.000001", Kind::Double, "1e-6"},
      {"1.5e-7", Kind::Double, "1.5e-7"},
      {"1.5e300", Kind::Double, "1.5e300"},
      {"-2.5E+3", Kind::Double, "-2500.0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error().message();
    EXPECT_EQ(v->kind(), c.kind) << c.input;
    EXPECT_EQ(to_string(*v), c.written) << c.input;
    auto again = parse(to_string(*v));
    ASSERT_TRUE(again) << c.input;
    // Equality includes the kind. If 13.0 were written as `13`, it would be read back as UInt and
    // differ from the double.
    EXPECT_EQ(*again, *v) << c.input;
  }
}

TEST(JsonNumbers, ComputedDoublesRoundTrip) {
  // Covers the largest double, the smallest subnormal, another subnormal and results of arithmetic
  // that have no short decimal form.
  const double values[] = {0.1 + 0.2, 1.0 / 3.0, std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(), -1e-310, 4.35, 1e21, 123e-20};
  for (double d : values) {
    std::string text = to_string(Value(d));
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    // Exact comparison is intended: shortest round-trip text must give back the same double, so a
    // tolerance would hide lost digits.
    EXPECT_EQ(back->as_f64(), d) << text;
  }
  EXPECT_EQ(to_string(Value(0.1 + 0.2)), "0.30000000000000004");
  // NaN and infinity stay out of the loop because they are written as null, which reads back as
  // Kind::Null and has no as_f64().
  EXPECT_EQ(to_string(Value(std::nan(""))), "null");
  EXPECT_EQ(to_string(Value(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonValue, IntegerKindsAreCanonical) {
  EXPECT_EQ(Value(5).kind(), Kind::UInt);
  EXPECT_EQ(Value(-5).kind(), Kind::Int);
  EXPECT_EQ(Value(5), Value(5u));
  // The sign of the value picks the kind, not the signedness of the C++ type, so a signed zero is
  // UInt as well.
  EXPECT_EQ(Value(std::int64_t{0}), Value(std::uint64_t{0}));
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::min()).as_i64(),
            std::numeric_limits<std::int64_t>::min());
  // The largest unsigned value does not fit a signed 64-bit integer, so as_i64() is empty instead
  // of wrapping to -1.
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_i64(), std::nullopt);
  EXPECT_TRUE(Value(std::numeric_limits<std::uint64_t>::max()).is_u64());
  EXPECT_FALSE(Value(std::numeric_limits<std::uint64_t>::max()).is_i64());
}

// Pointers convert to bool implicitly, so without the deleted pointer template this would compile
// and store true.
static_assert(!std::is_constructible_v<Value, const int*>, "a pointer is not a boolean");
// A `char*` matches the deleted template better than the `const char*` constructor, so it needs a
// constructor of its own.
static_assert(std::is_constructible_v<Value, char*>);

TEST(JsonValue, BuildsAndCompares) {
  // Starts as null: the first subscript turns it into an object, and push_back below turns the
  // fresh null under `messages` into an array.
  Value v;
  v["model"] = "m";
  v["n"] = 2;
  v["messages"].push_back(Value::object());
  v["messages"].at(0)["role"] = "user";
  v["model"] = "m2";  // keeps its place
  EXPECT_EQ(to_string(v), R"({"model":"m2","n":2,"messages":[{"role":"user"}]})");
  Value copy = v;
  EXPECT_EQ(copy, v);
  // Changing the copy must leave `v` alone, which the inequality below would not show if both
  // shared storage.
  copy["n"] = 3;
  EXPECT_NE(copy, v);
  EXPECT_TRUE(copy.as_object().erase("n"));
  EXPECT_FALSE(copy.as_object().erase("n"));
  EXPECT_EQ(copy.size(), 2u);
  // Self-assignment from a member.
  Value nested = parse(R"({"a":{"b":[1,2]}})").value();
  // The source lives inside the target. Assignment has to secure the source before it releases the
  // old contents, or it would copy from destroyed memory.
  nested = nested["a"];
  EXPECT_EQ(to_string(nested), R"({"b":[1,2]})");
  Value moved = std::move(nested);
  // The same hazard one level down, now with an array held by the object that is being replaced.
  moved = moved.as_object().member(0).value;
  EXPECT_EQ(to_string(moved), "[1,2]");
}

TEST(JsonValue, ObjectEqualityIgnoresOrder) {
  EXPECT_EQ(parse(R"({"a":1,"b":2})").value(), parse(R"({"b":2,"a":1})").value());
  // Both objects have two members and agree on `a`, so equality must match keys and not just sizes
  // or values.
  EXPECT_NE(parse(R"({"a":1,"b":2})").value(), parse(R"({"a":1,"c":2})").value());
  EXPECT_NE(parse(R"([1,2])").value(), parse(R"([2,1])").value());
}

TEST(JsonWrite, KeepsMemberOrder) {
  const std::string_view doc = R"({"z":1,"a":[true,false,null],"m":{"y":"1","b":"2"}})";
  auto v = parse(doc);
  ASSERT_TRUE(v);
  // The document has no white space and is already in the writer's own form, so the output can be
  // compared with the input byte for byte.
  EXPECT_EQ(to_string(*v), doc);
  // Sorting reaches nested objects: `m` is written with `b` before `y` too. Array elements keep
  // their order.
  EXPECT_EQ(to_string(*v, {.sort_keys = true}), R"({"a":[true,false,null],"m":{"b":"2","y":"1"},"z":1})");
}

TEST(JsonWrite, Pretty) {
  auto v = parse(R"({"a":1,"b":[1,{"c":"d"}],"e":{},"f":[]})");
  ASSERT_TRUE(v);
  // No line feed follows the last brace, and empty containers stay on one line.
  EXPECT_EQ(to_pretty_string(*v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"d\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
  EXPECT_EQ(to_pretty_string(Value(1)), "1");
}

TEST(JsonWrite, Escapes) {
  std::string text = "q\"b\\s/n\nr\rt\tb\bf\f\x01\x1f\x7f\xc3\xa9";
  // Appended separately because building a string from a literal stops at the first NUL.
  text.push_back('\0');
  EXPECT_EQ(to_string(Value(text)),
            "\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");
  EXPECT_EQ(parse(to_string(Value(text))).value().as_string(), text);
  // Starts non-empty to show that the text is appended and what was there is kept.
  std::string out = "x=";
  append_quoted(out, "a\"b");
  EXPECT_EQ(out, "x=\"a\\\"b\"");
  out.clear();
  append_escaped(out, "tab\there");
  EXPECT_EQ(out, "tab\\there");
  EXPECT_EQ(quoted(""), "\"\"");
}

// A byte-at-a-time escaper to check the fast one against.
std::string reference_escape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `c < 0x20` test
    // below, so UTF-8 text would be escaped.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

TEST(JsonWrite, EscapesAtEveryPositionOfLongStrings) {
  // Besides escaped bytes, the list has neighbours that must be copied unchanged: a space is 0x20,
  // just above the last control 0x1f, and 0x7f is not escaped either.
  const char specials[] = {'"', '\\', '\n', '\x01', '\x1f', '\x7f', ' ', '\x80'};
  for (char special : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      // 40 bytes make two 16-byte blocks and a tail of 8, so the special byte visits each place in
      // a block, both block edges and the tail.
      std::string text(40, 'a');
      text[at] = special;
      // A lone 0x80 is not valid UTF-8 and parse would refuse it below, so a complete two-byte
      // character takes its place and the text grows to 41 bytes.
      if (special == '\x80') text.replace(at, 1, "\xc3\xa9");
      std::string out;
      append_escaped(out, text);
      EXPECT_EQ(out, reference_escape(text)) << int(special) << " at " << at;
      auto back = parse("\"" + out + "\"");
      ASSERT_TRUE(back) << int(special) << " at " << at;
      EXPECT_EQ(back->as_string(), text);
    }
  }
}

TEST(JsonParse, FindsFaultsAtEveryPositionOfLongStrings) {
  for (std::size_t at = 0; at < 40; ++at) {
    std::string doc = "\"" + std::string(40, 'a') + "\"";
    // Index 0 is the opening quote, so letter `at` is at index at + 1, which is column at + 2 when
    // counted from 1.
    doc[at + 1] = '\x02';
    auto bad = parse(doc);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().column(), at + 2);
    doc[at + 1] = '\xff';
    bad = parse(doc);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().reason(), "invalid unicode code point");
    // The same column wherever the bad byte is, since the fault is reported at the closing quote:
    // 1 + 40 + 1 = 42.
    EXPECT_EQ(bad.error().column(), 42u);
  }
}

TEST(JsonParse, KeepsNonAsciiText) {
  const std::string text = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80 caf\xc3\xa9 and a long ASCII tail to pass 16";
  // The leading `\t` is a JSON escape, so the raw multi-byte text has to survive in a string that
  // also needs unescaping.
  auto v = parse("\"\\t" + text + "\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "\t" + text);
}

TEST(JsonParse, UnescapesEverything) {
  auto v = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\uD834\uDD1E\u0000")");
  ASSERT_TRUE(v);
  constexpr char kExpected[] = "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\0";
  EXPECT_EQ(v->as_string(), std::string(kExpected, sizeof kExpected - 1));
}

TEST(JsonParse, RecordsSourcePositions) {
  const std::string_view doc = "{\"a\": [1, \"xy\"]}";
  auto v = parse(doc);
  ASSERT_TRUE(v);
  // Positions are offsets from 0. A container records the index of its closing bracket, while a
  // scalar or key records the offset just past its last byte. That is why the array and its last
  // element both give 14: the string ends at 13 and the bracket follows at once.
  EXPECT_EQ(v->source_position(), 15u);                 // the closing brace
  EXPECT_EQ(v->as_object().member(0).key_position, 4u);  // past "a"
  EXPECT_EQ((*v)["a"].source_position(), 14u);          // the closing bracket
  EXPECT_EQ((*v)["a"].at(0).source_position(), 8u);     // past 1
  EXPECT_EQ((*v)["a"].at(1).source_position(), 14u);    // past "xy"
  EXPECT_EQ(Value(1).source_position(), 0u);
}

}  // namespace
}  // namespace zelm::json
