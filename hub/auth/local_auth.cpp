/*
 * Keeps one administrator's sign-in state: a JSON credential file, signed session tokens and a
 * per-client attempt counter. load_credentials reads the file, or creates it through
 * persist_credentials on first start, and hands out a LocalAuth holding the record. mint_session
 * signs with a key its caller passes, while verify_session takes the key from the LocalAuth's
 * current record, so the two agree only when the caller passes the decoded bytes of that record's
 * session_secret_hex. The attempt table is separate state under its own mutex and plays no part in
 * token checks.
 */
#include "hub/auth/local_auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/crypto/bytes.h"
#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "base/json/decode.h"
#include "base/log/log.h"
#include "hub/auth/password.h"

namespace zelm::auth {
namespace {

constexpr std::string_view kTarget = "zelm_hub::local_auth";
constexpr std::string_view kReadFailed = "local admin: cannot read credential file — local login DISABLED";
constexpr std::string_view kEmptyFile =
    "local admin: credential file is empty — local login DISABLED. Remove the file and restart the hub to create "
    "fresh initial credentials.";
constexpr std::string_view kCorruptFile =
    "local admin: credential file is corrupt — local login DISABLED. Fix or remove the file to re-enable (removing "
    "it makes the next start create fresh initial credentials)";
constexpr std::string_view kInitialCreated =
    "local admin: initial credentials created; the password must be changed at first sign-in";
constexpr std::string_view kWriteFailed = "local admin: cannot write initial credential file — local login DISABLED";
// HMAC-SHA-256 yields 32 bytes, which is 64 hex digits.
constexpr std::size_t kMacHexLen = 64;

// The temporary sibling: the target with its extension replaced by
// "json.tmp" (admin-auth.json -> admin-auth.json.tmp).
std::string temporary_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, not to an extension. For "/data.d/auth"
  // the slash is at 7 and the dot at 5, so the suffix is appended to give "/data.d/auth.json.tmp";
  // cutting at that dot would name "/data.json.tmp" in another directory.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".json.tmp";
  return path.substr(0, dot) + ".json.tmp";
}

// Accepts plain decimal digits and nothing else: empty text, a sign, a space or a value above 64
// bits gives none. Leading zeros pass.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161 a final digit 5 just fits and gives the 64-bit maximum; with digit 6 the
    // bound drops to 1844674407370955160 and the text is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string mac_hex(std::span<const std::uint8_t> key, std::string_view payload) {
  return crypto::hex_encode(crypto::hmac_sha256(key, crypto::bytes_of(payload)));
}

}  // namespace

// The word returned here becomes part of the signed payload in mint_session, and verify_session
// matches the same words as literals, so the two places must change together.
std::string_view session_kind_text(SessionKind kind) { return kind == SessionKind::Full ? "full" : "change"; }

std::uint64_t session_lifetime(SessionKind kind) {
  return kind == SessionKind::Full ? kFullSessionSeconds : kChangeSessionSeconds;
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Casting a negative count straight to unsigned would give a huge time, at which practically
  // every token would look expired.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string encode_creds(const Creds& creds) {
  // Insertion order is the order of the fields in the file.
  json::Object o;
  o.emplace_back("username", creds.username);
  o.emplace_back("password_hash", creds.password_hash);
  o.emplace_back("must_change", creds.must_change);
  o.emplace_back("session_secret_hex", creds.session_secret_hex);
  return json::to_pretty_string(json::Value(std::move(o)));
}

std::expected<Creds, std::string> decode_creds(std::string_view text) {
  auto decoded = json::decode_text(text, [](const json::Value& v) -> std::expected<Creds, json::ParseError> {
    Creds c;
    json::ObjectReader r(v, "struct Creds", json::ObjectReader::Unknown::Ignore);
    r.required("username", c.username);
    r.required("password_hash", c.password_hash);
    r.required("must_change", c.must_change);
    r.required("session_secret_hex", c.session_secret_hex);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return c;
  });
  if (!decoded) return std::unexpected(decoded.error().message());
  return std::move(*decoded);
}

std::expected<std::string, std::string> fresh_session_secret() {
  std::array<std::uint8_t, 32> secret{};
  if (auto drawn = crypto::random_bytes(secret); !drawn) return std::unexpected(drawn.error().message);
  return crypto::hex_encode(secret);
}

