#include "base/json/decoded_strings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/json/internal/reader_rules.h"
#include "base/json/json.h"

namespace zelm::json {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

bool is_high_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The content of one string literal as a forgiving JSON reader decodes it.
// Strict readers refuse a lone surrogate escape, but common ones decode it
// to U+FFFD (or keep it as a lone UTF-16 unit) and read the rest of the
// string; a filter that gave up on the whole literal would let "\u0034..."
// after it pass unseen. An escape no reader accepts ("\q", "\u12G4") stays
// as written, and so do raw bytes, valid UTF-8 or not.
void decode_literal(std::string_view raw, std::string& out) {
  const char* p = raw.data();
  const char* const end = raw.data() + raw.size();
  while (p < end) {
    const char* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (backslash == nullptr) {
      out.append(p, end);
      return;
    }
    out.append(p, backslash);
    p = backslash + 1;
    if (p == end) {
      out.push_back('\\');
      return;
    }
    const char c = *p;
    char simple = 0;
    switch (c) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      default: break;
    }
    if (simple != 0) {
      out.push_back(simple);
      ++p;
      continue;
    }
    const char* digits = p + 1;
    std::uint32_t unit = 0;
    if (c != 'u' || !internal::read_hex4(digits, end, unit).empty()) {
      out.push_back('\\');  // not an escape any reader decodes
      continue;
    }
    p = digits;
    if (is_high_surrogate(unit) && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      const char* second_digits = p + 2;
      std::uint32_t second = 0;
      if (internal::read_hex4(second_digits, end, second).empty() && is_low_surrogate(second)) {
        internal::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00));
        p = second_digits;
        continue;
      }
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      out.append(kReplacementCharacter);
    } else {
      internal::append_utf8(out, unit);
    }
  }
}

bool opens_container(std::string_view document) {
  std::size_t first = document.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (document[first] == '{' || document[first] == '[');
}

}  // namespace

std::optional<DecodedStrings> decode_strings(std::string_view document) {
  if (document.find('\\') == std::string_view::npos || !opens_container(document)) return std::nullopt;
  DecodedStrings out;
  out.text.reserve(document.size());
  std::size_t copied = 0;  // document bytes before this are in out.text
  std::size_t at = 0;
  while ((at = document.find('"', at)) != std::string_view::npos) {
    const std::size_t open = at;
    bool escaped = false;
    std::size_t close = open + 1;
    while (close < document.size() && document[close] != '"') {
      if (document[close] == '\\') {
        escaped = true;
        ++close;
      }
      ++close;
    }
    if (close >= document.size()) break;  // unterminated: the rest stays as written
    if (escaped) {
      const std::string_view raw = document.substr(open + 1, close - open - 1);
      out.text.append(document.substr(copied, open + 1 - copied));
      const std::size_t begin = out.text.size();
      decode_literal(raw, out.text);
      // A literal whose escapes none decode stays as written and is no span.
      if (std::string_view(out.text).substr(begin) != raw) {
        out.spans.push_back({.view_begin = begin, .view_end = out.text.size(), .raw_begin = open + 1, .raw_end = close});
      }
      copied = close;
    }
    at = close + 1;
  }
  if (out.spans.empty()) return std::nullopt;
  out.text.append(document.substr(copied));
  return out;
}

std::string write_back(std::string_view document, const DecodedStrings& decoded, std::span<const Substitution> subs) {
  const std::string_view view = decoded.text;
  const std::span<const DecodedSpan> spans = decoded.spans;
  // A string is written anew only when a substitution reaches into it.
  std::vector<bool> touched(spans.size(), false);
  {
    std::size_t k = 0;
    for (const Substitution& sub : subs) {
      while (k < spans.size() && spans[k].view_end <= sub.begin) ++k;
      for (std::size_t j = k; j < spans.size() && spans[j].view_begin < sub.end; ++j) touched[j] = true;
    }
  }
  std::string out;
  out.reserve(document.size());
  std::size_t k = 0;  // first span that ends after the cursor
  auto copy = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      while (k < spans.size() && spans[k].view_end <= from) ++k;
      if (k < spans.size() && spans[k].view_begin <= from) {
        const std::size_t stop = std::min(to, spans[k].view_end);
        if (touched[k]) {
          append_escaped(out, view.substr(from, stop - from));
        } else {
          out.append(document.substr(spans[k].raw_begin, spans[k].raw_end - spans[k].raw_begin));
        }
        from = stop;
      } else {
        const std::size_t stop = std::min(to, k < spans.size() ? spans[k].view_begin : view.size());
        out.append(view.substr(from, stop - from));
        from = stop;
      }
    }
  };
  std::size_t cursor = 0;
  for (const Substitution& sub : subs) {
    copy(cursor, sub.begin);
    out.append(sub.text);
    cursor = sub.end;
  }
  copy(cursor, view.size());
  return out;
}

}  // namespace zelm::json
