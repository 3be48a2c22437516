#include "hub/guards/policy_files.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/crypto/bytes.h"
#include "base/crypto/hex.h"
#include "base/fs/fs.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace zelm::guards {
namespace {

constexpr std::string_view kDecodePubkey = "decode pubkey hex";
constexpr std::string_view kPubkeyLength = "pubkey must be {} bytes (64 hex chars)";
constexpr std::string_view kParsePubkey = "parse Ed25519 verifying key";
constexpr std::string_view kSignatureLength = "signature must be {} bytes";
constexpr std::string_view kVerifyFailed = "signature verify failed for ";
constexpr std::string_view kInvalidUtf8Cause = "stream did not contain valid UTF-8";
// A signature file longer than this cannot be one; it is not read further.
constexpr std::uint64_t kMaxSignatureRead = 4096;

// The content of `path`, or "<what> <path>" with the OS error as its cause.
// A file beyond `limit` is reported with `too_large` when given.
Result<std::string> read_bytes(const std::string& path, std::string_view what, std::uint64_t limit) {
  auto bytes = fs::read_file(path, limit);
  if (!bytes) {
    return std::unexpected(Error(fmt::format("{} {}", what, path)).caused_by(bytes.error().detail));
  }
  return std::move(*bytes);
}

}  // namespace

Result<crypto::Ed25519PublicKey> parse_pubkey_hex(std::string_view text) {
  std::string_view digits = text::trim_unicode_space(text);
  auto bytes = crypto::hex_decode(digits);
  if (!bytes) return std::unexpected(Error(std::string(kDecodePubkey)).caused_by(bytes.error().message));
  if (bytes->size() != crypto::kEd25519PublicKeyLen) {
    return fail(fmt::format(fmt::runtime(kPubkeyLength), crypto::kEd25519PublicKeyLen));
  }
  if (auto ok = crypto::ed25519_check_public_key(*bytes); !ok) {
    return std::unexpected(Error(std::string(kParsePubkey)).caused_by(ok.error().message));
  }
  crypto::Ed25519PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string signature_length_text() {
  return fmt::format(fmt::runtime(kSignatureLength), crypto::kEd25519SignatureLen);
}

Result<void> verify_detached(const crypto::Ed25519PublicKey& key, std::string_view message,
                             std::string_view signature) {
  if (signature.size() != crypto::kEd25519SignatureLen) return fail(signature_length_text());
  auto ok = crypto::ed25519_verify(key, crypto::bytes_of(message), crypto::bytes_of(signature));
  if (!ok) return fail(ok.error().message);
  return {};
}

Result<PolicyDoc> read_signed_file(const std::string& path, const crypto::Ed25519PublicKey& key) {
  auto bytes = read_bytes(path, "read", kMaxPolicyBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string sig_path = path + std::string(kSignatureSuffix);
  auto signature = fs::read_file(sig_path, kMaxSignatureRead);
  if (!signature) {
    if (signature.error().code == fs::FsErrorCode::TooLarge) return fail(signature_length_text());
    return std::unexpected(Error("read sig " + sig_path).caused_by(signature.error().detail));
  }
  if (signature->size() != crypto::kEd25519SignatureLen) return fail(signature_length_text());
  if (auto ok = verify_detached(key, *bytes, *signature); !ok) return fail(std::string(kVerifyFailed) + path);
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  auto doc = parse_policy_doc(*bytes);
  if (!doc) return std::unexpected(Error("parse " + path).caused_by(std::move(doc.error())));
  return std::move(*doc);
}

Result<PolicyDoc> load_local_file(const std::string& path) {
  auto bytes = read_bytes(path, "read", kMaxPolicyBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(Error("read " + path).caused_by(std::string(kInvalidUtf8Cause)));
  auto doc = parse_policy_doc(*bytes);
  if (!doc) return std::unexpected(Error("parse " + path).caused_by(std::move(doc.error())));
  return std::move(*doc);
}

bool path_metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// One policy file at start-up, signed when `key` is set, its error inside
// the step's context and "load policy".
Result<PolicyDoc> load_startup_file(const std::string& path, const std::optional<crypto::Ed25519PublicKey>& key,
                                    std::string_view signed_context, std::string_view unsigned_context) {
  Result<PolicyDoc> doc = key ? read_signed_file(path, *key) : load_local_file(path);
  if (doc) return doc;
  return std::unexpected(
      std::move(doc.error()).context(std::string(key ? signed_context : unsigned_context)).context("load policy"));
}

}  // namespace

Result<LoadedPolicy> load_startup_policy(const config::PolicyCfg& cfg) {
  LoadedPolicy loaded;
  if (cfg.signing_key_pubkey) {
    auto key = parse_pubkey_hex(*cfg.signing_key_pubkey);
    if (!key) return std::unexpected(std::move(key.error()).context("parse policy.signing_key_pubkey"));
    loaded.key = *key;
  }
  Result<PolicyDoc> global =
      load_startup_file(cfg.global_file, loaded.key, "load signed global policy", "load global policy");
  if (!global) return std::unexpected(std::move(global.error()));
  Result<PolicyDoc> local = PolicyDoc{};
  if (cfg.local_file && path_metadata_readable(*cfg.local_file)) {
    local = load_startup_file(*cfg.local_file, loaded.key, "load signed local policy", "load local policy");
    if (!local) return std::unexpected(std::move(local.error()));
  }
  auto compiled = compile_policy(build_state(*global, *local));
  if (!compiled) return std::unexpected(std::move(compiled.error()).context("load policy"));
  loaded.state = std::make_shared<PolicyState>(std::move(*compiled), std::move(*global), std::move(*local));
  return loaded;
}

}  // namespace zelm::guards
