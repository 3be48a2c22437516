/*
 * Turns parsed JSON into search requests, and search responses and errors into the texts and codes
 * that callers receive. decode_request first brings the value into object form and then reads it
 * member by member, with the Decoder specializations handling the enum members. serialize_response
 * builds one string through the append helpers, which rely on the last character written to place
 * commas. The three error functions each switch on the same kind, so a new kind needs a case in
 * all of them.
 */
#include "hub/search/search.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "base/json/decode.h"
#include "base/json/record_array.h"
#include "base/text/quote.h"
#include "hub/upstream/proxy_call.h"

namespace zelm::json {

// The specializations must be declared before decode_request uses them, and they stand in
// zelm::json because that is the template's namespace. The texts here must stay in step with
// to_string.
template <>
struct Decoder<search::SearchMode> {
  static std::expected<search::SearchMode, ParseError> decode(const Value& v) {
    static constexpr std::array<Variant<search::SearchMode>, 2> kVariants{
        {{"integrated", search::SearchMode::Integrated}, {"raw", search::SearchMode::Raw}}};
    return decode_variant<search::SearchMode>(v, kVariants);
  }
};

// "any" decodes to a value of its own, so a caller who sends it can be told from one who leaves
// freshness out.
template <>
struct Decoder<search::Freshness> {
  static std::expected<search::Freshness, ParseError> decode(const Value& v) {
    static constexpr std::array<Variant<search::Freshness>, 5> kVariants{
        {{"day", search::Freshness::Day}, {"week", search::Freshness::Week}, {"month", search::Freshness::Month},
         {"year", search::Freshness::Year}, {"any", search::Freshness::Any}}};
    return decode_variant<search::Freshness>(v, kVariants);
  }
};

// These are the same four texts that to_string writes, so a source type in a response can be sent
// back in a request.
template <>
struct Decoder<search::SourceType> {
  static std::expected<search::SourceType, ParseError> decode(const Value& v) {
    static constexpr std::array<Variant<search::SourceType>, 4> kVariants{
        {{"web", search::SourceType::Web}, {"news", search::SourceType::News},
         {"academic", search::SourceType::Academic}, {"docs", search::SourceType::Docs}}};
    return decode_variant<search::SourceType>(v, kVariants);
  }
};

}  // namespace zelm::json

