/*
 * Decodes, checks, encodes and quotes UTF-8, and formats numbers and system errors for messages.
 * decode_utf8 is the core: validation and quoting both walk a string by adding the length of each
 * step, which is at least 1 even for bad input, so the walks end. Quoting turns ill-formed bytes
 * into ASCII escapes, so its result is well-formed UTF-8 whatever the input.
 */
#include "sandbox/launcher/text.h"

#include <cstring>

namespace zelm::sbx {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Characters written as \u{...} in the quoted form: the C0 and C1 controls,
// DEL, and the invisible format characters that can make a message lie about
// its own content (bidirectional overrides, zero-width marks, line and
// paragraph separators, the byte-order mark).
bool is_not_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x2069) return true;
  if (c == 0xFEFF) return true;
  return false;
}

// Collects digits from the lowest up and then emits them in reverse. Value 0x0A with two digits
// stores "A", "0" and appends "0A"; zero still gives one digit. The buffer holds the eight digits
// of a 32-bit value, so min_digits must not exceed 8.
void append_hex(std::string& out, std::uint32_t value, bool upper, int min_digits) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buffer[8];
  int count = 0;
  do {
    buffer[count++] = digits[value & 0xFU];
    value >>= 4;
  } while (value != 0 || count < min_digits);
  while (count > 0) out.push_back(buffer[--count]);
}

}  // namespace

Utf8Step decode_utf8(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {true, lead, 1};
  std::size_t need = 0;
  char32_t value = 0;
  // Bounds for the second byte exclude overlong forms, surrogates and values
  // above U+10FFFF, so every later byte only needs to be a continuation.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0FU;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07U;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF can start no sequence, so each is a bad step
    // of its own.
    return {false, 0, 1};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (at + length >= bytes.size()) return {false, 0, length};
    const auto next = static_cast<unsigned char>(bytes[at + length]);
    const bool in_range = i == 0 ? (next >= low && next <= high) : is_continuation(next);
    // The offending byte is left for the next step. In E2 82 41 the first two bytes form one bad
    // step, and 41 is then decoded as "A".
    if (!in_range) return {false, 0, length};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3FU);
    ++length;
  }
  return {true, value, length};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8(bytes, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

// Does not check its input: the caller must pass a code point up to U+10FFFF that is no surrogate.
// U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8(bytes, at);
    if (!step.valid) {
      for (std::size_t i = 0; i < step.length; ++i) {
        out += "\\x";
        // The cast keeps a byte such as FF from being sign-extended to eight hex digits where char
        // is signed.
        append_hex(out, static_cast<unsigned char>(bytes[at + i]), true, 2);
      }
    } else {
      switch (step.code_point) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        default:
          if (is_not_printable(step.code_point)) {
            out += "\\u{";
            append_hex(out, step.code_point, false, 1);
            out += "}";
          } else {
            out.append(bytes.substr(at, step.length));
          }
      }
    }
    at += step.length;
  }
  out += "\"";
  return out;
}

// The text is copied into the result before the local buffer goes away.
std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace zelm::sbx
