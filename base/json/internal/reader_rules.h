// base/json/internal/reader_rules.h: what the strict reader (parse.cpp)
// and the selective reader (select.cpp) share, so that both accept exactly
// the same texts and word their faults alike: the fault texts, the byte
// classes, the plain-run scan, and the line and column of a position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/internal/string_scan.h"

namespace zelm::json::internal {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kDuplicateFieldPrefix = "duplicate field `";

// Objects with more members than this get a hash index for the duplicate
// check, so a hostile object with many keys costs linear time.
inline constexpr std::size_t kLinearDuplicateLimit = 24;

// Positions are kept in 32 bits; texts beyond that keep no positions.
inline std::uint32_t clamp_position(std::size_t p) {
  return p <= UINT32_MAX ? static_cast<std::uint32_t>(p) : 0;
}

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cut of a number by the JSON grammar.
struct NumberSpan {
  const char* int_begin = nullptr;  // the integer part's digits
  const char* int_end = nullptr;
  bool is_float = false;  // a fraction or an exponent follows
};

// Scans one number from `p` (at a '-' or a digit) up to `end`. Answers the
// fault text, empty when the number is well formed; `p` ends past the
// number, or at the byte the fault names.
inline std::string_view scan_number_grammar(const char*& p, const char* end, NumberSpan& span) {
  if (*p == '-') {
    ++p;
    if (p == end) return kEofValue;
  }
  span.int_begin = p;
  if (*p == '0') {
    ++p;
    if (p != end && *p >= '0' && *p <= '9') return kInvalidNumber;
  } else if (*p >= '1' && *p <= '9') {
    while (p != end && *p >= '0' && *p <= '9') ++p;
  } else {
    return kInvalidNumber;
  }
  span.int_end = p;
  span.is_float = false;
  if (p != end && *p == '.') {
    span.is_float = true;
    ++p;
    if (p == end) return kEofValue;
    if (*p < '0' || *p > '9') return kInvalidNumber;
    while (p != end && *p >= '0' && *p <= '9') ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    span.is_float = true;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end) return kEofValue;
    if (*p < '0' || *p > '9') return kInvalidNumber;
    while (p != end && *p >= '0' && *p <= '9') ++p;
  }
  return {};
}

// Whether a well-formed number that ends at `end` and is out of a double's
// range is too large (rather than too small): its decimal magnitude is
// positive.
inline bool number_overflows(const NumberSpan& span, const char* end) {
  long long magnitude = 0;
  const char* q = span.int_end;
  if (!(span.int_end - span.int_begin == 1 && *span.int_begin == '0')) {
    magnitude = span.int_end - span.int_begin;
  } else if (q != end && *q == '.') {
    ++q;
    while (q != end && *q == '0') {
      --magnitude;
      ++q;
    }
  }
  while (q != end && *q != 'e' && *q != 'E') ++q;
  if (q != end) {
    ++q;
    bool neg = false;
    if (*q == '+' || *q == '-') neg = *q++ == '-';
    long long exp = 0;
    for (; q != end; ++q) {
      if (exp < 1'000'000'000) exp = exp * 10 + (*q - '0');
    }
    magnitude += neg ? -exp : exp;
  }
  return magnitude > 0;
}

// Four hex digits at `p` (after "\u"). Answers the fault text, empty when
// they are read into `value`; `p` ends past them, at the bad digit, or at
// `end` when fewer than four bytes are left.
inline std::string_view read_hex4(const char*& p, const char* end, std::uint32_t& value) {
  if (end - p < 4) {
    p = end;
    return kEofString;
  }
  value = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(*p);
    if (h < 0) return kInvalidEscape;
    value = (value << 4) | static_cast<std::uint32_t>(h);
    ++p;
  }
  return {};
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes a string scan may pass over without a closer look: anything but a
// quote, a backslash or a control character. Bytes >= 0x80 are passed over
// too; the scan notes them, and the string is checked as UTF-8 at its end.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
inline constexpr PlainTable kPlain;

// The first byte in [p, end) that is not plain (see kPlain), or end. Points
// `high` at the first byte >= 0x80 passed over, unless it is already set.
inline const char* skip_plain(const char* p, const char* end, const char*& high) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    auto [mask, highs] = scan16(p);
    if (mask != 0) {
      unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
      highs &= (1u << at) - 1;
      if (highs != 0 && high == nullptr) high = p + __builtin_ctz(highs);
      return p + at;
    }
    if (highs != 0 && high == nullptr) high = p + __builtin_ctz(highs);
    p += 16;
  }
#endif
  for (; p != end && kPlain.plain[static_cast<unsigned char>(*p)]; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80 && high == nullptr) high = p;
  }
  return p;
}

// Line (1-based) and column of byte position `pos` in `text`.
inline std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t pos) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, pos - line_start};
}

}  // namespace zelm::json::internal
