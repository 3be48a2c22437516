// hub/auth/local_auth.h: the local administrator's credentials, session
// tokens and attempt limiter.
//
// The credential record `Creds` lives in "admin-auth.json" in the data
// directory (FORMAT.md beside this file gives its bytes and those of the
// session token). A `LocalAuth` handle exists only when local sign-in is
// enabled and the file loaded; it holds the file's path, the current record
// as an immutable snapshot that a password change replaces whole, and the
// attempt table of the sign-in routes.
//
// Session tokens are self-contained: "zsess." kind "." expiry "." nonce "."
// HMAC-SHA-256(kind.expiry.nonce) under the record's session secret. The
// hub stores none; a token dies at its expiry or when the secret changes.
//
// Time: every operation takes `now`, whole seconds since the Unix epoch (0
// before it), from its caller.
//
// Threads: verify_session, mint_session and snapshot reads take no lock and
// may run anywhere at once. The attempt table has its own mutex, held for
// one check only. load_credentials and persist_credentials block (files).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "net/runtime/async_semaphore.h"
#include "net/runtime/swappable.h"

namespace zelm::auth {

inline constexpr std::string_view kCredentialFile = "admin-auth.json";
inline constexpr std::string_view kSessionPrefix = "zsess.";
inline constexpr std::string_view kInitialUsername = "admin";
// A hash no password matches, stored when hashing the initial password fails.
inline constexpr std::string_view kInvalidHash = "invalid";

inline constexpr std::uint64_t kFullSessionSeconds = 43'200;
inline constexpr std::uint64_t kChangeSessionSeconds = 600;

// Attempt limiter: 10 attempts per fixed 60-second window per client key;
// the table holds at most 4096 clients.
inline constexpr std::uint32_t kMaxAttemptsPerWindow = 10;
inline constexpr std::uint64_t kAttemptWindowSeconds = 60;
inline constexpr std::size_t kMaxAttemptClients = 4096;

enum class SessionKind {
  Full,    // the local administrator's session (12 hours)
  Change,  // only completes a pending password change (10 minutes)
};

[[nodiscard]] std::string_view session_kind_text(SessionKind kind);  // "full" / "change"
[[nodiscard]] std::uint64_t session_lifetime(SessionKind kind);

struct Creds {
  std::string username;
  std::string password_hash;  // Argon2id PHC string; anything else matches nothing
  bool must_change = false;
  std::string session_secret_hex;  // 64 lowercase hex characters when the hub wrote it
  friend bool operator==(const Creds&, const Creds&) = default;
};

// The file's text: pretty JSON, two-space indent, fields in the order
// above, no final newline.
[[nodiscard]] std::string encode_creds(const Creds& creds);
// Reads the file's text: exactly the four fields with their types (unknown
// keys ignored, duplicates refused), white space around the object allowed.
// Error: the JSON reader's text.
[[nodiscard]] std::expected<Creds, std::string> decode_creds(std::string_view text);

// 32 fresh random bytes as 64 lowercase hex characters. Error: the random
// source's text.
[[nodiscard]] std::expected<std::string, std::string> fresh_session_secret();

class LocalAuth {
 public:
  LocalAuth(std::string path, Creds creds)
      : path_(std::move(path)), creds_(std::make_shared<const Creds>(std::move(creds))) {}

  [[nodiscard]] const std::string& path() const { return path_; }
  // The current record; callers keep the snapshot for the rest of their work.
  [[nodiscard]] std::shared_ptr<const Creds> current() const { return creds_.load(); }
  // Installs `next` whole; readers see the old or the new record.
  void replace(Creds next) { creds_.store(std::move(next)); }

  // True when this attempt of `client` at `now` is refused (see the .cpp
  // for the window rules). Counts refused attempts too.
  [[nodiscard]] bool attempt_limited(std::string_view client, std::uint64_t now);
  [[nodiscard]] std::size_t attempt_clients() const;

  // Serialises password changes from their second token check to the swap,
  // so the file and the snapshot always hold the same record. Awaitable:
  // the holder waits on the hash and the file write.
  runtime::AsyncSemaphore& change_lock() { return change_lock_; }

 private:
  struct Window {
    std::uint64_t start = 0;
    std::uint32_t count = 0;
  };
  const std::string path_;
  runtime::Swappable<Creds> creds_;
  mutable std::mutex attempts_mutex_;
  std::unordered_map<std::string, Window> attempts_;  // GUARDED_BY(attempts_mutex_)
  runtime::AsyncSemaphore change_lock_{1};
};

// Loads the credential file at `path` at start-up, creating the initial
// record (user "admin", a random password printed once to standard error,
// must_change) when the file does not exist. Every other failure is logged
// (target zelm_hub::local_auth) and answers null: local sign-in disabled.
// Blocks (files, one Argon2id hash on first start).
[[nodiscard]] std::shared_ptr<LocalAuth> load_credentials(const std::string& path);

// Writes `creds` to `path` atomically with mode 0600 (a sibling temporary,
// synced, renamed, directory synced); a leftover "<name>.tmp" is removed
// first. Error: the step's text with the OS cause.
[[nodiscard]] Result<void> persist_credentials(const std::string& path, const Creds& creds);

// "zsess.<kind>.<expiry>.<nonce>.<mac>" with a fresh 8-byte nonce. Error:
// the random source failed.
[[nodiscard]] std::expected<std::string, std::string> mint_session(std::span<const std::uint8_t> key,
                                                                   SessionKind kind, std::uint64_t expiry);

// The kind of a token that is well formed, unexpired at `now` and signed
// with the current record's secret; otherwise none, without saying why.
// The MAC comparison takes the same time wherever the bytes differ.
[[nodiscard]] std::optional<SessionKind> verify_session(const LocalAuth& auth, std::string_view token,
                                                        std::uint64_t now);

// The wall clock in whole seconds since the epoch, 0 before it.
[[nodiscard]] std::uint64_t unix_now();

}  // namespace zelm::auth
