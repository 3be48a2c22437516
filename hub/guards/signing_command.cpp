/*
 * Carries out the operator commands that create an Ed25519 seed, sign a policy or plug-in, and
 * check a signature. The two run functions at the end dispatch on the action held in the command's
 * variant. Signing and verifying a plug-in both take their bytes from plugin_package_bytes, so the
 * two sides agree on what is covered. The signature lies beside the bundle, under the bundle's
 * path plus kSignatureSuffix. Errors returned to the caller are kept apart from a failed
 * verification, which prints its own line and answers 1.
 */
#include "hub/guards/signing_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/crypto/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hex.h"
#include "base/fs/fs.h"
#include "hub/guards/policy_files.h"

namespace zelm::guards {
namespace {

// The texts with `{}` go through fmt::runtime, so the compiler does not check them: keep one
// placeholder for the one argument passed.
constexpr std::string_view kWroteSeed =
    "wrote signing seed to {} (mode 0600). Public key above — copy into [policy].signing_key_pubkey.\n";
constexpr std::string_view kWrote = "wrote {}\n";
constexpr std::string_view kKeyLength = "signing key must be {} bytes";
constexpr std::string_view kVerifyFailed = "verify failed: ";
constexpr std::string_view kOk = "ok\n";
// plugin_verify prints this fixed text whatever verify_detached reports; policy_verify prints the
// error it received.
constexpr std::string_view kPluginVerifyError = "signature error";
// Key and signature files are tiny; a larger file is refused by its length.
constexpr std::uint64_t kSmallFileRead = 4096;

// Overwrites `bytes` with zeros in a way the compiler may not drop.
void wipe(void* bytes, std::size_t n) { ::explicit_bzero(bytes, n); }

// Wipes text.size() bytes when destroyed, so the text must not be shortened while it holds a
// secret: the cut-off tail would be missed.
struct WipedString {
  std::string text;
  ~WipedString() { wipe(text.data(), text.size()); }
};

std::unexpected<Error> read_failed(const std::string& path, const fs::FsError& error) {
  return std::unexpected(Error("read " + path).caused_by(error.detail));
}

// Lets callers report an oversized key or signature as a wrong length instead of a read failure.
bool too_large(const fs::FsError& error) { return error.code == fs::FsErrorCode::TooLarge; }

// Creates `path` exclusively (never through a symbolic link) with mode 0600
// and writes `bytes`; a partly written file is removed again.
Result<void> write_new_secret_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  // Takes the error number by value, because the close and unlink calls made before it may change
  // errno.
  auto failed = [&](int err) { return std::unexpected(Error("write " + path).caused_by(fs::os_error_text(err))); };
  // O_EXCL makes an existing name fail here, before any of the unlink calls below, so a file that
  // was already there is never removed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  // write may take fewer bytes than asked: if 20 of 32 go out, the next round sends the remaining
  // 12 from offset 20.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it; treating it as a failure also keeps
      // the loop from spinning.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Storage errors can surface only at the flush, and the public key must not be announced for a
  // seed that was not stored.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failed(err);
  }
  // The umask may have taken bits from the creation mode; the file ends
  // with exactly 0600 whatever it was.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error("stat key").caused_by(fs::os_error_text(err)));
  }
  // The mask 07777 also compares the setuid, setgid and sticky bits. With a umask of 0277 the file
  // is created as 0400, and fchmod brings it back to 0600.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error("chmod 600 key").caused_by(fs::os_error_text(err)));
  }
  ::close(fd);
  return {};
}

// The public key is printed only after the seed file is complete, so a failed run leaves standard
// output empty.
Result<int> keygen(const KeygenAction& action, const CommandOutput& io) {
  auto pair = crypto::ed25519_generate();
  if (!pair) return fail(pair.error().message);
  // Declared after `pair` and therefore destroyed before it, so the seed is still there to be
  // wiped on every return below.
  struct Wipe {
    crypto::Ed25519KeyPair& pair;
    ~Wipe() { wipe(pair.seed.data(), pair.seed.size()); }
  } wipe_on_exit{*pair};
  const std::string parent = fs::parent_path(action.out);
  if (!parent.empty()) {
    if (auto made = fs::create_directories(parent, 0777); !made) {
      return std::unexpected(Error("mkdir -p " + parent).caused_by(made.error().detail));
    }
  }
  if (auto written = write_new_secret_file(action.out, pair->seed); !written) {
    return std::unexpected(std::move(written.error()));
  }
  io.out(crypto::hex_encode(pair->public_key) + "\n");
  io.err(fmt::format(fmt::runtime(kWroteSeed), action.out));
  return 0;
}

// The bytes of the package whose component is `path`: the component and
// its manifest when one lies beside it.
Result<std::string> plugin_package_bytes(const std::string& path) {
  auto component = fs::read_file(path);
  if (!component) return read_failed(path, component.error());
  auto manifest_path = plugin_manifest_path(path);
  if (!manifest_path) return plugin_signed_bytes(*component, std::nullopt);
  auto manifest = fs::read_file(*manifest_path);
  // Only a manifest that does not exist means a package without one. Any other read error stops
  // the command, or the signature would silently leave the manifest out.
  if (!manifest && manifest.error().code == fs::FsErrorCode::NotFound) {
    return plugin_signed_bytes(*component, std::nullopt);
  }
  if (!manifest) return read_failed(*manifest_path, manifest.error());
  return plugin_signed_bytes(*component, *manifest);
}

