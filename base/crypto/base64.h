// base/crypto/base64.h: Base64 in the two alphabets of RFC 4648.
//
//   base64_*     the standard alphabet with "=" padding (section 4);
//   base64url_*  the URL-safe alphabet without padding (section 5), the
//                form of JSON Web Token parts and JSON Web Key members.
//
// Decoding accepts only the canonical text of its form: its alphabet, no
// white space, zero bits in the last character's unused bits, and for the
// standard form a length that is a multiple of four with padding exactly
// where the length needs it; for the URL-safe form no padding, and a length
// no encoder produces (one character left over) is refused. Pure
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

// `bytes` in the URL-safe alphabet, without padding.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64url_encode(std::string_view bytes);

// The bytes `text` encodes. Errors: "invalid base64url character at offset
// N", "invalid base64url length" or "invalid base64url trailing bits".
[[nodiscard]] std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace zelm::crypto