namespace zelm::search {
namespace {

constexpr std::string_view kExpecting = "struct SearchRequest";
// The order gives meaning to the array form: ["cats","raw",5] reads as query, mode and
// max_results. Moving a name changes what such callers ask for, and each name must also match one
// read in decode_request.
constexpr std::array<std::string_view, 8> kFields{"query",  "mode",     "max_results", "freshness",
                                                  "region", "language", "source_type", "preferred_backend"};

// Needs an object already opened in `out`, as back() on an empty string is undefined. A comma is
// written unless the last character is '{'; a text value that ends in '{' does no harm, because
// its closing quote comes after it.
void append_member(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  json::append_quoted(out, key);
  out += ':';
}

void append_text(std::string& out, std::string_view key, std::string_view value) {
  append_member(out, key);
  json::append_quoted(out, value);
}

void append_flag(std::string& out, std::string_view key, bool value) {
  append_member(out, key);
  out += value ? "true" : "false";
}

void append_result(std::string& out, const SearchResult& r) {
  // The brace has to come first: it is what tells append_member that title takes no comma.
  out += '{';
  append_text(out, "title", r.title);
  append_text(out, "snippet", r.snippet);
  append_text(out, "url", r.url);
  append_flag(out, "sourced", r.sourced);
  if (r.published_at) append_text(out, "published_at", *r.published_at);
  if (r.score) {
    append_member(out, "score");
    json::append_double(out, *r.score);
  }
  if (r.source_type) append_text(out, "source_type", to_string(*r.source_type));
  out += '}';
}

}  // namespace

std::string_view to_string(SearchMode mode) { return mode == SearchMode::Raw ? "raw" : "integrated"; }

std::string_view to_string(SourceType type) {
  switch (type) {
    case SourceType::Web: return "web";
    case SourceType::News: return "news";
    case SourceType::Academic: return "academic";
    case SourceType::Docs: return "docs";
  }
  // Reached only by a value outside the enumerators.
  return "web";
}

std::expected<SearchRequest, json::ParseError> decode_request(const json::Value& value) {
  // An array is matched to kFields by position here, so the code below deals with one form only.
  auto object = json::record_from_array(value, kFields, kExpecting);
  if (!object) return std::unexpected(std::move(object.error()));
  SearchRequest r;
  json::ObjectReader reader(*object, kExpecting, json::ObjectReader::Unknown::Ignore);
  // The results of these calls are not checked one by one; finish() reports whether the reading
  // failed. Until it succeeds, `r` may be only partly filled and must not be used.
  reader.required("query", r.query);
  reader.optional("mode", r.mode);
  reader.optional("max_results", r.max_results);
  reader.optional("freshness", r.freshness);
  reader.optional("region", r.region);
  reader.optional("language", r.language);
  reader.optional("source_type", r.source_type);
  reader.optional("preferred_backend", r.preferred_backend);
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return r;
}

std::string serialize_response(const SearchResponse& response) {
  std::string out = "{";
  append_text(out, "query", response.query);
  append_member(out, "results");
  out += '[';
  for (std::size_t i = 0; i < response.results.size(); ++i) {
    // Array elements get their commas by index, since append_member handles only the members of an
    // object.
    if (i > 0) out += ',';
    append_result(out, response.results[i]);
  }
  out += ']';
  if (response.synthesized_answer) append_text(out, "synthesized_answer", *response.synthesized_answer);
  // A list that is present but has no elements is written as [], while an absent one leaves the
  // member out.
  if (response.citations_for_answer) {
    append_member(out, "citations_for_answer");
    out += '[';
    for (std::size_t i = 0; i < response.citations_for_answer->size(); ++i) {
      if (i > 0) out += ',';
      json::append_integer(out, (*response.citations_for_answer)[i]);
    }
    out += ']';
  }
  append_text(out, "backend", response.backend);
  append_flag(out, "cached", response.cached);
  append_member(out, "latency_ms");
  json::append_integer(out, response.latency_ms);
  append_text(out, "request_id", response.request_id);
  out += '}';
  return out;
}

// Backend and Transport read the same here; debug_form and the retryable flag tell them apart.
// Timeout uses `ms` and NoBackend a fixed text, so for these two the message is not shown.
std::string display(const SearchError& e) {
  switch (e.kind) {
    case SearchErrorKind::Backend:
    case SearchErrorKind::Transport: return "backend error: " + e.message;
    case SearchErrorKind::HttpStatus:
      return fmt::format("backend error: HTTP {} {}: {}", e.status, pipeline::proxy::reason_phrase(e.status), e.message);
    case SearchErrorKind::InvalidRequest: return "invalid request: " + e.message;
    case SearchErrorKind::Timeout: return fmt::format("backend timeout after {} ms", e.ms);
    case SearchErrorKind::NoBackend: return "no backend registered or matching `preferred_backend`";
    case SearchErrorKind::Upstream: return "upstream search error: " + e.message;
    case SearchErrorKind::Incomplete: return "search did not complete (stop_reason=" + e.message + ")";
  }
  return e.message;
}

std::string debug_form(const SearchError& e) {
  switch (e.kind) {
    case SearchErrorKind::Backend: return "Backend(" + text::debug_quoted(e.message) + ")";
    case SearchErrorKind::Transport: return "Transport(" + text::debug_quoted(e.message) + ")";
    case SearchErrorKind::InvalidRequest: return "InvalidRequest(" + text::debug_quoted(e.message) + ")";
    case SearchErrorKind::HttpStatus:
      // Doubled braces are fmt's escape for literal ones; the cases joined with + write them
      // singly. The message appears under the name body, and a retry_after of 7 as Some("7").
      return fmt::format("HttpStatus {{ status: {}, retry_after: {}, body: {} }}", e.status,
                         e.retry_after ? "Some(" + text::debug_quoted(*e.retry_after) + ")" : std::string("None"),
                         text::debug_quoted(e.message));
    case SearchErrorKind::Timeout: return fmt::format("Timeout {{ ms: {} }}", e.ms);
    case SearchErrorKind::NoBackend: return "NoBackend";
    case SearchErrorKind::Upstream: return "Upstream { code: " + text::debug_quoted(e.message) + " }";
    case SearchErrorKind::Incomplete: return "Incomplete { stop_reason: " + text::debug_quoted(e.message) + " }";
  }
  return "NoBackend";
}

// Each `code` is a string literal, so the view in the result stays valid after the error is gone.
WireCode search_error_code(const SearchError& e) {
  switch (e.kind) {
    case SearchErrorKind::Backend: return {"backend_error", 502, false};
    case SearchErrorKind::HttpStatus:
      // The caller gets 502 whatever the backend's status was; that status decides only whether a
      // retry makes sense. 429 and 529 are retryable, 404 is not.
      return {"backend_error", 502, e.status == 429 || (e.status >= 500 && e.status <= 599)};
    case SearchErrorKind::Transport: return {"backend_error", 502, true};
    case SearchErrorKind::InvalidRequest: return {"invalid_request", 400, false};
    case SearchErrorKind::Timeout: return {"backend_timeout", 504, true};
    case SearchErrorKind::NoBackend: return {"no_backend", 503, false};
    case SearchErrorKind::Upstream:
      // The message holds the tool's error code and is matched exactly. Faults in the query itself
      // become 400 and are not retryable; a code not listed, such as "unknown", falls through to
      // upstream_error, which is.
      if (e.message == "too_many_requests") return {"upstream_rate_limited", 429, true};
      if (e.message == "unavailable") return {"upstream_unavailable", 503, true};
      if (e.message == "max_uses_exceeded") return {"upstream_max_uses_exceeded", 502, true};
      if (e.message == "invalid_input") return {"invalid_query", 400, false};
      if (e.message == "query_too_long") return {"query_too_long", 400, false};
      return {"upstream_error", 502, true};
    // Asking again may help after a stop such as "max_tokens", but a refusal is treated as final.
    case SearchErrorKind::Incomplete: return {"search_incomplete", 502, e.message != "refusal"};
  }
  return {"backend_error", 502, false};
}

}  // namespace zelm::search
