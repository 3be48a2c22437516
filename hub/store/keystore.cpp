/*
 * Supplies the parts of a key store that need no storage: hashing secrets, parsing key ids,
 * minting and vetting secrets, and two defaults that a backend inherits unless it overrides them.
 * Text from standard input is trimmed by read_secret_stdin and then passes check_chosen_secret,
 * while a secret from mint_secret does not go through that check. The functions share no mutable
 * state, so no order of calls is needed.
 */
#include "hub/store/keystore.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto/blake3.h"
#include "base/crypto/hex.h"

namespace zelm::store {

std::optional<StoreResult<std::optional<std::string>>> KeystoreBackend::lookup_without_waiting(std::string_view) {
  return std::nullopt;
}

StoreResult<void> KeystoreBackend::register_secret(std::string_view, std::string_view, bool) {
  return std::unexpected(StoreError(StoreErrorCode::Unsupported, std::string(kSecretStdinLocalOnly)));
}

KeyDigest key_digest_bytes(std::string_view secret) { return crypto::blake3(secret); }

std::string key_digest(std::string_view secret) { return crypto::blake3_hex(secret); }

StoreResult<KeyDigest> parse_key_id(std::string_view key_id) {
  auto refuse = [] { return std::unexpected(StoreError(StoreErrorCode::InvalidArgument, std::string(kBadKeyId))); };
  if (key_id.size() != 64) return refuse();
  for (char c : key_id) {
    // Only the lowercase spelling passes, so each digest has exactly one accepted key id.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return refuse();
  }
  auto bytes = crypto::hex_decode(key_id);
  if (!bytes || bytes->size() != 32) return refuse();
  KeyDigest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

std::string mint_secret() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so each pass goes on at `filled`: after 20 of
  // 32 bytes the next call asks for 12 at offset 20. An interrupted call adds nothing and is tried
  // again.
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a secure random source no key can be minted safely.
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string hex = crypto::hex_encode(bytes);
  bytes.fill(0);
  return hex;
}

StoreResult<void> check_chosen_secret(std::string_view secret) {
  auto refuse = [](std::string text) {
    return std::unexpected(StoreError(StoreErrorCode::InvalidArgument, std::move(text)));
  };
  if (secret.empty()) return refuse(std::string(kSecretEmpty));
  if (secret.size() < kMinSecretBytes) {
    return refuse(fmt::format("the secret is {} bytes; at least {} are required", secret.size(),
                              kMinSecretBytes));
  }
  for (unsigned char c : secret) {
    if (c < 0x21 || c > 0x7E) return refuse(std::string(kSecretNotPrintable));
  }
  return {};
}

StoreResult<std::string_view> read_secret_stdin(std::string_view text) {
  // The two-byte line end is tested first; in the other order "abc\r\n" would lose only the "\n",
  // and the "\r" left behind would be refused below.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n') || text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(StoreError(StoreErrorCode::InvalidArgument, std::string(kOneSecretLine)));
  }
  if (auto ok = check_chosen_secret(text); !ok) return std::unexpected(ok.error());
  return text;
}

}  // namespace zelm::store
