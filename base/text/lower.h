// base/text/lower.h: full Unicode lower-casing of UTF-8 text.
//
// The mapping is the unconditional one of the Unicode character database
// (one code point may become up to three, as U+0130 does); the table is
// generated at build time from the installed UnicodeData and SpecialCasing
// files. Context-dependent mappings (the final sigma, language rules) are
// not applied.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelm::text {

// `text` with every character lower-cased. Bytes that are not valid UTF-8
// are copied unchanged.
[[nodiscard]] std::string to_lower_unicode(std::string_view text);

// `text` with A-Z lower-cased and every other byte unchanged.
[[nodiscard]] std::string to_lower_ascii(std::string_view text);

// Whether `a` and `b` are the same bytes once A-Z are lower-cased in both:
// the comparison of header names, schemes and other ASCII keywords. Inline,
// as header lookups call it per field.
[[nodiscard]] constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + ('a' - 'A')) : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + ('a' - 'A')) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace zelm::text
