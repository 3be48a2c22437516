/*
 * Checks three conversions at the edge of the search API: a JSON body into a request, a response
 * into JSON text, and an error into its wire code, display text and debug form. Expected results
 * are literals compared as a whole, so field order, escaping and punctuation count as behaviour.
 * The helpers only build inputs; no backend is called.
 */
#include "hub/search/search.h"

#include <gtest/gtest.h>

namespace zelm::search {
namespace {

// Callers pass well-formed JSON, so an error that reaches a test comes from decode_request and not
// from the parser.
std::expected<SearchRequest, json::ParseError> read(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return decode_request(*value);
}

// The rows sit on the edges of the rules. 4294967295 is the largest u32 and passes, 4294967296 is
// one more and is refused. A null counts as absent for mode, max_results, freshness and region,
// but for query it is a type error, distinct from a missing field. Unknown keys are ignored in the
// object form, while an array of nine elements is refused by its length.
TEST(SearchRequestReader, AcceptsAndRefusesByCase) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"query":"x"})", nullptr},
      {R"({"query":"x","mode":null,"max_results":null,"freshness":null,"region":null})", nullptr},
      {R"({"query":"x","max_results":4294967295,"unknown":[1]})", nullptr},
      {R"(["x","raw"])", nullptr},
      {R"({"query":"x","max_results":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"query":"x","max_results":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"query":"x","freshness":"hour"})",
       "unknown variant `hour`, expected one of `day`, `week`, `month`, `year`, `any`"},
      {R"({"query":"x","mode":"RAW"})", "unknown variant `RAW`, expected `integrated` or `raw`"},
      {R"({"query":5})", "invalid type: integer `5`, expected a string"},
      {R"({"mode":"raw"})", "missing field `query`"},
      {R"([])", "missing field `query`"},
      {R"(["x",null,null,null,null,null,null,null,1])", "invalid length 9, expected struct SearchRequest"},
      {R"({"query":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = read(c.body);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
    } else {
      // ASSERT ends the test here, because error() on the next line needs a failed result.
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().reason(), c.error) << c.body;
    }
  }
}

// Position decides the field: query, then mode, then max_results. A new field placed before one of
// these would change the meaning of arrays that callers already send. Trailing fields may be left
// off.
TEST(SearchRequestReader, TheArrayFormFillsFieldsInOrder) {
  auto got = read(R"(["x","raw",7])");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->query, "x");
  EXPECT_TRUE(got->raw());
  EXPECT_EQ(got->max_results, 7u);
}

// The two results differ in which optional fields are set. The keys published_at, score and
// source_type vanish for the bare one instead of becoming null, while snippet and url are written
// even when empty.
TEST(SearchResponseWriter, WritesFieldsInOrderAndLeavesAbsentOnesOut) {
  SearchResponse r;
  // The quote inside the query shows that strings are escaped on output.
  r.query = "q\"";
  r.backend = "anthropic";
  r.latency_ms = 12;
  r.request_id = "00000000000000000000000000000001";
  SearchResult full;
  full.title = "T";
  full.snippet = "s";
  full.url = "https://a/";
  full.published_at = "2 days ago";
  full.score = 0.5;
  full.source_type = SourceType::News;
  SearchResult bare;
  bare.title = "Unsourced answer";
  bare.sourced = false;
  r.results = {full, bare};
  EXPECT_EQ(serialize_response(r),
            R"({"query":"q\"","results":[{"title":"T","snippet":"s","url":"https://a/","sourced":true,)"
            R"("published_at":"2 days ago","score":0.5,"source_type":"news"},)"
            R"({"title":"Unsourced answer","snippet":"","url":"","sourced":false}],)"
            R"("backend":"anthropic","cached":false,"latency_ms":12,"request_id":"00000000000000000000000000000001"})");
  // An empty result list is still written as []. The answer and its citations appear only once
  // set, and their place is between results and backend.
  r.results.clear();
  r.synthesized_answer = "a";
  r.citations_for_answer = std::vector<std::uint64_t>{1, 2};
  EXPECT_EQ(serialize_response(r), R"({"query":"q\"","results":[],"synthesized_answer":"a","citations_for_answer":[1,2],)"
                                   R"("backend":"anthropic","cached":false,"latency_ms":12,)"
                                   R"("request_id":"00000000000000000000000000000001"})");
}

// The message plays a different part by kind: the body of an HttpStatus, the code of an Upstream
// error, the stop reason of an Incomplete one. The status matters only to HttpStatus, and Timeout
// gets a fixed 30000 ms so that its row can name the number.
SearchError err(SearchErrorKind kind, std::string message = "", std::uint16_t status = 0) {
  SearchError e;
  e.kind = kind;
  e.message = std::move(message);
  e.status = status;
  if (kind == SearchErrorKind::Timeout) e.ms = 30000;
  return e;
}