// Fixed-window counter: the first attempt of a client opens a window, and later ones count into it
// until it is kAttemptWindowSeconds old. The lookup, any eviction and the count happen under one
// lock, so concurrent attempts cannot miss each other. The table is pruned only when an unknown
// client meets a full table; until then stale windows stay in it.
bool LocalAuth::attempt_limited(std::string_view client, std::uint64_t now) {
  // If the clock steps back behind a window's start, the age is taken as 0. The plain unsigned
  // difference would wrap to a huge age and open a new window early.
  auto age = [now](const Window& w) { return now >= w.start ? now - w.start : 0; };
  std::lock_guard lock(attempts_mutex_);
  auto found = attempts_.find(std::string(client));
  if (found == attempts_.end() && attempts_.size() >= kMaxAttemptClients) {
    std::erase_if(attempts_, [&](const auto& entry) { return age(entry.second) >= kAttemptWindowSeconds; });
    // A full table of fresh windows gives way to the newcomer by dropping
    // the oldest window, so a flood of addresses cannot lock out every
    // client the table does not know yet.
    if (attempts_.size() >= kMaxAttemptClients) {
      // A linear scan for the smallest start. It runs only when the table is full and pruning
      // freed nothing, and removing one entry makes exactly the room the newcomer needs.
      auto oldest = attempts_.begin();
      for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
        if (it->second.start < oldest->second.start) oldest = it;
      }
      attempts_.erase(oldest);
    }
  }
  // The count starts at 0 because the code below adds this attempt, for new and known clients
  // alike.
  if (found == attempts_.end()) found = attempts_.emplace(std::string(client), Window{now, 0}).first;
  Window& window = found->second;
  if (age(window) < kAttemptWindowSeconds) {
    // Counting stops at the 32-bit maximum, since wrapping to 0 would let a blocked client in
    // again. The attempt is counted before the comparison, so the tenth (10 > 10 is false) passes
    // and the eleventh is refused.
    if (window.count < std::numeric_limits<std::uint32_t>::max()) ++window.count;
    return window.count > kMaxAttemptsPerWindow;
  }
  // The window has run out, so this attempt opens the next one and is its first count.
  window = Window{now, 1};
  return false;
}

std::size_t LocalAuth::attempt_clients() const {
  std::lock_guard lock(attempts_mutex_);
  return attempts_.size();
}

Result<void> persist_credentials(const std::string& path, const Creds& creds) {
  std::string text = encode_creds(creds);
  // A temporary left by an interrupted write goes first; failing to remove
  // it is harmless.
  (void)::unlink(temporary_path(path).c_str());
  auto written = fs::write_file_atomic(path, text, 0600);
  // The text holds the password hash and the session secret, so it is wiped before the result is
  // looked at, on success and failure alike.
  crypto::secure_wipe(text);
  if (!written) return std::unexpected(written.error().to_error());
  return {};
}

std::shared_ptr<LocalAuth> load_credentials(const std::string& path) {
  auto text = fs::read_file(path, 1 << 20);
  if (text) {
    if (text->empty()) {
      log::error(kTarget, kEmptyFile, {{"path", path}});
      return nullptr;
    }
    auto creds = decode_creds(*text);
    // Wiped before the result is checked, so a corrupt file's text does not linger in memory
    // either. The error message was already built by decode_creds.
    crypto::secure_wipe(*text);
    if (!creds) {
      log::error(kTarget, kCorruptFile, {{"path", path}, {"error", creds.error()}});
      return nullptr;
    }
    return std::make_shared<LocalAuth>(path, std::move(*creds));
  }
  // Only a missing file leads on to creating credentials. Any other read error may hide an
  // existing record, which the write further down would replace.
  if (text.error().code != fs::FsErrorCode::NotFound) {
    log::error(kTarget, kReadFailed, {{"path", path}, {"error", text.error().message()}});
    return nullptr;
  }
  // First start: a random initial password that must be changed.
  std::array<std::uint8_t, 16> raw{};
  if (!crypto::random_bytes(raw)) std::abort();  // no secure randomness: the hub cannot start safely
  std::string password = crypto::hex_encode(raw);
  crypto::secure_wipe(raw);
  // A failed hash does not stop the start: the record is written with kInvalidHash, which matches
  // no password, and the password is then not printed because it would not work.
  auto hashed = hash_password(password);
  auto secret = fresh_session_secret();
  if (!secret) std::abort();
  Creds creds{.username = std::string(kInitialUsername),
              .password_hash = hashed ? *hashed : std::string(kInvalidHash),
              .must_change = true,
              .session_secret_hex = std::move(*secret)};
  log::warn(kTarget, kInitialCreated, {{"path", path}});
  // The data directory may not exist yet: in the shared-database mode no
  // embedded store file creates it. A failure here surfaces as the write's.
  if (std::string parent = fs::parent_path(path); !parent.empty()) (void)fs::create_directories(parent, 0700);
  // The file must be in place before the password is printed; otherwise the operator would be
  // shown a password that no stored record backs.
  if (auto written = persist_credentials(path, creds); !written) {
    log::error(kTarget, kWriteFailed, {{"path", path}, {"error", written.error().one_line()}});
    crypto::secure_wipe(password);
    return nullptr;
  }
  if (hashed) {
    std::string line = fmt::format(
        "local admin: initial credentials created. User name: {}  Password: {}\n"
        "Sign in at /admin/login and choose a new password; it must be changed at first sign-in and is not shown "
        "again.\n",
        creds.username, password);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    crypto::secure_wipe(line);
  }
  crypto::secure_wipe(password);
  return std::make_shared<LocalAuth>(path, std::move(creds));
}

