// base/text/unicode.h: the few Unicode character classes the hub needs, by
// code point, and trimming Unicode white space from UTF-8 text.
//
// Pure functions, safe from any thread. Bytes that do not form a valid
// UTF-8 sequence are never white space: trimming stops at them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelm::text {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_unicode_space(char32_t c);
// The Cc category: U+0000..U+001F and U+007F..U+009F.
[[nodiscard]] bool is_unicode_control(char32_t c);

// The code point that starts at `text[i]` and its length in bytes, or
// nullopt when the bytes there are not one valid UTF-8 sequence (overlong
// forms, surrogates and values above U+10FFFF included). REQUIRES: i <
// text.size().
struct DecodedChar {
  char32_t code_point;
  std::size_t length;
};
[[nodiscard]] std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t i);

// Calls `f(code_point)` for every code point of `text`; answers false
// (having stopped early) when `text` is not valid UTF-8 or `f` answered false.
template <class F>
bool for_each_code_point(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = decode_utf8_at(text, i);
    if (!decoded || !f(decoded->code_point)) return false;
    i += decoded->length;
  }
  return true;
}

// `text` without white space at either end; views the same bytes.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace zelm::text
