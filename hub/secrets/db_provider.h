// hub/secrets/db_provider.h: secrets as envelope-encrypted rows of the hub's
// own key-value store.
//
// Namespace "secrets" holds two kinds of rows (see FORMAT.md beside this
// file): a pointer under the bare name ({"current": version}) and one row
// per version under "<name>/<version>" with a fresh data key sealed under the
// master key and the value sealed under the data key, both with
// XChaCha20-Poly1305 and the associated data "<name>/<version>". Neither a
// value nor a data key is ever stored in the clear; the master key is never
// stored.
//
// Operations (SecretProvider): get (the reference's version, or the
// current one), put (a new version, made current; older versions stay),
// remove (the pointer and every version row in one store batch) and list
// (one entry per pointer, in name order; a pointer that does not parse is
// skipped with one WARN). purge and recover answer Unsupported. Puts and
// removes of one name are serialised within the process, so a removal never
// leaves a version row of a concurrent put behind without its pointer.
//
// Errors: NotFound with the reference text ("db://<name>", with
// "@<version>" when asked); Backend db with "kv: <store error chain>",
// "row: <reader error>", "row: version mismatch", "row: wrapped_key is not
// base64", "row: ciphertext is not base64", "row: data key length", "row:
// value is not UTF-8", "decrypt failed (wrong master key or damaged row)" or
// "encrypt failed".
//
// Threads: store work runs on the blocking pool given at construction; the
// provider is immutable and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto/random.h"
#include "base/time/clock.h"
#include "hub/secrets/provider.h"
#include "hub/store/kv_store.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::secrets {

inline constexpr std::string_view kMasterKeyVar = "ZELM_SECRETS_MASTER_KEY";
inline constexpr std::string_view kSecretsNamespace = "secrets";
inline constexpr std::string_view kDecryptFailed = "decrypt failed (wrong master key or damaged row)";

// 32 key bytes, overwritten with zeros when destroyed. Move-only.
class MasterKey {
 public:
  explicit MasterKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  ~MasterKey();
  MasterKey(MasterKey&& other) noexcept;
  MasterKey& operator=(MasterKey&&) = delete;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_;
};

// The variable's text: surrounding Unicode white space trimmed, canonical
// standard Base64 of exactly 32 bytes. Errors: "ZELM_SECRETS_MASTER_KEY is
// not valid base64", "ZELM_SECRETS_MASTER_KEY must decode to 32 bytes, got
// <n>". The decoded buffer is zeroed either way.
[[nodiscard]] std::expected<MasterKey, std::string> parse_master_key(std::string_view text);

// REQUIRES: the namespace "secrets" exists in `kv` (start-up ensures it).
// `pool`, `clock` and `random` must outlive the provider.
[[nodiscard]] std::shared_ptr<SecretProvider> make_db_provider(std::shared_ptr<store::KvStore> kv, MasterKey key,
                                                               runtime::BlockingPool& pool,
                                                               const time::Clock& clock = time::system_clock(),
                                                               crypto::Random& random = crypto::system_random());

namespace db {

// nonce (24) || ciphertext || tag (16). Error: Backend "encrypt failed".
[[nodiscard]] SecretResult<std::string> seal(const std::array<std::uint8_t, 32>& key, std::string_view aad,
                                             std::string_view plaintext, crypto::Random& random);
// Error: Backend kDecryptFailed (short blob, wrong key, other aad, damage).
[[nodiscard]] SecretResult<std::string> open_sealed(const std::array<std::uint8_t, 32>& key, std::string_view aad,
                                                    std::string_view blob);
// The version text: the millisecond count zero-padded to 13 digits, "-",
// and `suffix` as 4 lower-case hex digits.
[[nodiscard]] std::string version_text(std::int64_t wall_ms, std::uint16_t suffix);

}  // namespace db

}  // namespace zelm::secrets
