// base/crypto/hex.h: strict hexadecimal encoding.
//
// Encoding always produces lowercase digits. Decoding accepts upper- and
// lowercase digits but nothing else: no prefix, no whitespace, and an even
// number of digits. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto_error.h"

namespace zelm::crypto {

// Two lowercase hex digits per byte.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

// The bytes `text` encodes. Errors (code InvalidHex): "hex text has odd
// length" or "hex text has a non-hex character at offset N".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> hex_decode(
    std::string_view text);

}  // namespace zelm::crypto
