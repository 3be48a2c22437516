/*
 * Exercises the record reader on hand-built `Node` trees, without a TOML parser in between. That
 * allows inputs such as a repeated key or a null, which a parsed TOML document cannot contain. A
 * small three-field record with one required key, one default, one optional and a check of its own
 * serves all the reading tests, and read_pair runs it under the path "pair".
 */
#include "hub/config/internal/reader.h"

#include <gtest/gtest.h>

namespace zelm::config::internal {
namespace {

struct Pair {
  std::string a;
  std::uint32_t b = 7;
  std::optional<std::string> c;
};

// Covers the three ways a field may be left out: `a` is an error, `b` falls back to 7 and `c`
// stays empty. The lambda is the record's own check on the filled struct.
const Record<Pair>& pair_record() {
  static const Record<Pair> r{"Pair",
                              {
                                  field("a", &Pair::a, string_value(), Presence::Required),
                                  field("b", &Pair::b, unsigned_value<std::uint32_t>()),
                                  field("c", &Pair::c, optional_value(string_value())),
                              },
                              [](const Pair& p) -> std::optional<Issue> {
                                // The first part of the Issue names the key at fault; the reader
                                // appends it to the current path, giving "pair.a".
                                if (p.a == "bad") return Issue{"a", "a must not be bad"};
                                return std::nullopt;
                              }};
  return r;
}

Node str(std::string s) {
  Node n;
  n.kind = NodeKind::String;
  n.text = std::move(s);
  return n;
}

// Stores sign and magnitude separately, as the TOML adapter does. Subtracting in unsigned
// arithmetic keeps INT64_MIN well defined.
Node integer(std::int64_t v) {
  Node n;
  n.kind = NodeKind::Integer;
  n.negative = v < 0;
  n.magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return n;
}

// Keeps members in the order given and keeps repeats, which the duplicate-key test needs. Key
// spans are left empty.
Node table(std::vector<std::pair<std::string, Node>> members) {
  Node n;
  n.kind = NodeKind::Table;
  for (auto& [k, v] : members) n.entries.push_back(Entry{k, {}, std::move(v)});
  return n;
}

Node array(std::vector<Node> items) {
  Node n;
  n.kind = NodeKind::Array;
  n.items = std::move(items);
  return n;
}

// The pushed key stands for an enclosing table, so that expected paths show the prefix being
// carried along.
std::expected<Pair, Failure> read_pair(const Node& node) {
  Pair p;
  Context ctx;
  ctx.push_key("pair");
  if (auto r = read_record(pair_record(), node, p, ctx); !r) return std::unexpected(r.error());
  return p;
}

TEST(Reader, DuplicateKeyIsRefusedWhereMet) {
  auto r = read_pair(table({{"a", str("x")}, {"a", str("y")}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "duplicate field `a`");
  EXPECT_EQ(r.error().path, "pair.a");
}

// A default-constructed `Node` is a null. It leaves the optional `c` empty, but for the plain
// string `a` it is a type error and not a missing field.
TEST(Reader, NullIsAnAbsentOptionalOnly) {
  auto ok = read_pair(table({{"a", str("x")}, {"c", Node{}}}));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->c);
  auto bad = read_pair(table({{"a", Node{}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "invalid type: null, expected a string");
}

// One element fills `a` and leaves `b` at 7; a fourth element, 99, is beyond the last field and is
// dropped. An empty array fails because `a` is required.
TEST(Reader, PositionalFormIgnoresSurplusAndDefaultsTheRest) {
  auto r = read_pair(array({str("x")}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->b, 7u);
  auto full = read_pair(array({str("x"), integer(3), str("z"), integer(99)}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->b, 3u);
  EXPECT_EQ(full->c, "z");
  auto empty = read_pair(array({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().reason, "invalid length 0, expected struct Pair with 3 elements");
}

// "bad" is a valid string, so reading the field succeeds and the refusal comes from the record's
// check.
TEST(Reader, RecordCheckPointsAtItsKey) {
  auto r = read_pair(table({{"b", integer(1)}, {"a", str("bad")}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "a must not be bad");
  EXPECT_EQ(r.error().path, "pair.a");
}

TEST(Reader, UnsignedWidths) {
  struct Row {
    std::int64_t value;
    bool ok;
  };
  // The rows sit on both edges of the 32-bit range: 4294967295 is the last value accepted and
  // 4294967296 the first refused.
  for (const Row& row : {Row{0, true}, Row{4294967295, true}, Row{4294967296, false},
                         Row{-1, false}, Row{INT64_MIN, false}}) {
    auto r = read_pair(table({{"a", str("x")}, {"b", integer(row.value)}}));
    EXPECT_EQ(r.has_value(), row.ok) << row.value;
  }
  auto r = read_pair(table({{"a", str("x")}, {"b", integer(INT64_MIN)}}));
  EXPECT_EQ(r.error().reason, "invalid value: integer `-9223372036854775808`, expected u32");
}

TEST(Reader, PathsJoinKeysAndIndices) {
  Context ctx;
  ctx.push_key("a");
  ctx.push_index(2);
  ctx.push_key("b");
  EXPECT_EQ(ctx.path(), "a[2].b");
}

}  // namespace
}  // namespace zelm::config::internal
