// hub/guards/policy_files.h: signed policy files, the public-key text, and
// the start-up load of the policy.
//
// Formats (shared with the signing commands and the plug-in loader):
//   - public key text: the 32-byte Ed25519 public key as 64 hexadecimal
//     digits, either case, white space around it ignored;
//   - detached signature: the file's path with ".sig" appended, holding
//     exactly the 64 raw bytes of a pure Ed25519 signature over every byte
//     of the signed file, nothing around them;
//   - signing seed: exactly 32 raw bytes, mode 0600.
// Verification is strict: a non-canonical S, a non-canonical or small-order
// R or key is refused.
//
// Threads: pure functions and blocking file reads; call them from the
// start-up task, a command, or the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/error.h"
#include "hub/config/config.h"
#include "hub/guards/policy_doc.h"
#include "hub/guards/policy_state.h"

namespace zelm::guards {

// A policy file or bundle larger than this is refused as it is read.
inline constexpr std::uint64_t kMaxPolicyBytes = 16u << 20;

inline constexpr std::string_view kSignatureSuffix = ".sig";
inline constexpr std::string_view kNotUtf8 = "policy bundle not UTF-8";

// The public key that `text` spells. Errors: "decode pubkey hex" (an odd
// number of digits or a character that is not one), "pubkey must be 32
// bytes (64 hex chars)", "parse Ed25519 verifying key" (32 bytes that are not
// an acceptable curve point).
[[nodiscard]] Result<crypto::Ed25519PublicKey> parse_pubkey_hex(std::string_view text);

// "signature must be 64 bytes".
[[nodiscard]] std::string signature_length_text();

// Checks `signature` (which must hold 64 bytes, else "signature must be 64
// bytes") over `message` under `key`. Error otherwise: the verifier's reason.
[[nodiscard]] Result<void> verify_detached(const crypto::Ed25519PublicKey& key, std::string_view message,
                                           std::string_view signature);

// Reads the policy file at `path`, checks its detached signature under
// `key` and parses it. Errors, in the order checked: "read <path>" (cause:
// the OS error), "read sig <path>.sig", "signature must be 64 bytes",
// "signature verify failed for <path>", "policy bundle not UTF-8", "parse
// <path>" (cause: the reader's error).
[[nodiscard]] Result<PolicyDoc> read_signed_file(const std::string& path, const crypto::Ed25519PublicKey& key);

// Reads an unsigned policy file. Errors: "read <path>" (also for bytes that
// are not UTF-8), "parse <path>".
[[nodiscard]] Result<PolicyDoc> load_local_file(const std::string& path);

// Whether the metadata of `path` can be read (a missing local file, or one
// behind an inaccessible directory, counts as no local file).
[[nodiscard]] bool path_metadata_readable(const std::string& path);

// What the start-up keeps of the policy stage.
struct LoadedPolicy {
  std::shared_ptr<PolicyState> state;
  std::optional<crypto::Ed25519PublicKey> key;  // signed mode exactly when set
};

// The start-up load: parses `signing_key_pubkey` when set (error "parse
// policy.signing_key_pubkey" around the key error), reads the global file
// and the local file when it exists (signed when a key is set), merges and
// compiles. Errors inside "load policy": "load signed global policy", "load
// global policy", "load signed local policy", "load local policy", each
// around the file error, or the compile error itself.
[[nodiscard]] Result<LoadedPolicy> load_startup_policy(const config::PolicyCfg& cfg);

}  // namespace zelm::guards
