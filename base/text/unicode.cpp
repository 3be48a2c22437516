#include "base/text/unicode.h"

namespace zelm::text {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_unicode_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return DecodedChar{lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return DecodedChar{cp, length};
}

namespace {

// Length of the white-space character that ends `text`, or 0.
std::size_t trailing_space_length(std::string_view text) {
  // White space is at most three bytes long in UTF-8.
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    auto decoded = decode_utf8_at(text, text.size() - n);
    if (decoded && decoded->length == n) return is_unicode_space(decoded->code_point) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto decoded = decode_utf8_at(text, 0);
    if (!decoded || !is_unicode_space(decoded->code_point)) break;
    text.remove_prefix(decoded->length);
  }
  while (std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

}  // namespace zelm::text
