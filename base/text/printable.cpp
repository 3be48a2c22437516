#include "base/text/printable.h"

#include <algorithm>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace zelm::text {
namespace {

constexpr std::size_t kTermChars = 32;

bool is_term_separator(char32_t c) { return c == ',' || c == '/' || c == ';' || is_unicode_space(c); }

}  // namespace

std::string printable_prefix(std::string_view text, std::size_t max_chars) {
  // Printable ASCII, the common case: its only white space is the space and
  // it has no control characters, so trimming spaces and cutting is all.
  if (std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; })) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    text = text.substr(first, text.find_last_not_of(' ') + 1 - first);
    return std::string(text.substr(0, max_chars));
  }
  // Malformed bytes become U+FFFD first, so every step below decodes.
  std::string repaired = utf8_lossy(text);
  std::string_view trimmed = trim_unicode_space(repaired);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < trimmed.size() && kept < max_chars;) {
    auto decoded = decode_utf8_at(trimmed, i);
    std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_unicode_control(decoded->code_point)) {
      out.append(trimmed.substr(i, length));
      ++kept;
    }
    i += length;
  }
  return out;
}

std::vector<std::string> split_terms(std::string_view text) {
  std::string repaired = utf8_lossy(text);
  std::vector<std::string> terms;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    if (end > start) {
      std::string term = printable_prefix(std::string_view(repaired).substr(start, end - start), kTermChars);
      if (!term.empty()) terms.push_back(std::move(term));
    }
  };
  for (std::size_t i = 0; i < repaired.size();) {
    auto decoded = decode_utf8_at(repaired, i);
    std::size_t length = decoded ? decoded->length : 1;
    if (decoded && is_term_separator(decoded->code_point)) {
      take(i);
      start = i + length;
    }
    i += length;
  }
  take(repaired.size());
  return terms;
}

}  // namespace zelm::text
