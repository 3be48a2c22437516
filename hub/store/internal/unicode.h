// hub/store/internal/unicode.h: the few Unicode character classes the key
// commands need (white space and control characters by code point).
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelm::store::internal {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_unicode_space(char32_t c);
// U+0000..U+001F and U+007F..U+009F.
[[nodiscard]] bool is_control(char32_t c);

// Calls `f(code_point)` for every code point of valid UTF-8 `text`; answers
// false (having stopped early) when `text` is not valid UTF-8 or `f`
// answered false.
template <class F>
bool for_each_code_point(std::string_view text, F&& f);

// `text` without Unicode white space at either end. REQUIRES: valid UTF-8.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// The code point starting at `text[i]` and its length in bytes, or none
// when the bytes there are not a valid UTF-8 sequence.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
[[nodiscard]] std::optional<Decoded> decode_at(std::string_view text, std::size_t i);

template <class F>
bool for_each_code_point(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = decode_at(text, i);
    if (!decoded || !f(decoded->code_point)) return false;
    i += decoded->length;
  }
  return true;
}

}  // namespace zelm::store::internal
