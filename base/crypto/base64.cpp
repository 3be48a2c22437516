/*
 * Converts bytes to and from Base64 text in the standard padded form and the URL-safe unpadded
 * form. One encoder serves both, given an alphabet and a padding switch. The decoders are
 * separate: the standard one works on groups of four characters because padding fixes the length,
 * while the URL-safe one runs a bit accumulator that can end partway through a group. Both look
 * characters up in reverse tables built at compile time and return an error text at the first
 * fault.
 */
#include "base/crypto/base64.h"

#include <array>

namespace zelm::crypto {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit digit, or -1 when it is not in the alphabet. The index goes
// through unsigned char because a plain char above 0x7F may be negative.
constexpr std::array<std::int8_t, 256> make_reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kStandardReverse = make_reverse(kStandard);
constexpr auto kUrlSafeReverse = make_reverse(kUrlSafe);

std::span<const std::uint8_t> bytes_view(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The groups of `bytes` in `alphabet`; the last partial group padded with
// "=" when `pad`.
std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Exact for the padded form, where 4 bytes give 8 characters, and an upper bound for the
  // unpadded one.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four digits: "foo" is 0x666F6F, giving 25, 38, 61, 47, or
    // "Zm9v".
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t left = bytes.size() - i;
  // One byte fills two characters, the second ending in four zero bits: "f" gives 25 and 32, or
  // "Zg".
  if (left == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (left == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64_encode(std::string_view bytes) { return encode(bytes_view(bytes), kStandard, true); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes_view(bytes), kUrlSafe, false); }

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("invalid base64 length"));
  std::size_t pad = 0;
  // Only the last two characters are counted here; any further "=" is met as data in the loop and
  // refused there.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    bool last = i + 4 == text.size();
    std::size_t data_chars = last ? 4 - pad : 4;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (j >= data_chars) {
        if (c != '=') return std::unexpected(std::string("invalid base64 padding"));
        // Padding still shifts in six zero bits, so the bytes sit at the same places in `v` for
        // every group.
        v <<= 6;
        continue;
      }
      std::int8_t d = kStandardReverse[static_cast<unsigned char>(c)];
      if (d < 0) {
        if (c == '=') return std::unexpected(std::string("invalid base64 padding"));
        return std::unexpected("invalid base64 character at offset " + std::to_string(i + j));
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // With one pad, the low byte is six padding zeros plus two unused bits of the third character.
    // "Zm9=" leaves 0x40 there and is refused.
    if (last && pad == 1 && (v & 0xFF) != 0) return std::unexpected(std::string("invalid base64 trailing bits"));
    // With two pads, the unused part is four bits of the second character: "Zh==" leaves 0x1000.
    if (last && pad == 2 && (v & 0xFFFF) != 0) return std::unexpected(std::string("invalid base64 trailing bits"));
    out += static_cast<char>(v >> 16);
    if (!last || pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (!last || pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  // One leftover character holds six bits, too few for a byte; two or three leftover characters
  // give one or two bytes.
  if (text.size() % 4 == 1) return std::unexpected(std::string("invalid base64url length"));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::int8_t v = kUrlSafeReverse[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected("invalid base64url character at offset " + std::to_string(i));
    // Older bits may fall off the top of `acc`, which is harmless: at most 12 pending bits matter,
    // and fewer than 8 remain after a byte is taken.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be the encoder's zero fill.
  if ((acc & ((1u << bits) - 1)) != 0) return std::unexpected(std::string("invalid base64url trailing bits"));
  return out;
}

}  // namespace zelm::crypto
