/*
 * Checks the request extractors by their exact results: the status, text and headers of each
 * refusal, and the values decoded on success. Requests are built in memory and body failures are
 * simulated by setting fields of net::Request, so no server or socket takes part. take_body and
 * json_body return either a value or a ready net::Response as the error, and the tests read
 * whichever side they expect. The content type and query helpers are checked on plain strings.
 */
#include "hub/ingress/extract.h"

#include <gtest/gtest.h>

namespace zelm::ingress {
namespace {

// An empty `type` leaves the Content-Type header out altogether, which is how the missing-header
// case below is built.
net::Request json_request(std::string body, std::string type = "application/json") {
  net::Request r;
  r.method = "POST";
  r.path = "/x";
  if (!type.empty()) r.headers.add("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}

TEST(TakeBody, RefusalsInOrder) {
  net::Request ok = json_request("abc");
  auto body = take_body(ok);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "abc");

  // The body is empty, so the 413 comes from the flag alone and not from a measured length.
  net::Request big = json_request("");
  big.body_too_large = true;
  auto refused = take_body(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 413U);
  EXPECT_EQ(refused.error().body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(refused.error().headers.get("content-type"), "text/plain; charset=utf-8");

  net::Request broken = json_request("");
  broken.body_error = "corrupt gzip data";
  refused = take_body(broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 400U);
  EXPECT_EQ(refused.error().body, "Failed to buffer the request body: corrupt gzip data");

  // A prepared refusal is passed on as it is: "guard\n" arrives without the "Failed to buffer"
  // prefix.
  net::Request guarded = json_request("");
  guarded.body_refusal = std::make_shared<const net::Response>(net::make_response(413, "", "guard\n"));
  refused = take_body(guarded);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().body, "guard\n");
}

TEST(JsonContentType, Table) {
  struct Row {
    std::string_view value;
    bool json;
  } rows[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON;x=1", true},
      {"text/json", false},            // not an application type
      {"application/+json", false},    // no subtype before the suffix
      {"application/jsonx", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_json_content_type(row.value), row.json) << row.value;
}

TEST(JsonBody, RefusalTexts) {
  // The body is valid JSON, so the 415 can only come from the header.
  net::Request plain_type = json_request("{}", "text/plain");
  auto v = json_body(plain_type);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().status, 415U);
  EXPECT_EQ(v.error().body, "Expected request with `Content-Type: application/json`");

  net::Request missing = json_request("{}", "");
  EXPECT_EQ(json_body(missing).error().status, 415U);

  net::Request empty = json_request("");
  v = json_body(empty);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().status, 400U);
  EXPECT_EQ(v.error().body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");

  net::Request trailing = json_request("{} x");
  v = json_body(trailing);
  ASSERT_FALSE(v.has_value());
  // rfind with position 0 matches only at the start, which makes this a prefix check; the text
  // after it is left open.
  EXPECT_EQ(v.error().body.rfind("Failed to parse the request body as JSON: trailing characters", 0), 0U);

  net::Request good = json_request("{\"a\":1}");
  v = json_body(good);
  ASSERT_TRUE(v.has_value());

  EXPECT_EQ(json_data_refusal("missing field `a`").status, 422U);
  EXPECT_EQ(json_data_refusal("missing field `a`").body,
            "Failed to deserialize the JSON body into the target type: missing field `a`");
  EXPECT_EQ(query_refusal("duplicate field `token`").status, 400U);
  EXPECT_EQ(query_refusal("duplicate field `token`").body, "Failed to deserialize query string: duplicate field `token`");
}

TEST(QueryPairs, FormDecoding) {
  // Six pieces give five pairs, because the empty one between "&&" is skipped. "c" without "="
  // gets an empty value, "%41" becomes "A" while the malformed "%zz" stays as written, and the
  // lone byte 0xFF, which is not UTF-8, becomes U+FFFD (EF BF BD).
  auto pairs = query_pairs("a=1&b=x+y&&c&d=%41%zz&e=%ff");
  ASSERT_EQ(pairs.size(), 5U);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1].second, "x y");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].second, "A%zz");
  EXPECT_EQ(pairs[4].second, "\xef\xbf\xbd");
  // Here "+" stays a plus; reading it as a space belongs to the form decoding of query_pairs.
  EXPECT_EQ(percent_decode("a+b%2F"), "a+b/");
}

}  // namespace
}  // namespace zelm::ingress
