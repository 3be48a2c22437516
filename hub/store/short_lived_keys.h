// hub/store/short_lived_keys.h: API keys that lapse after at most an hour.
//
// They live as files beside the embedded keystore, so the `keys` command
// can mint them while a hub holds the keystore file. The directory is the
// keystore path with ".ephemeral" appended (text, not a path component),
// mode 0700. One file per key, named by the key digest of its secret (64
// lowercase hex characters), mode 0600, holding exactly two lines: the
// principal and the expiry in seconds since the Unix epoch (FORMAT.md,
// "Short-lived key files"). The secret itself is never stored.
//
// A mint fills a temporary file whose name starts with ".tmp-" (created
// with O_EXCL|O_NOFOLLOW, mode 0600), syncs it and links it into place
// under its final name, which must not exist yet. Sweeps and lookups never
// read a half-written key, and a sweep leaves temporary files alone until
// they are an hour old (a mint that died).
//
// Only the embedded keystore's lookup consults these files; the PostgreSQL
// keystore never does.
//
// Threads: safe from any thread; every function blocks on the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/clock.h"
#include "hub/store/store_error.h"

namespace zelm::store {

inline constexpr std::uint64_t kMaxShortLivedTtl = 3600;
// Lookups refuse expiries further ahead than the longest TTL plus this.
inline constexpr std::uint64_t kShortLivedClockSlack = 60;
inline constexpr std::string_view kShortLivedSuffix = ".ephemeral";
inline constexpr std::string_view kBadShortLivedPrincipal =
    "the principal must be non-empty, with no whitespace";

struct KeyRecord {
  std::string principal;
  std::uint64_t expiry = 0;
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// The short-lived key directory of a keystore path.
[[nodiscard]] std::string short_lived_dir(std::string_view keystore_path);

// True when `principal` is non-empty with no Unicode white space and no
// control character (and is valid UTF-8).
[[nodiscard]] bool is_short_lived_principal(std::string_view principal);

// Error "--ttl must be 1..=3600 seconds" unless 1 <= ttl_seconds <= 3600.
[[nodiscard]] StoreResult<void> check_short_lived_ttl(std::uint64_t ttl_seconds);

// Mints a key for `principal` living `ttl_seconds` from now and answers its
// secret. Sweeps expired and unreadable files of the directory first.
// Errors, in step order: "--ttl must be 1..=3600 seconds",
// kBadShortLivedPrincipal (InvalidArgument); "mkdir {dir}", "chmod 700
// {dir}", "{dir} is owned by another user" (Io); "create {file}", "write
// short-lived key" (Io).
[[nodiscard]] StoreResult<std::string> write_short_lived_key(const std::string& keystore_path,
                                                             std::string_view principal,
                                                             std::uint64_t ttl_seconds,
                                                             const time::Clock& clock);

// The principal of a live short-lived key with this secret, or none. Never
// fails: a missing, foreign-owned, group- or world-accessible, symlinked,
// unreadable, malformed, expired (deleted then) or too-far-ahead file all
// mean none.
[[nodiscard]] std::optional<std::string> find_short_lived_key(const std::string& dir,
                                                              std::string_view secret,
                                                              const time::Clock& clock);

// Deletes the key file of `secret`: true when removed, false when there
// was none. Errors: "remove {file}" (Io).
[[nodiscard]] StoreResult<bool> remove_short_lived_key(const std::string& keystore_path,
                                                       std::string_view secret);

// Parses a key file: exactly two lines ("\n" or "\r\n"), the first trimmed
// to a non-empty principal, the second trimmed to an unsigned decimal with
// an optional leading '+'. None for anything else.
[[nodiscard]] std::optional<KeyRecord> parse_key_record(std::string_view text);

}  // namespace zelm::store
