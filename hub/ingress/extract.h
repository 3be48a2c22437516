// hub/ingress/extract.h: what a main-listener handler reads from a request,
// with the framework's own refusals.
//
// Every route that reads the whole body, a JSON body or a query record goes
// through these functions, so the refusals are the same on every route. A
// handler reads the body only after it has settled what it takes from the
// path, so a path refusal ("Invalid URL: ...") comes before any body error;
// a handler that never calls them answers as it would without a body.
//
// Refusals (all plain text, Content-Type "text/plain; charset=utf-8", no
// trailing line feed):
//   413 "Failed to buffer the request body: length limit exceeded"
//       the body is longer than the route's limit;
//   400 "Failed to buffer the request body: <cause>"
//       the body could not be read or its content coding not decoded;
//   415 "Expected request with `Content-Type: application/json`"
//       a JSON route got a content type that is not application/json nor
//       another application type with the suffix +json;
//   400 "Failed to parse the request body as JSON: <reader's message>"
//       not one JSON value (empty, a syntax error, characters after it);
//   422 "Failed to deserialize the JSON body into the target type: <message>"
//       valid JSON that does not fit the route's record (json_data_refusal);
//   400 "Failed to deserialize query string: <message>" (query_refusal);
//   400 "Request body is not valid UTF-8"
//       a text route (text_body) got bytes that are not UTF-8.
// A layer may also have prepared its own answer for the body (the inflate
// guard's 413, net::Request::body_refusal); take_body gives that one.
//
// Threads: pure functions over one request; any io thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "net/server/http.h"

namespace zelm::ingress {

inline constexpr std::string_view kBufferBodyPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
inline constexpr std::string_view kExpectedJsonBody = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";
inline constexpr std::string_view kBodyNotUtf8 = "Request body is not valid UTF-8";

// The whole body (moved out of `request`), or the refusal to send instead.
[[nodiscard]] std::expected<std::string, net::Response> take_body(net::Request& request);

// The whole body as UTF-8 text, whatever its content type, or the refusal
// (take_body's, then 400 kBodyNotUtf8).
[[nodiscard]] std::expected<std::string, net::Response> text_body(net::Request& request);

// True for "application/json" and "application/<anything>+json", with or
// without parameters, ASCII case-insensitively.
[[nodiscard]] bool is_json_content_type(std::string_view value);

// A body read as one JSON value, with its text (for locating the faults of
// a later decode with json::ParseError::locate).
struct JsonBody {
  std::string text;
  json::Value value;
};

// The body read as one JSON value: the content type is checked first, then
// the body is taken, then parsed. The value, or the refusal.
[[nodiscard]] std::expected<JsonBody, net::Response> json_body(net::Request& request);

// 422 for a JSON body that does not fit the route's record; `message` is
// the reader's message (with the offending member's location if the route
// gives one).
[[nodiscard]] net::Response json_data_refusal(std::string_view message);

// 400 for a query string that does not fit the route's query record.
[[nodiscard]] net::Response query_refusal(std::string_view message);

// %XX (either case) becomes its byte; a '%' not followed by two hex digits
// stays as it is; with `plus_as_space`, '+' becomes a space (form
// encoding). The result may be any bytes.
[[nodiscard]] std::string percent_decode(std::string_view raw, bool plus_as_space = false);

// The query string as name/value pairs in order, form-decoded ('+' is a
// space, %XX its byte, invalid UTF-8 replaced by U+FFFD). Empty pieces
// ("a=1&&b=2") are skipped; a piece without '=' has an empty value.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace zelm::ingress
