/*
 * Checks the mapping from pipeline errors to HTTP answers, mainly through one table that compares
 * status, content type, body and retry-after for each error. The later tests cover what the table
 * leaves out: the context warning header, model names with awkward bytes, and the rule for
 * replacing or keeping an earlier header value.
 */
#include "hub/ingress/outcome.h"

#include <gtest/gtest.h>

#include "hub/ingress/infer.h"

#include <limits>

namespace zelm::ingress {
namespace {

using namespace pipeline;

// An empty retry_after means that the header must be absent, not that its value goes unchecked.
struct Case {
  PipelineError error;
  unsigned status;
  std::string content_type;
  std::string body;
  std::optional<std::string> retry_after;
  const char* why;
};

// Throttled holds seconds and nanoseconds. 17 s and 900,000,000 ns answer 17 because only the
// seconds are read, and half a second gives 0, which is raised to 1. Since nothing is rounded up,
// the largest 64-bit count passes through without overflowing.
TEST(Outcome, EveryVariantMapsToItsAnswer) {
  const std::string overflow_text =
      "prompt is at least 5000 tokens but m1's effective context is 4096; ollama would silently truncate it "
      "(--context-shift)";
  const Case cases[] = {
      {Unauthorized{}, 401, "text/plain; charset=utf-8", "unauthorized\n", {}, "unauthorized"},
      {Forbidden{}, 403, "text/plain; charset=utf-8", "forbidden\n", {}, "forbidden"},
      {ContentDenied{}, 403, "text/plain; charset=utf-8", "forbidden\n", {}, "content denied answers as forbidden"},
      {Throttled{{17, 900'000'000}}, 429, "text/plain; charset=utf-8", "rate limit\n", "17", "17.9 s drops its fraction"},
      {Throttled{{0, 0}}, 429, "text/plain; charset=utf-8", "rate limit\n", "1", "zero waits one second"},
      {Throttled{{0, 500'000'000}}, 429, "text/plain; charset=utf-8", "rate limit\n", "1", "half a second"},
      {Throttled{{17, 0}}, 429, "text/plain; charset=utf-8", "rate limit\n", "17", "whole seconds stay"},
      {Throttled{{3, 400'000'000}}, 429, "text/plain; charset=utf-8", "rate limit\n", "3", "3.4 s answers 3"},
      {Throttled{{1, 999'999'999}}, 429, "text/plain; charset=utf-8", "rate limit\n", "1", "just under 2 s"},
      {Throttled{{std::numeric_limits<std::uint64_t>::max(), 1}}, 429, "text/plain; charset=utf-8", "rate limit\n",
       "18446744073709551615", "largest wait saturates"},
      {VaultBlocked{{"ssn", "card"}, 3, std::nullopt}, 422, "application/json",
       R"({"error":"vault_blocked","matches":3,"rules":["ssn","card"]})", {}, "no masked body"},
      {VaultBlocked{{}, 0, std::string("x [ssn]")}, 422, "application/json",
       R"({"error":"vault_blocked","masked_body":"x [ssn]","matches":0,"rules":[]})", {}, "masked body, no rules"},
      {Unavailable{"backend down"}, 503, "text/plain; charset=utf-8", "backend down", {}, "message unchanged"},
      {Internal{"upstream 10.1.2.3:443 refused"}, 500, "text/plain; charset=utf-8", "internal error\n", {},
       "internal text never sent"},
      {BadRequest{""}, 400, "text/plain; charset=utf-8", "", {}, "empty message, empty body"},
      {BadRequest{"bad json"}, 400, "text/plain; charset=utf-8", "bad json", {}, "message unchanged"},
      {ContextOverflow{"m1", 5000, 4096}, 413, "application/json",
       R"({"error":"context_overflow","estimated_tokens":5000,"limit_tokens":4096,"message":")" + overflow_text +
           R"(","model":"m1"})",
       {}, "overflow"},
      {BadGateway{"the upstream refused the hub's credential (status 401 or 403); check the connector's upstream "
                  "key\n"},
       502, "text/plain; charset=utf-8",
       "the upstream refused the hub's credential (status 401 or 403); check the connector's upstream key\n", {},
       "message unchanged"},
  };
  for (const auto& c : cases) {
    net::Response r = pipeline_error_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.why;
    // The status is also computed by a separate function, which has to agree with the response for
    // every row.
    EXPECT_EQ(pipeline_error_status(c.error), c.status) << c.why;
    EXPECT_EQ(r.headers.get("content-type").value_or(""), c.content_type) << c.why;
    EXPECT_EQ(r.body, c.body) << c.why;
    auto retry = r.headers.get("retry-after");
    // The header value is copied into an optional string so that an absent header and an empty one
    // compare as different.
    EXPECT_EQ(retry ? std::optional<std::string>(std::string(*retry)) : std::nullopt, c.retry_after) << c.why;
  }
  // The table has no column for the warning header, so the overflow answer is built again to check
  // it.
  net::Response overflow = pipeline_error_response(ContextOverflow{"m1", 5000, 4096});
  EXPECT_EQ(overflow.headers.get(kContextWarningHeader), overflow_text);
}

