/*
 * Checks both directions: which texts request_texts() takes from a request, and what write_back()
 * leaves in it after some of them change. Each request carries one ordinary header and one of the
 * hub's own.
 */
#include "hub/pipeline/request_texts.h"

#include <gtest/gtest.h>

namespace zelm::pipeline {
namespace {

ForwardedRequest request(std::string path, std::string query) {
  ForwardedRequest r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers.add("x-note", "card 4111 1111 1111 1111");
  r.headers.add("x-zelm-upstream", "http://up.example");
  return r;
}

TEST(RequestTexts, PathSegmentsQueryValuesAndHeadersAsTheUpstreamReadsThem) {
  // The empty segment before the first slash and the empty value of x give no text.
  RequestTexts t = request_texts(request("/v1/a%20b/4111-1111", "q=4111+1111%201111&flag&x="));
  EXPECT_EQ(t.texts, (std::vector<std::string>{"v1", "a b", "4111-1111", "4111 1111 1111", "flag",
                                               "card 4111 1111 1111 1111"}));
  // A malformed escape is read as written.
  EXPECT_EQ(request_texts(request("/%zz", "")).texts.front(), "%zz");
}

TEST(RequestTexts, ChangedTextsGoBackEncodedAndTheRestStaysAsSent) {
  ForwardedRequest r = request("/v1/a%20b/4111-1111", "q=4111+1111%201111&keep=a+b");
  RequestTexts t = request_texts(r);
  // Texts come in the order path, query, headers: 2 is the card segment, 3 the value of q, and the
  // last one x-note.
  t.texts[2] = "<VAULT:card:0011aabb>";
  t.texts[3] = "see <VAULT:card:0011aabb> now";
  t.texts.back() = "card <VAULT:card:0011aabb>";
  write_back(t, r);
  // A colon may stand bare in a path segment but is not an unreserved character, hence ":" here
  // and "%3A" in the query.
  EXPECT_EQ(r.path, "/v1/a%20b/%3CVAULT:card:0011aabb%3E");
  EXPECT_EQ(r.query, "q=see%20%3CVAULT%3Acard%3A0011aabb%3E%20now&keep=a+b");
  ASSERT_EQ(r.headers.fields().size(), 2u);
  EXPECT_EQ(r.headers.get("x-note").value_or(""), "card <VAULT:card:0011aabb>");
  EXPECT_EQ(r.headers.get("x-zelm-upstream").value_or(""), "http://up.example");

  ForwardedRequest same = request("/a%20b", "q=1+2");
  RequestTexts unchanged = request_texts(same);
  write_back(unchanged, same);
  EXPECT_EQ(same.path, "/a%20b");
  EXPECT_EQ(same.query, "q=1+2");
}

}  // namespace
}  // namespace zelm::pipeline