// Serves both commands; `plugin` only selects which bytes are signed. The bundle is read before
// the key, so when both are bad the bundle's error is the one reported.
Result<int> sign(const SignAction& action, const CommandOutput& io, bool plugin) {
  // The lambda names its return type so that both arms of the conditional are a
  // Result<std::string>.
  auto bundle = plugin ? plugin_package_bytes(action.bundle) : [&]() -> Result<std::string> {
    auto read = fs::read_file(action.bundle);
    if (!read) return read_failed(action.bundle, read.error());
    return std::move(*read);
  }();
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  const std::string key_length = fmt::format(fmt::runtime(kKeyLength), crypto::kEd25519SeedLen);
  // A 33-byte key passes this limit and fails the size test below, a 5000-byte one fails here;
  // both report the same length text.
  auto key_file = fs::read_file(action.key, kSmallFileRead);
  if (!key_file) {
    if (too_large(key_file.error())) return fail(key_length);
    return read_failed(action.key, key_file.error());
  }
  WipedString key{std::move(*key_file)};
  // Must come before the memcpy, which copies the full seed length whatever the text holds.
  if (key.text.size() != crypto::kEd25519SeedLen) return fail(key_length);
  crypto::Ed25519Seed seed;
  std::memcpy(seed.data(), key.text.data(), seed.size());
  auto signature = crypto::ed25519_sign(seed, crypto::bytes_of(*bundle));
  // Wiped before the result is checked, so the failure return does not skip it.
  wipe(seed.data(), seed.size());
  if (!signature) return fail(signature.error().message);
  const std::string sig_path = action.bundle + std::string(kSignatureSuffix);
  if (auto written = fs::write_file_atomic(sig_path, std::span<const std::uint8_t>(*signature), 0644); !written) {
    return std::unexpected(Error("write " + sig_path).caused_by(written.error().detail));
  }
  io.err(fmt::format(fmt::runtime(kWrote), sig_path));
  return 0;
}

Result<crypto::Ed25519PublicKey> command_pubkey(const std::string& text) {
  auto key = parse_pubkey_hex(text);
  if (!key) return std::unexpected(std::move(key.error()).context("parse --pubkey"));
  return key;
}

// Unreadable files, bad signatures and bundles that do not parse all end as a "verify failed" line
// with status 1; only a malformed key is returned as an error.
Result<int> policy_verify(const VerifyAction& action, const CommandOutput& io) {
  auto key = command_pubkey(action.pubkey);
  if (!key) return std::unexpected(std::move(key.error()));
  auto doc = read_signed_file(action.bundle, *key);
  if (!doc) {
    io.err(std::string(kVerifyFailed) + doc.error().one_line() + "\n");
    return 1;
  }
  io.err(kOk);
  return 0;
}

// Unlike policy_verify, returns an error for unreadable files and for a signature of the wrong
// length; only a mismatch prints the line and answers 1.
Result<int> plugin_verify(const VerifyAction& action, const CommandOutput& io) {
  auto key = command_pubkey(action.pubkey);
  if (!key) return std::unexpected(std::move(key.error()));
  auto component = plugin_package_bytes(action.bundle);
  if (!component) return std::unexpected(std::move(component.error()));
  const std::string sig_path = action.bundle + std::string(kSignatureSuffix);
  auto signature = fs::read_file(sig_path, kSmallFileRead);
  if (!signature) {
    if (too_large(signature.error())) return fail(signature_length_text());
    return read_failed(sig_path, signature.error());
  }
  // The length is exact: a trailing newline makes 65 bytes and is refused.
  if (signature->size() != crypto::kEd25519SignatureLen) return fail(signature_length_text());
  if (auto ok = verify_detached(*key, *component, *signature); !ok) {
    io.err(std::string(kVerifyFailed) + std::string(kPluginVerifyError) + "\n");
    return 1;
  }
  io.err(kOk);
  return 0;
}

}  // namespace

std::string plugin_signed_bytes(std::string_view component, std::optional<std::string_view> manifest) {
  if (!manifest) return std::string(component);
  constexpr std::string_view kLabel = "zelm-plugin-package-v1\n";
  std::string out;
  out.reserve(kLabel.size() + 8 + component.size() + manifest->size());
  out += kLabel;
  const std::uint64_t n = component.size();
  // Most significant byte first: a component of 300 bytes (0x12c) gives six zero bytes, then 0x01
  // and 0x2c. The length fixes the boundary, so "ab" with "c" and "a" with "bc" sign differently.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out += component;
  out += *manifest;
  return out;
}

std::optional<std::string> plugin_manifest_path(std::string_view component_path) {
  constexpr std::string_view kWasm = ".wasm";
  // The comparison is case-sensitive: a path ending in ".WASM" has no manifest path, and its
  // component is signed alone.
  if (!component_path.ends_with(kWasm)) return std::nullopt;
  return std::string(component_path.substr(0, component_path.size() - kWasm.size())) + ".toml";
}

// The visitor needs an overload for every alternative of the variant; adding an action without one
// does not compile.
Result<int> run_policy_command(const PolicyCommand& command, const CommandOutput& io) {
  struct Visitor {
    const CommandOutput& io;
    Result<int> operator()(const KeygenAction& a) const { return keygen(a, io); }
    Result<int> operator()(const SignAction& a) const { return sign(a, io, false); }
    Result<int> operator()(const VerifyAction& a) const { return policy_verify(a, io); }
  };
  return std::visit(Visitor{io}, command.action);
}

Result<int> run_plugin_command(const PluginCommand& command, const CommandOutput& io) {
  struct Visitor {
    const CommandOutput& io;
    Result<int> operator()(const SignAction& a) const { return sign(a, io, true); }
    Result<int> operator()(const VerifyAction& a) const { return plugin_verify(a, io); }
  };
  return std::visit(Visitor{io}, command.action);
}

}  // namespace zelm::guards
