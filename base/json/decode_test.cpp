/*
 * Checks how JSON values decode into C++ types, down to the exact wording and position of each
 * fault. Creds plays the part of a user type: decode_text() takes a text through Creds::from_json,
 * which reads the members with an ObjectReader and learns of faults from finish(). Values built in
 * code go through decode() and get faults without a position. Later tests drive ObjectReader by
 * hand, then cover number ranges, maps and the functions that word the messages. Messages are
 * compared whole, so rewording one in the decoder means changing it here too.
 */
#include "base/json/decode.h"

#include <gtest/gtest.h>

#include <array>

namespace zelm::json {
namespace {

enum class Mode { Fast, Safe, Off };
// The order matters: an unknown variant's message lists the names as they stand here, `fast`,
// `safe`, `off`.
constexpr Variant<Mode> kModes[] = {{"fast", Mode::Fast}, {"safe", Mode::Safe}, {"off", Mode::Off}};

struct Creds {
  std::string user;
  std::uint16_t port = 443;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Mode mode = Mode::Safe;

  // The reads hand back no result that is checked here, so finish() has to come after all of them
  // and before `c` is returned. The order of the calls sets the order of names in the unknown
  // field message; it does not decide which fault is reported, as that goes by position in the
  // document.
  static std::expected<Creds, ParseError> from_json(const Value& v) {
    Creds c;
    // This name ends the message when the value is not an object: "expected struct Creds".
    ObjectReader r(v, "struct Creds");
    r.required("user", c.user);
    r.optional("port", c.port);
    // A null is accepted here because the target is a std::optional; it reads as nullopt. The same
    // null for `port` is a type fault.
    r.required("note", c.note);
    r.optional("tags", c.tags);
    r.optional("mode", c.mode, [](const Value& m) { return decode_variant<Mode>(m, kModes); });
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return c;
  }
};

// `message` is the full expected text, position included; `why` only labels a failing case.
struct DecodeCase {
  std::string_view input;
  std::string_view message;
  std::string_view why;
};

TEST(JsonDecode, RecordFaultsWithPositions) {
  // The column is a byte offset from the line start. For a scalar or a key it is the offset just
  // past its last byte: in {"user": 5} the 5 is byte 9, so column 10. For an object or array it is
  // the offset of the closing bracket: [1] gives 2, and a missing field in {"port": 1} gives 10.
  const DecodeCase cases[] = {
      {"{}", "missing field `user` at line 1 column 1", "required field absent"},
      {"{\"port\": 1}", "missing field `user` at line 1 column 10", "missing points at the closing brace"},
      {"{\"user\": \"a\", \"port\": 70000}", "invalid value: integer `70000`, expected u16 at line 1 column 27",
       "out of range"},
      {"{\"port\": -1, \"user\": \"a\"}", "invalid value: integer `-1`, expected u16 at line 1 column 11",
       "negative for unsigned"},
      {"{\"user\": 5}", "invalid type: integer `5`, expected a string at line 1 column 10", "wrong kind"},
      {"{\"user\": \"a\", \"port\": \"abc\"}",
       "invalid type: string \"abc\", expected u16 at line 1 column 27", "string for a number"},
      {"{\"user\": \"a\", \"port\": 1.5}",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 25", "float for an integer"},
      {"{\"user\": \"a\", \"port\": null}", "invalid type: null, expected u16 at line 1 column 26",
       "null for a defaulted field"},
      {"{\"user\": \"a\", \"tags\": [\"x\", 2]}",
       "invalid type: integer `2`, expected a string at line 1 column 29", "bad element"},
      {"{\"user\": \"a\", \"tags\": {}}", "invalid type: map, expected a sequence at line 1 column 23",
       "map for a list"},
      {"{\"user\": \"a\", \"prot\": 1}",
       "unknown field `prot`, expected one of `user`, `port`, `note`, `tags`, `mode` at line 1 column 20",
       "unknown field"},
      {"{\"user\": \"a\", \"mode\": \"turbo\"}",
       "unknown variant `turbo`, expected one of `fast`, `safe`, `off` at line 1 column 29", "unknown variant"},
      {"{\"zzz\": 1, \"user\": 5}",
       "unknown field `zzz`, expected one of `user`, `port`, `note`, `tags`, `mode` at line 1 column 6",
       "the first fault in the document wins"},
      {"{\"user\": 5, \"zzz\": 1}", "invalid type: integer `5`, expected a string at line 1 column 10",
       "the first fault in the document wins"},
      {"{\"port\": \"x\", \"user\": 5}", "invalid type: string \"x\", expected u16 at line 1 column 12",
       "document order, not declaration order"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct Creds at line 1 column 5", "not an object"},
      {"[1]", "invalid type: sequence, expected struct Creds at line 1 column 2", "array"},
      {"{\"user\": \"a\",}", "trailing comma at line 1 column 14", "syntax faults come from the reader"},
  };
  for (const auto& c : cases) {
    auto result = decode_text<Creds>(c.input);
    // This must be an ASSERT: error() below may only be read when there is no value. The first
    // input that decodes by mistake therefore ends the test, and later cases do not run.
    ASSERT_FALSE(result.has_value()) << c.why;
    EXPECT_EQ(result.error().message(), c.message) << c.why;
  }
}

TEST(JsonDecode, ReadsARecord) {
  // `port` is left out, so it must keep the 443 that the member initializer gave it.
  auto c = decode_text<Creds>(R"({"user": "u", "tags": ["a", "b"], "note": null, "mode": "fast"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->user, "u");
  EXPECT_EQ(c->port, 443);
  EXPECT_EQ(c->note, std::nullopt);
  EXPECT_EQ(c->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->mode, Mode::Fast);
  // 65535 is the largest u16 and must pass; the fault table above has 70000 as the value beyond
  // the range.
  auto d = decode_text<Creds>(R"({"user": "u", "port": 65535, "note": "n"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 65535);
  EXPECT_EQ(d->note, "n");
}

TEST(JsonDecode, ValuesBuiltInCodeHaveNoPosition) {
  Value v;
  // Indexing the null value turns it into an object, so the fault found is about the member and
  // not about the whole value.
  v["user"] = 1;
  auto c = decode<Creds>(v);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(c.error().line(), 0u);
}

TEST(JsonDecode, RepeatedMemberOfAValueBuiltInCode) {
  Value v = Value::object();
  // Appending straight to the member list does not look for an equal key, which is how the object
  // comes to hold `user` twice. The decoder has to notice the repeat itself, as no parser has seen
  // this value.
  v.as_object().emplace_back("user", "a");
  v.as_object().emplace_back("user", "b");
  auto c = decode<Creds>(v);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "duplicate field `user`");
}

TEST(JsonDecode, UnknownFieldsMayBeIgnored) {
  auto v = parse(R"({"a": 1, "extra": true})").value();
  ObjectReader r(v, "struct A", ObjectReader::Unknown::Ignore);
  int a = 0;
  r.required("a", a);
  EXPECT_TRUE(r.finish().has_value());
  EXPECT_EQ(a, 1);
  // fields() holds the names the code asked for, not those in the document, so `extra` is absent.
  EXPECT_EQ(r.fields(), (std::vector<std::string_view>{"a"}));
}

TEST(JsonDecode, CustomChecksRankLikeTypeFaults) {
  const std::string_view doc = R"({"a": 0, "b": "x"})";
  auto v = parse(doc).value();
  ObjectReader r(v);
  int a = 0;
  int b = 0;
  r.required("a", a);
  // The fault takes its position from the value of `a`, which ends at offset 7. The type fault of
  // `b` comes at offset 17, so the custom one is earlier and wins. The dereference relies on `doc`
  // containing `a`.
  if (a == 0) r.fail("a", fault_at(*v.find("a"), "a must be positive"));
  r.required("b", b);
  auto done = r.finish();
  ASSERT_FALSE(done);
  ParseError e = done.error();
  // The value was parsed apart from the reader, so the error needs the same text again to turn its
  // byte position into a line and column.
  e.locate(doc);
  EXPECT_EQ(e.message(), "a must be positive at line 1 column 7");
}

TEST(JsonDecode, IntegerRanges) {
  EXPECT_EQ(decode<std::uint64_t>(Value(UINT64_MAX)).value(), UINT64_MAX);
  EXPECT_EQ(decode<std::int64_t>(Value(INT64_MIN)).value(), INT64_MIN);
  // An integer outside the target's range is an "invalid value"; a value of the wrong kind, such
  // as a string, is an "invalid type".
  EXPECT_EQ(decode<std::int64_t>(Value(UINT64_MAX)).error().message(),
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(decode<std::uint32_t>(Value(-1)).error().message(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(decode<std::int8_t>(Value(128)).error().message(), "invalid value: integer `128`, expected i8");
  EXPECT_EQ(decode<std::uint64_t>(Value("abc")).error().message(),
            "invalid type: string \"abc\", expected u64");
  // An integer may become a double, but 1 is no boolean and the string "1" is no number.
  EXPECT_EQ(decode<double>(Value(3)).value(), 3.0);
  EXPECT_EQ(decode<bool>(Value(1)).error().message(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(decode<double>(Value("1")).error().message(), "invalid type: string \"1\", expected f64");
}

TEST(JsonDecode, Maps) {
  auto m = decode_text<std::map<std::string, int>>(R"({"b": 2, "a": 1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), 1);
  EXPECT_EQ(m->at("b"), 2);
}

struct ListCase {
  std::vector<std::string_view> names;
  std::string_view text;
};

TEST(JsonDecodeTexts, ExpectedOneOf) {
  // The wording depends on the count: one name stands alone, two are joined by "or", three take
  // the "one of" form.
  const ListCase cases[] = {
      {{"a"}, "`a`"},
      {{"a", "b"}, "`a` or `b`"},
      {{"a", "b", "c"}, "one of `a`, `b`, `c`"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_one_of(c.names), c.text);
  EXPECT_EQ(unknown_field_text("y", std::vector<std::string_view>{"a"}), "unknown field `y`, expected `a`");
  // An empty list has a wording of its own, so that the message does not end in a bare "expected".
  EXPECT_EQ(unknown_field_text("y", {}), "unknown field `y`, there are no fields");
  EXPECT_EQ(unknown_variant_text("x", std::vector<std::string_view>{"a", "b"}),
            "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant_text("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(missing_field_text("x"), "missing field `x`");
  EXPECT_EQ(duplicate_field_text("x"), "duplicate field `x`");
  EXPECT_EQ(invalid_type_text(describe_string("abc"), "u64"), "invalid type: string \"abc\", expected u64");
  EXPECT_EQ(invalid_value_text(describe_integer(70000), "u16"), "invalid value: integer `70000`, expected u16");
}

TEST(JsonDecodeTexts, Describe) {
  EXPECT_EQ(describe(Value()), "null");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(-1)), "integer `-1`");
  // A whole double keeps its ".0", which tells it from an integer in a message. Very small and
  // very large values are written out in full, without an exponent.
  EXPECT_EQ(describe(Value(13.0)), "floating point `13.0`");
  EXPECT_EQ(describe(Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe(Value(1e-7)), "floating point `0.0000001`");
  EXPECT_EQ(describe(Value(-2e20)), "floating point `-200000000000000000000.0`");
  // Quotes, backslashes and line breaks are escaped, so the description stays on one line.
  EXPECT_EQ(describe(Value("a\"b\\c\n")), "string \"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(describe(Value::array()), "sequence");
  EXPECT_EQ(describe(Value::object()), "map");
}

}  // namespace
}  // namespace zelm::json
