// Text helpers shared by the sandbox programs quor-sbx and quor-canary.
//
// These programs link nothing but the C++ standard library and libc, so they
// carry their own small UTF-8 decoder, the quoted form used in refusal
// messages, and the operating-system error text. All functions are pure
// (apart from os_error_text reading the C library's message table) and may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelm::sbx {

// One step of UTF-8 decoding. `length` is always at least 1. When `valid` is
// false, `length` bytes form one maximal ill-formed subpart (the bytes that a
// lossy decoder replaces by a single U+FFFD).
struct Utf8Step {
  bool valid = false;
  char32_t code_point = 0;
  std::size_t length = 1;
};

// Decodes the sequence starting at `at`. REQUIRES: at < bytes.size().
[[nodiscard]] Utf8Step decode_utf8(std::string_view bytes, std::size_t at);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of `code_point` to `out`.
void append_utf8(std::string& out, char32_t code_point);

// The value between double quotes, with `"` and `\` escaped, tab, CR, LF and
// NUL as \t \r \n \0, other non-printable characters as \u{hex}, and every
// byte outside well-formed UTF-8 as \xHH (upper-case hex).
[[nodiscard]] std::string quoted(std::string_view bytes);

// "<C library description> (os error <n>)".
[[nodiscard]] std::string os_error_text(int error_number);

// Decimal text of an unsigned number.
[[nodiscard]] std::string decimal(std::uint64_t value);

}  // namespace zelm::sbx
