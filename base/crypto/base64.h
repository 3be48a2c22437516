// base/crypto/base64.h: the standard Base64 alphabet with "=" padding
// (RFC 4648 section 4).
//
// Decoding accepts only the canonical text: the standard alphabet, a length
// that is a multiple of four, padding exactly where the length needs it, and
// zero bits in the last character's unused bits. No white space. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zelm::crypto {

// `bytes` in the standard alphabet, padded.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The bytes `text` encodes. Errors: "invalid base64 character at offset N",
// "invalid base64 length", "invalid base64 padding" or "invalid base64
// trailing bits".
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace zelm::crypto