// The estimate of 1 is below the limit of 2, yet the answer is still 413: the mapping formats the
// numbers it is given and does not compare them. Only the header is dropped, since JSON can escape
// the line feed.
TEST(Outcome, OverflowWithLineFeedInModelHasNoWarningHeader) {
  net::Response r = pipeline_error_response(ContextOverflow{"m\n1", 1, 2});
  EXPECT_EQ(r.status, 413U);
  EXPECT_FALSE(r.headers.contains(kContextWarningHeader));
  EXPECT_NE(r.body.find("\"message\":"), std::string::npos);
}

// FF can never occur in UTF-8, C3 here is a lead byte with nothing after it, and 80 is a
// continuation byte without a lead. Each single bad byte becomes EF BF BD, the encoding of U+FFFD,
// in the body.
TEST(Outcome, JsonBodiesStayUtf8) {
  net::Response overflow = pipeline_error_response(ContextOverflow{"m\xff", 2, 1});
  EXPECT_NE(overflow.body.find("\"model\":\"m\xef\xbf\xbd\""), std::string::npos) << overflow.body;
  EXPECT_EQ(overflow.body.find('\xff'), std::string::npos);
  EXPECT_NE(std::string(overflow.headers.get(kContextWarningHeader).value_or("")).find("m\xff's"), std::string::npos)
      << "the header keeps the bytes as they are";
  net::Response blocked = pipeline_error_response(VaultBlocked{{"r\xc3"}, 1, std::string("x\x80")});
  EXPECT_EQ(blocked.body, "{\"error\":\"vault_blocked\",\"masked_body\":\"x\xef\xbf\xbd\",\"matches\":1,"
                          "\"rules\":[\"r\xef\xbf\xbd\"]}");
}

// Every row starts with the value "old" in place, so a refused or absent text shows as "old"
// surviving. The count of 1 proves that an accepted text replaces the old value instead of adding
// a second header.
TEST(Outcome, ContextWarningHeaderRules) {
  struct W {
    std::optional<std::string> text;
    std::optional<std::string> expect;
    const char* why;
  } cases[] = {
      {std::nullopt, "old", "absent keeps the old value"},
      {"new", "new", "replaces"},
      {"tab\tok \xc3\xa9", "tab\tok \xc3\xa9", "tab and high bytes allowed"},
      {"bell\x07", "old", "control byte drops the text"},
      {"del\x7f", "old", "DEL drops the text"},
  };
  for (const auto& c : cases) {
    net::Headers h;
    h.add("x-zelm-context-warning", "old");
    set_context_warning_header(h, c.text);
    EXPECT_EQ(h.count("x-zelm-context-warning"), 1U) << c.why;
    EXPECT_EQ(std::string(h.get("x-zelm-context-warning").value_or("")), c.expect.value_or("")) << c.why;
  }
}

}  // namespace
}  // namespace zelm::ingress
