// hub/search/search.h: the records of a web search and its failures.
//
// SearchRequest is what a caller asks (the JSON body of POST /v1/search, or
// the arguments of the MCP search tool); SearchResponse and SearchResult are
// the answer; SearchError is why a search failed, with its display text,
// its debug form (the MCP tool's message) and its wire code, HTTP status and
// retryable flag.
//
// Reading a request: absent and null both mean "not given"; unknown keys
// are ignored; an enum text outside its list, a negative number, a number
// above 4294967295 or a value of the wrong JSON type is refused; an array
// of the values in field order may stand for the object (it may end after
// any value but the first).
//
// Writing: compact JSON, records in field order, optional members left out
// when absent.
//
// Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace zelm::search {

enum class SearchMode : std::uint8_t { Integrated, Raw };
enum class Freshness : std::uint8_t { Day, Week, Month, Year, Any };
enum class SourceType : std::uint8_t { Web, News, Academic, Docs };

[[nodiscard]] std::string_view to_string(SearchMode mode);
[[nodiscard]] std::string_view to_string(SourceType type);

struct SearchRequest {
  std::string query;
  std::optional<SearchMode> mode;  // absent: integrated
  std::optional<std::uint32_t> max_results;
  std::optional<Freshness> freshness;
  std::optional<std::string> region;
  std::optional<std::string> language;
  std::optional<SourceType> source_type;
  std::optional<std::string> preferred_backend;

  [[nodiscard]] bool raw() const { return mode == SearchMode::Raw; }
};

// The request read from a parsed body, or the reader's fault (its message
// names the member; locate() it in the text for a position).
[[nodiscard]] std::expected<SearchRequest, json::ParseError> decode_request(const json::Value& value);

struct SearchResult {
  std::string title;
  std::string snippet;
  std::string url;
  bool sourced = true;
  std::optional<std::string> published_at;
  std::optional<double> score;
  std::optional<SourceType> source_type;
};

struct SearchResponse {
  std::string query;
  std::vector<SearchResult> results;
  std::optional<std::string> synthesized_answer;
  std::optional<std::vector<std::uint64_t>> citations_for_answer;
  std::string backend;
  bool cached = false;
  std::uint64_t latency_ms = 0;
  std::string request_id;
};

[[nodiscard]] std::string serialize_response(const SearchResponse& response);

enum class SearchErrorKind : std::uint8_t {
  Backend,         // `message`: the client failed other than by time-out or connection, or the reply was not JSON
  HttpStatus,      // `status`, `retry_after`, `message` (the body, at most 400 characters)
  Transport,       // `message`: the connection or the sending failed
  InvalidRequest,  // `message`
  Timeout,         // `ms`
  NoBackend,       // no registered provider matches
  Upstream,        // `message`: the web-search tool's error code
  Incomplete,      // `message`: the stop reason
};

struct SearchError {
  SearchErrorKind kind = SearchErrorKind::Backend;
  std::string message;
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;
  std::uint64_t ms = 0;

  friend bool operator==(const SearchError&, const SearchError&) = default;
};

// "backend error: …", "backend timeout after 30000 ms", "upstream search
// error: too_many_requests", "search did not complete (stop_reason=…)", …
[[nodiscard]] std::string display(const SearchError& error);

// The structural form: NoBackend, Timeout { ms: 30000 },
// Upstream { code: "too_many_requests" }, Backend("…"),
// HttpStatus { status: 429, retry_after: Some("3"), body: "…" },
// Incomplete { stop_reason: "refusal" }; texts quoted with escapes.
[[nodiscard]] std::string debug_form(const SearchError& error);

struct WireCode {
  std::string_view code;  // "backend_error", "no_backend", ...
  unsigned status = 502;
  bool retryable = false;
};

[[nodiscard]] WireCode search_error_code(const SearchError& error);

}  // namespace zelm::search
