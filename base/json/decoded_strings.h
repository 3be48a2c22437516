// base/json/decoded_strings.h: the text of a JSON document as a reader of
// its string values sees it.
//
// A filter that matches patterns against a request body must see what the
// receiver will decode: "\u0034" is a "4" to every JSON reader. The
// decoded text is the document with the content of each string literal
// that holds an escape replaced by its decoded value (the quotes and all
// text outside strings stay as they are). It is not JSON itself: a decoded
// value may hold a quote or a line break.
//
// decode_strings() makes no copy when nothing needs decoding: a document
// without a backslash, or one that does not open with '{' or '[' (not a
// JSON object or array, so no reader decodes it). Decoding forgives what
// lenient readers forgive, so that no part of a literal escapes the match:
// a lone surrogate escape decodes to U+FFFD and the rest of its literal
// decodes as usual; an escape no reader decodes ("\q") and raw bytes
// (invalid UTF-8 included) stay as written.
//
// write_back() turns the decoded text, with some of its ranges replaced,
// into JSON again: each changed string is escaped anew, every untouched
// string keeps its original bytes.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::json {

// The content of one decoded string literal (without its quotes): bytes
// [view_begin, view_end) of the decoded text stand for bytes
// [raw_begin, raw_end) of the document.
struct DecodedSpan {
  std::size_t view_begin = 0;
  std::size_t view_end = 0;
  std::size_t raw_begin = 0;
  std::size_t raw_end = 0;
};

struct DecodedStrings {
  std::string text;
  std::vector<DecodedSpan> spans;  // in document order
};

// The decoded text of `document`; nullopt when it equals the document.
[[nodiscard]] std::optional<DecodedStrings> decode_strings(std::string_view document);

// Bytes [begin, end) of a decoded text replaced by `text`, which must need
// no escaping inside a JSON string.
struct Substitution {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view text;
};

// `document` with `subs` (ascending, disjoint, offsets into
// `decoded.text`) applied to its decoded text, as JSON.
// REQUIRES: `decoded` came from decode_strings(document).
[[nodiscard]] std::string write_back(std::string_view document, const DecodedStrings& decoded,
                                     std::span<const Substitution> subs);

}  // namespace zelm::json
