// hub/store/keystore.h: the API-key store interface, `KeystoreBackend`.
//
// The hub keeps no API-key secret. A key is known by its key digest, the
// BLAKE3 hash of the secret's bytes; its text form (64 lowercase hex
// characters) is also the key id that listings show and revoke_by_id takes.
// Each key row maps one digest to one principal name; a principal may hold
// any number of keys.
//
// Two implementations stand behind one shared handle, chosen once at
// start-up (and per run by the `keys` command):
//   - the embedded keystore (embedded_keystore.h): an LMDB file with the
//     table `keys`, and short-lived key files beside it;
//   - the PostgreSQL keystore (pg_keystore.h): the table `keystore`, shared
//     by every replica.
//
// No operation checks principal names: callers do (keys_command.cpp).
// Short-lived keys appear only in the embedded keystore's lookup.
//
// Threads: every method is safe from any thread, concurrently, and blocks
// for one transaction or statement. Errors: a StoreError naming the failed
// step over its cause; refusals of input carry no cause.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/store/store_error.h"

namespace zelm::store {

inline constexpr std::string_view kBadKeyId = "key id must be 64 lowercase hex chars";
inline constexpr std::string_view kSecretEmpty = "the secret is empty";
inline constexpr std::string_view kSecretNotPrintable =
    "the secret must be printable ASCII (0x21-0x7E): no whitespace, control or non-ASCII characters";
inline constexpr std::string_view kSecretOfOtherPrincipal =
    "this secret is already a key of another principal";
inline constexpr std::string_view kSecretStdinLocalOnly =
    "--secret-stdin is supported on the local (redb) keystore only";
inline constexpr std::string_view kOneSecretLine = "stdin must carry exactly one line (the secret)";
// A caller-chosen secret must have at least this many bytes.
inline constexpr std::size_t kMinSecretBytes = 32;

using KeyDigest = std::array<std::uint8_t, 32>;

// One key row as listings show it.
struct KeyListing {
  std::string key_id;     // 64 lowercase hex characters for a 32-byte digest
  std::string principal;
  friend bool operator==(const KeyListing&, const KeyListing&) = default;
};

class KeystoreBackend {
 public:
  virtual ~KeystoreBackend() = default;

  [[nodiscard]] virtual std::string debug_string() const = 0;

  // The principal of the key whose secret this is, or none.
  [[nodiscard]] virtual StoreResult<std::optional<std::string>> lookup(std::string_view secret) = 0;
  // The lookup's answer when it can be had without waiting on a disk or a
  // network (the embedded keystore's memory-mapped table holding the key);
  // none when only lookup() can tell, so a caller on an io thread runs that
  // on the blocking pool instead. By default none.
  [[nodiscard]] virtual std::optional<StoreResult<std::optional<std::string>>> lookup_without_waiting(
      std::string_view secret);
  // Mints a fresh secret (32 random bytes as 64 hex characters), stores its
  // digest under `principal`, and answers the secret. Shown once; kept
  // nowhere.
  [[nodiscard]] virtual StoreResult<std::string> insert(std::string_view principal) = 0;
  // Removes the key row of `secret`; true when one was removed.
  [[nodiscard]] virtual StoreResult<bool> revoke(std::string_view secret) = 0;
  // Removes the row with this key id; answers its principal, or none.
  // InvalidArgument kBadKeyId unless the id is 64 lowercase hex characters.
  [[nodiscard]] virtual StoreResult<std::optional<std::string>> revoke_by_id(std::string_view key_id) = 0;
  // Every row as (key id, principal), ascending by key id.
  [[nodiscard]] virtual StoreResult<std::vector<KeyListing>> list_keys() = 0;
  // Number of key rows.
  [[nodiscard]] virtual StoreResult<std::uint64_t> count() = 0;
  // Every row's principal, duplicates included.
  [[nodiscard]] virtual StoreResult<std::vector<std::string>> list_principals() = 0;
  // Installs `secret` for `principal` unless its digest is present (under
  // whatever principal): true when added, false when already there.
  [[nodiscard]] virtual StoreResult<bool> ensure(std::string_view principal, std::string_view secret) = 0;
  // Binds an operator-chosen secret to `principal`; with `replace`, drops
  // the principal's other keys in the same transaction. By default refused
  // (Unsupported, kSecretStdinLocalOnly); only the embedded keystore has it.
  [[nodiscard]] virtual StoreResult<void> register_secret(std::string_view principal,
                                                          std::string_view secret, bool replace);
};

// BLAKE3 of the secret's bytes.
[[nodiscard]] KeyDigest key_digest_bytes(std::string_view secret);
// The key digest as 64 lowercase hex characters: the key id.
[[nodiscard]] std::string key_digest(std::string_view secret);
// The 32 bytes of a key id. InvalidArgument kBadKeyId unless it is exactly
// 64 characters of 0-9a-f (upper case refused).
[[nodiscard]] StoreResult<KeyDigest> parse_key_id(std::string_view key_id);
// A fresh secret: 32 bytes from the system's secure random source as 64
// lowercase hex characters.
[[nodiscard]] std::string mint_secret();
// The secret in the text given on standard input for `keys create
// --secret-stdin`: exactly one final line end ("\n", "\r\n" or "\r") is
// removed; any other CR or LF is refused (kOneSecretLine); then the
// chosen-secret rules apply. The answer views `text`.
[[nodiscard]] StoreResult<std::string_view> read_secret_stdin(std::string_view text);

// The rules for a caller-chosen secret: non-empty, at least 32 bytes, every
// byte in 0x21..0x7E. InvalidArgument with the matching text otherwise.
[[nodiscard]] StoreResult<void> check_chosen_secret(std::string_view secret);

}  // namespace zelm::store