// An HttpStatus error goes out as 502 whatever the backend's own status was; that status only
// decides retryable, true for 429, 503 and 529 and false for 400. Upstream codes are matched with
// letter case: "unavailable" gives 503, but "Unavailable" falls through to the general
// upstream_error with 502. An Incomplete search is retryable after max_tokens and not after
// refusal.
TEST(SearchErrors, MapToCodeStatusRetryableDisplayAndDebugForm) {
  SearchError with_retry = err(SearchErrorKind::HttpStatus, "slow down", 429);
  // The retry hint shows up in the debug form only; the display text leaves it out.
  with_retry.retry_after = "3";
  struct Case {
    SearchError error;
    std::string_view code;
    unsigned status;
    bool retryable;
    std::string display;
    std::string debug;
  } cases[] = {
      {err(SearchErrorKind::Backend, "parse: x"), "backend_error", 502, false, "backend error: parse: x",
       R"(Backend("parse: x"))"},
      {with_retry, "backend_error", 502, true, "backend error: HTTP 429 Too Many Requests: slow down",
       R"(HttpStatus { status: 429, retry_after: Some("3"), body: "slow down" })"},
      {err(SearchErrorKind::HttpStatus, "", 400), "backend_error", 502, false, "backend error: HTTP 400 Bad Request: ",
       R"(HttpStatus { status: 400, retry_after: None, body: "" })"},
      {err(SearchErrorKind::HttpStatus, "b", 503), "backend_error", 502, true,
       "backend error: HTTP 503 Service Unavailable: b", R"(HttpStatus { status: 503, retry_after: None, body: "b" })"},
      {err(SearchErrorKind::HttpStatus, "b", 529), "backend_error", 502, true,
       "backend error: HTTP 529 <unknown status code>: b", R"(HttpStatus { status: 529, retry_after: None, body: "b" })"},
      {err(SearchErrorKind::Transport, "send: refused"), "backend_error", 502, true, "backend error: send: refused",
       R"(Transport("send: refused"))"},
      {err(SearchErrorKind::InvalidRequest, "m"), "invalid_request", 400, false, "invalid request: m",
       R"(InvalidRequest("m"))"},
      {err(SearchErrorKind::Timeout), "backend_timeout", 504, true, "backend timeout after 30000 ms",
       "Timeout { ms: 30000 }"},
      {err(SearchErrorKind::NoBackend), "no_backend", 503, false, "no backend registered or matching `preferred_backend`",
       "NoBackend"},
      {err(SearchErrorKind::Upstream, "too_many_requests"), "upstream_rate_limited", 429, true,
       "upstream search error: too_many_requests", R"(Upstream { code: "too_many_requests" })"},
      {err(SearchErrorKind::Upstream, "unavailable"), "upstream_unavailable", 503, true,
       "upstream search error: unavailable", R"(Upstream { code: "unavailable" })"},
      {err(SearchErrorKind::Upstream, "Unavailable"), "upstream_error", 502, true, "upstream search error: Unavailable",
       R"(Upstream { code: "Unavailable" })"},
      {err(SearchErrorKind::Upstream, "max_uses_exceeded"), "upstream_max_uses_exceeded", 502, true,
       "upstream search error: max_uses_exceeded", R"(Upstream { code: "max_uses_exceeded" })"},
      {err(SearchErrorKind::Upstream, "invalid_input"), "invalid_query", 400, false,
       "upstream search error: invalid_input", R"(Upstream { code: "invalid_input" })"},
      {err(SearchErrorKind::Upstream, "query_too_long"), "query_too_long", 400, false,
       "upstream search error: query_too_long", R"(Upstream { code: "query_too_long" })"},
      {err(SearchErrorKind::Incomplete, "refusal"), "search_incomplete", 502, false,
       "search did not complete (stop_reason=refusal)", R"(Incomplete { stop_reason: "refusal" })"},
      {err(SearchErrorKind::Incomplete, "max_tokens"), "search_incomplete", 502, true,
       "search did not complete (stop_reason=max_tokens)", R"(Incomplete { stop_reason: "max_tokens" })"},
  };
  // The display text labels a failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) {
    WireCode w = search_error_code(c.error);
    EXPECT_EQ(w.code, c.code) << c.display;
    EXPECT_EQ(w.status, c.status) << c.display;
    EXPECT_EQ(w.retryable, c.retryable) << c.display;
    EXPECT_EQ(display(c.error), c.display);
    EXPECT_EQ(debug_form(c.error), c.debug);
  }
}

}  // namespace
}  // namespace zelm::search
