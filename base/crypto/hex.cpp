/*
 * Converts bytes to hex text and back with a digit table and a per-character lookup, reporting
 * malformed text as an error value instead of a partial result.
 */
#include "base/crypto/hex.h"

#include <fmt/format.h>

namespace zelm::crypto {
namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr char kOddLength[] = "hex text has odd length";

// Returns 0 to 15, or -1 for a non-digit, which the decoder must test before shifting.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(CryptoError{CryptoErrorCode::InvalidHex, kOddLength});
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = digit_value(text[i]);
    if (v < 0) {
      return std::unexpected(CryptoError{
          CryptoErrorCode::InvalidHex, fmt::format("hex text has a non-hex character at offset {}", i)});
    }
    // An even offset sets the high half and the next one fills the low half: "a7" stores 0xa0,
    // then 0xa0 | 7 = 0xa7.
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
  }
  return out;
}

}  // namespace zelm::crypto