// `expiry` is an absolute time in seconds, not a lifetime. The MAC covers "kind.expiry.nonce"
// without the "zsess." prefix, and verify_session hashes the same range. The random nonce makes
// two tokens of the same kind and expiry differ.
std::expected<std::string, std::string> mint_session(std::span<const std::uint8_t> key, SessionKind kind,
                                                     std::uint64_t expiry) {
  std::array<std::uint8_t, 8> nonce{};
  if (auto drawn = crypto::random_bytes(nonce); !drawn) return std::unexpected(drawn.error().message);
  std::string payload = fmt::format("{}.{}.{}", session_kind_text(kind), expiry, crypto::hex_encode(nonce));
  return std::string(kSessionPrefix) + payload + "." + mac_hex(key, payload);
}

std::optional<SessionKind> verify_session(const LocalAuth& auth, std::string_view token, std::uint64_t now) {
  if (!token.starts_with(kSessionPrefix)) return std::nullopt;
  std::string_view rest = token.substr(kSessionPrefix.size());
  std::size_t kind_end = rest.find('.');
  // Without any dot, kind_end is npos and this is the whole rest. "zsess.full" therefore passes
  // the kind test and is refused by the npos check after it.
  std::string_view kind_text = rest.substr(0, kind_end);
  SessionKind kind;
  if (kind_text == "full") {
    kind = SessionKind::Full;
  } else if (kind_text == "change") {
    kind = SessionKind::Change;
  } else {
    return std::nullopt;
  }
  if (kind_end == std::string_view::npos) return std::nullopt;
  std::size_t expiry_end = rest.find('.', kind_end + 1);
  if (expiry_end == std::string_view::npos) return std::nullopt;
  std::size_t nonce_end = rest.find('.', expiry_end + 1);
  if (nonce_end == std::string_view::npos) return std::nullopt;
  std::string_view expiry_text = rest.substr(kind_end + 1, expiry_end - kind_end - 1);
  // Everything after the third dot counts as the MAC, so an extra part or a stray dot ends up in
  // here and fails the length or hex check.
  std::string_view mac_text = rest.substr(nonce_end + 1);
  auto expiry = parse_u64(expiry_text);
  // The expiry second itself is already too late: a token with expiry 1000 holds at 999 and not at
  // 1000.
  if (!expiry || now >= *expiry) return std::nullopt;
  // One snapshot supplies the key for the whole check, even if replace() installs a new record
  // meanwhile.
  auto creds = auth.current();
  auto key = crypto::hex_decode(creds->session_secret_hex);
  if (!key) return std::nullopt;
  if (mac_text.size() != kMacHexLen) return std::nullopt;
  auto mac = crypto::hex_decode(mac_text);
  if (!mac) return std::nullopt;
  // Signs the received text itself rather than values rebuilt from it, so another spelling of the
  // same expiry, such as one with leading zeros, does not match.
  auto expected = crypto::hmac_sha256(*key, crypto::bytes_of(rest.substr(0, nonce_end)));
  if (!crypto::constant_time_equal(expected, *mac)) return std::nullopt;
  return kind;
}

}  // namespace zelm::auth
