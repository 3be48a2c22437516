/*
 * Feeds literal headers, addresses and names to the request_info functions and compares each
 * answer with an exact expected value. Table rows carry a `why` text that is printed when the row
 * fails, and the loops use EXPECT, so one failing row does not hide the ones after it. The tests
 * share no state beyond the small header builder.
 */
#include "hub/ingress/request_info.h"

#include <gtest/gtest.h>

namespace zelm::ingress {
namespace {

// Fields are added in list order. Values are std::string, so a case can carry raw bytes such as
// \x01 or \x80.
net::Headers headers(std::initializer_list<std::pair<const char*, std::string>> fields) {
  net::Headers h;
  for (const auto& [n, v] : fields) h.add(n, v);
  return h;
}

// Two different failures are kept apart here. "Bearer " is a usable credential that happens to be
// empty, so k1 is not consulted; "Bearer \x80" is unusable, so the lookup moves on to x-api-key
// and gives k1.
TEST(ClientToken, Table) {
  struct Case {
    net::Headers h;
    std::optional<std::string> expect;
    const char* why;
  } cases[] = {
      {headers({{"Authorization", "Bearer abc"}}), "abc", "bearer"},
      {headers({{"Authorization", "Bearer "}, {"x-api-key", "k1"}}), "", "empty bearer is a credential"},
      {headers({{"Authorization", "Bearer  abc "}}), " abc ", "kept unchanged"},
      {headers({{"Authorization", "bearer abc"}, {"x-api-key", "k1"}}), "k1", "lowercase scheme"},
      {headers({{"Authorization", "bearer abc"}}), std::nullopt, "lowercase scheme, no key"},
      {headers({{"Authorization", "Bearer \x80"}, {"x-api-key", "k1"}}), "k1", "high byte ignored"},
      {headers({{"x-api-key", "k\x01"}}), std::nullopt, "control in key"},
      {headers({{"x-api-key", ""}}), "", "empty key"},
      {headers({}), std::nullopt, "nothing"},
  };
  // Comparing optionals keeps "" and nullopt distinct, which a comparison of plain strings would
  // lose.
  for (const auto& c : cases) EXPECT_EQ(client_token(c.h), c.expect) << c.why;
}

TEST(ClientIp, Table) {
  net::PeerAddress peer{"10.9.8.7", 5555};
  struct Case {
    net::Headers h;
    std::uint64_t hops;
    std::string expect;
    const char* why;
  } cases[] = {
      {headers({{"x-forwarded-for", "1.1.1.1"}}), 0, "10.9.8.7", "no hops: peer"},
      {headers({{"x-forwarded-for", "1.1.1.1, 2.2.2.2"}}), 1, "2.2.2.2", "one hop: rightmost"},
      {headers({{"x-forwarded-for", "1.1.1.1, 2.2.2.2"}}), 2, "1.1.1.1", "two hops"},
      {headers({{"x-forwarded-for", "1.1.1.1, 2.2.2.2"}, {"x-real-ip", "3.3.3.3"}}), 3, "10.9.8.7",
       "list too short: peer, never a client-chosen header"},
      {headers({{"x-forwarded-for", "1.1.1.1,,2.2.2.2"}}), 2, "1.1.1.1", "empty piece dropped"},
      {headers({{"cf-connecting-ip", "6.6.6.6"}, {"x-forwarded-for", "9.9.9.9"}}), 1, "9.9.9.9",
       "forwarded-for decides when present"},
      {headers({{"cf-connecting-ip", " 2001:DB8:0:0:0:0:0:1 "}}), 1, "2001:db8::1", "cf re-rendered"},
      {headers({{"cf-connecting-ip", "word"}, {"x-real-ip", "4.4.4.4"}}), 1, "4.4.4.4", "next source"},
      {headers({{"x-forwarded-for", "10.0.0.1:8080"}}), 1, "10.9.8.7", "port does not parse"},
      {headers({{"x-forwarded-for", "[::1]"}}), 1, "10.9.8.7", "brackets do not parse"},
      {headers({{"x-forwarded-for", "01.2.3.4"}}), 1, "10.9.8.7", "leading zero does not parse"},
      {headers({{"x-real-ip", "::ffff:1.2.3.4"}}), 1, "::ffff:1.2.3.4", "mapped form"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_ip(peer, c.h, c.hops), c.expect) << c.why;
  EXPECT_EQ(client_ip({"::1", 1}, {}, 0), "::1") << "IPv6 peer without brackets";
  // canonical_ip gives nullopt for a zoned address, but the socket peer must still yield one: its
  // zone is dropped and the rest rendered.
  EXPECT_EQ(client_ip({"fe80::1%2", 1}, {}, 0), "fe80::1") << "link-local peer without its zone";
  EXPECT_EQ(client_ip({"fe80::1%eth0", 1}, headers({{"x-forwarded-for", "word"}}), 1), "fe80::1")
      << "fallback to a zoned peer";
}

TEST(CanonicalIp, Rfc5952Rendering) {
  struct Case {
    const char* text;
    std::optional<std::string> expect;
    const char* why;
  } cases[] = {
      {"::2:3", "::2:3", "six leading zero groups stay hexadecimal"},
      {"::1.2.3.4", "::102:304", "IPv4-compatible form is not dotted"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", "IPv4-mapped form is dotted"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", "mapped form written in hex"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", "first of two equal runs"},
      {"1:0:0:2:0:0:0:4", "1:0:0:2::4", "longest run"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", "a single zero group is not compressed"},
      {"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", "lowercase, no leading zeros"},
      {"0:0:0:0:0:0:0:0", "::", "unspecified"},
      {"1::", "1::", "trailing run"},
      {"::1", "::1", "loopback"},
      {"fe80::1%eth0", std::nullopt, "zone index"},
      {"1.2.3.4.5", std::nullopt, "five parts"},
      {"255.255.255.255", "255.255.255.255", "largest IPv4"},
      {"256.1.1.1", std::nullopt, "part above 255"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_ip(c.text), c.expect) << c.why;
}

TEST(PrintablePrefix, Table) {
  // The literal is split after \x07 because a hex escape takes every hex digit that follows:
  // "\x07b" would be the single character 0x7b.
  EXPECT_EQ(printable_prefix("  a\x07" "b  ", 1), "a");
  EXPECT_EQ(printable_prefix("  a\x07" "b  ", 5), "ab");
  // The limit counts characters, not bytes: two characters are kept here, but they take three
  // bytes, since \xc3\xa9 is one character in UTF-8.
  EXPECT_EQ(printable_prefix("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
  // \xe3\x80\x80 is U+3000, the ideographic space, and \xc2\x85 is U+0085, which is both white
  // space and a control character.
  EXPECT_EQ(printable_prefix("\xe3\x80\x80x\xc2\x85", 9), "x") << "Unicode spaces trimmed";
}

TEST(Forwardable, CacheControlHeadersStay) {
  EXPECT_FALSE(is_forwardable_header("X-Zelm-Cache"));
  EXPECT_FALSE(is_forwardable_header("x-zelm-cache-ttl"));
  // A name that merely starts with x-zelm-cache is still forwarded, so a prefix comparison would
  // fail here.
  EXPECT_TRUE(is_forwardable_header("x-zelm-cache-x"));
  EXPECT_TRUE(is_forwardable_header("authorization"));
}

}  // namespace
}  // namespace zelm::ingress
