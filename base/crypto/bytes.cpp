/*
 * Compares bytes through OpenSSL's constant-time compare and wipes secrets through its cleanse
 * call.
 */
#include "base/crypto/bytes.h"

#include <openssl/crypto.h>

namespace zelm::crypto {

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(bytes_of(a), bytes_of(b));
}

void secure_wipe(std::string& secret) {
  // Covers the capacity, not just the size, because a longer earlier value may have left bytes
  // past the end.
  if (secret.capacity() > 0) OPENSSL_cleanse(secret.data(), secret.capacity());
  secret.clear();
}

void secure_wipe(std::span<std::uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace zelm::crypto
