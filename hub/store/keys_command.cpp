/*
 * Runs one `keys` action and turns it into an exit status or an error. run_keys_command() visits
 * the action with KeysRun, whose overloads check their input, pick a store through backend() and
 * report through note(), while secrets and principal names leave through emit(). Secrets from
 * standard input stay in a WipedText, and minted ones are wiped once printed. A key is stored
 * before its secret is shown, so a failed write has to be followed by removing the key.
 */
#include "hub/store/keys_command.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/crypto/bytes.h"
#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "hub/config/config.h"
#include "hub/store/embedded_keystore.h"
#include "hub/store/env_value.h"
#include "base/text/unicode.h"
#include "hub/store/pg_keystore.h"
#include "hub/store/principal_name.h"
#include "hub/store/short_lived_keys.h"

namespace zelm::store {
namespace {

inline constexpr std::string_view kRevokeEmpty = "stdin was empty; revoke requires a plaintext secret";
inline constexpr std::string_view kEnsureEmpty = "stdin was empty; ensure requires a plaintext secret";
inline constexpr std::string_view kNoMatchingKey = "no matching key (already revoked or never existed)";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kPrincipalNotUtf8 = "the principal must be valid UTF-8";
inline constexpr std::string_view kStdinNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kStdoutFailed =
    "write the new secret to standard output (the key was revoked again; nothing was created)";
// Standard input holds one secret; more than this is not a secret.
constexpr std::size_t kMaxStdinBytes = 1 << 20;
// Principals with these prefixes name group, single sign-on and key
// identities; an API key must never impersonate one of them.
constexpr std::string_view kReservedPrefixes[] = {"group:", "oidc:", "key:"};

// Text that is overwritten with zeros before its memory is released,
// including every buffer it outgrows.
class WipedText {
 public:
  // With 256 bytes reserved, a minted secret and its newline (65 bytes) fit without the buffer
  // having to grow.
  WipedText() { text_.reserve(256); }
  ~WipedText() { wipe(text_); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;

  void append(const char* data, std::size_t n) {
    // Growth is done by hand because std::string would free its old buffer with the secret still
    // in it. The text is copied, the old buffer wiped, then swapped out to be freed. With a
    // capacity of 256 and 200 bytes held, adding 100 reserves max(512, 300) = 512 bytes.
    if (text_.size() + n > text_.capacity()) {
      std::string bigger;
      bigger.reserve(std::max(text_.capacity() * 2, text_.size() + n));
      bigger.append(text_);
      wipe(text_);
      text_.swap(bigger);
    }
    text_.append(data, n);
  }
  // The view points into text_, so it ends with the next append() or with the object. The trimmed
  // secrets below are parts of such a view and must not outlive their WipedText.
  [[nodiscard]] std::string_view view() const { return text_; }

  // Static, so that minted secrets, which arrive as plain strings from the store, can be wiped in
  // the same way.
  static void wipe(std::string& s) { crypto::secure_wipe(s); }

 private:
  std::string text_;
};

void note(std::string_view line) {
  // Line and newline go out in a single write. The result is ignored: a lost note does not change
  // the outcome of the command.
  std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Writes `line` and a newline to standard output and flushes it.
bool emit(std::string_view line) {
  // Buffered writes can succeed although the device is full, so the flush is part of the answer.
  // Callers that print a new secret need the failure here, while they can still take the key back.
  bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
            std::fputc('\n', stdout) != EOF;
  return std::fflush(stdout) == 0 && ok && !std::ferror(stdout);
}

zelm::Result<void> read_stdin(WipedText& out) {
  char chunk[4096];
  while (true) {
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0) {
      // A signal interrupted the read before any byte arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Saved at once, because later calls may overwrite errno before the message is built.
      int err = errno;
      ::explicit_bzero(chunk, sizeof chunk);
      return std::unexpected(zelm::Error("read secret from stdin").caused_by(fs::os_error_text(err)));
    }
    if (got == 0) break;
    // Tested before the append, so `out` never exceeds the limit. Exactly 1048576 bytes still
    // pass; one more is refused.
    if (out.view().size() + static_cast<std::size_t>(got) > kMaxStdinBytes) {
      ::explicit_bzero(chunk, sizeof chunk);
      return std::unexpected(zelm::Error("read secret from stdin")
                                 .caused_by(fmt::format("input is larger than {} bytes", kMaxStdinBytes)));
    }
    out.append(chunk, static_cast<std::size_t>(got));
  }
  ::explicit_bzero(chunk, sizeof chunk);
  // Checked on the whole input, not per chunk: a multi-byte character may be split between two
  // reads.
  if (!text::is_valid_utf8(out.view())) {
    return std::unexpected(zelm::Error("read secret from stdin").caused_by(std::string(kStdinNotUtf8)));
  }
  return {};
}

zelm::Error to_error(const StoreError& error) { return error.error(); }

// Puts `top` first in the report and the store's own error beneath it as a cause, for example
// "open keystore" caused by a file that is in use.
zelm::Error to_error(const StoreError& error, std::string top) { return error.error().context(std::move(top)); }

// The principal name rule (non-empty, no white space, no control
// character), then the reserved prefixes, then the characters a name may
// hold (principal_name.h).
zelm::Result<void> check_principal(std::string_view principal) {
  if (!text::is_valid_utf8(principal)) return zelm::fail(std::string(kPrincipalNotUtf8));
  if (!is_short_lived_principal(principal)) return zelm::fail(std::string(kBadShortLivedPrincipal));
  // This comes before the character rule to give the more helpful message: "group:admins" would
  // fail that rule too, because of its colon, but is reported as a reserved prefix.
  for (auto prefix : kReservedPrefixes) {
    if (principal.starts_with(prefix)) {
      return zelm::fail(fmt::format(
          "the principal must not start with the reserved prefix \"{}\" (group:, oidc: and key: name "
          "other kinds of identity)",
          prefix));
    }
  }
  if (!is_principal_name(principal)) return zelm::fail(std::string(kPrincipalCharset));
  return {};
}

// The visitor for KeysCommand::action, with one overload per alternative; an alternative added
// without an overload does not compile. It keeps references only, so the command and the
// configuration path must outlive it.
class KeysRun {
 public:
  KeysRun(const KeysCommand& command, const std::optional<std::string>& config_path)
      : command_(command), config_path_(config_path) {}

  zelm::Result<int> operator()(const KeysCreate& create) {
    // A short-lived key's TTL range is checked before its principal.
    if (create.ttl) {
      if (auto ttl = check_short_lived_ttl(*create.ttl); !ttl) return std::unexpected(to_error(ttl.error()));
    }
    if (auto ok = check_principal(create.principal); !ok) return std::unexpected(ok.error());
    // A TTL takes precedence: when it is set, `secret_stdin` and `replace` are not looked at and
    // standard input is not read.
    if (create.ttl) return create_short_lived(create);
    if (create.secret_stdin) return create_from_stdin(create);
    return create_minted(create);
  }

  zelm::Result<int> operator()(const KeysList&) {
    auto keys = backend();
    if (!keys) return std::unexpected(keys.error());
    auto principals = (*keys)->list_principals();
    if (!principals) return std::unexpected(to_error(principals.error(), "list"));
    // Sorting gives a stable listing and also puts equal names side by side, which the count below
    // relies on: a, a, b gives 2 distinct principals for 3 keys.
    std::sort(principals->begin(), principals->end());
    auto count = (*keys)->count();
    if (!count) return std::unexpected(to_error(count.error(), "count"));
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < principals->size(); ++i) {
      if (i == 0 || (*principals)[i] != (*principals)[i - 1]) ++distinct;
    }
    note(fmt::format("{} key(s) across {} principal(s):", *count, distinct));
    for (const auto& principal : *principals) {
      if (!emit(principal)) return zelm::fail("write to standard output");
    }
    return 0;
  }

  zelm::Result<int> operator()(const KeysRevoke&) {
    WipedText input;
    if (auto ok = read_stdin(input); !ok) return std::unexpected(ok.error());
    std::string_view secret = text::trim_unicode_space(input.view());
    if (secret.empty()) return zelm::fail(std::string(kRevokeEmpty));
    // Short-lived keys are tried first because they need no open store. Such a key can therefore
    // be revoked while another process holds the keystore file locked.
    auto removed = remove_short_lived_key(command_.keystore, secret);
    if (!removed) return std::unexpected(to_error(removed.error()));
    if (*removed) {
      note(kRevoked);
      return 0;
    }
    auto keys = backend();
    if (!keys) return std::unexpected(keys.error());
    auto revoked = (*keys)->revoke(secret);
    if (!revoked) return std::unexpected(to_error(revoked.error(), "revoke"));
    if (!*revoked) {
      note(kNoMatchingKey);
      // Status 1 is returned as a value, not as an error, because the note has already told the
      // operator why.
      return 1;
    }
    note(kRevoked);
    return 0;
  }

  zelm::Result<int> operator()(const KeysEnsure& ensure) {
    if (auto ok = check_principal(ensure.principal); !ok) return std::unexpected(ok.error());
    // The store is opened before standard input is read, so a locked or unreachable store is
    // reported without waiting for a secret.
    auto keys = backend();
    if (!keys) return std::unexpected(keys.error());
    WipedText input;
    if (auto ok = read_stdin(input); !ok) return std::unexpected(ok.error());
    std::string_view secret = text::trim_unicode_space(input.view());
    if (secret.empty()) return zelm::fail(std::string(kEnsureEmpty));
    // Only the ends were trimmed: "  demo secret  " is installed as "demo secret", inner space
    // included. An existing key answers false, which is still success with status 0.
    auto added = (*keys)->ensure(ensure.principal, secret);
    if (!added) return std::unexpected(to_error(added.error(), "ensure key"));
    note(fmt::format("{} key for principal={}", *added ? "installed" : "already present:", ensure.principal));
    return 0;
  }

 private:
  zelm::Result<int> create_short_lived(const KeysCreate& create) {
    // A short-lived key lives beside the embedded keystore; with a shared
    // database it would never authenticate, so it is not minted at all.
    auto url = configured_database_url();
    if (!url) return std::unexpected(url.error());
    // A URL can only be present when config_path_ is set, since configured_database_url() answers
    // none without a path. That is why the message may dereference it.
    if (*url) {
      return zelm::fail(fmt::format(
          "--ttl mints a short-lived key beside the local keystore, but {} sets [auth] database_url: the hub "
          "would never accept it; create a regular key instead",
          *config_path_));
    }
    auto secret = write_short_lived_key(command_.keystore, create.principal, *create.ttl, time::system_clock());
    if (!secret) return std::unexpected(to_error(secret.error()));
    bool shown = emit(*secret);
    if (!shown) {
      (void)remove_short_lived_key(command_.keystore, *secret);
      // Wiped after the removal, which needs the secret to find the key.
      WipedText::wipe(*secret);
      return zelm::fail(std::string(kStdoutFailed));
    }
    WipedText::wipe(*secret);
    note(fmt::format("created a short-lived key for principal={} (expires in {}s)", create.principal, *create.ttl));
    return 0;
  }

  zelm::Result<int> create_from_stdin(const KeysCreate& create) {
    WipedText input;
    if (auto ok = read_stdin(input); !ok) return std::unexpected(ok.error());
    auto secret = read_secret_stdin(input.view());
    if (!secret) return std::unexpected(to_error(secret.error()));
    // Opened only once the secret has passed its checks, so refused input neither creates a
    // keystore file nor connects to a database.
    auto keys = backend();
    if (!keys) return std::unexpected(keys.error());
    if (auto ok = (*keys)->register_secret(create.principal, *secret, create.replace); !ok) {
      return std::unexpected(to_error(ok.error(), "register key"));
    }
    // Success is silent: the caller supplied the secret, so there is nothing to show.
    return 0;
  }

  zelm::Result<int> create_minted(const KeysCreate& create) {
    auto keys = backend();
    if (!keys) return std::unexpected(keys.error());
    auto secret = (*keys)->insert(create.principal);
    if (!secret) return std::unexpected(to_error(secret.error(), "create key"));
    bool shown = emit(*secret);
    if (!shown) {
      // Nobody saw the secret: a key nobody can present must not stay.
      auto revoked = (*keys)->revoke(*secret);
      // The revocation above still needed the secret; from here on neither return does.
      WipedText::wipe(*secret);
      // If the revocation fails as well, that error is reported instead, because the usual message
      // says the key was revoked again.
      if (!revoked) return std::unexpected(to_error(revoked.error(), "revoke the key whose secret could not be shown"));
      return zelm::fail(std::string(kStdoutFailed));
    }
    WipedText::wipe(*secret);
    note(fmt::format("created key for principal={}. The secret above is displayed ONCE; store it now.",
                     create.principal));
    return 0;
  }

  // `[auth] database_url` of the configuration, resolved; none without one.
  zelm::Result<std::optional<std::string>> configured_database_url() {
    if (!config_path_) return std::optional<std::string>();
    auto config = config::read_config_file(*config_path_);
    if (!config) return zelm::fail(config.error().message());
    // A value such as "$NAME" whose variable is unset is an error here, not "none". Treating it as
    // none would make backend() open the local file when a shared database was meant.
    auto url = expand_env_value(config->auth.database_url);
    if (!url) return std::unexpected(to_error(url.error()));
    return *url;
  }

  // Opens the store for this one command. A configuration that cannot be read or resolved ends
  // here with its error; the embedded file is used only when there is definitely no database URL.
  zelm::Result<std::shared_ptr<KeystoreBackend>> backend() {
    auto url = configured_database_url();
    if (!url) return std::unexpected(url.error());
    if (*url) {
      // Noted before connecting, so that the operator knows which store was chosen even when the
      // connection then fails.
      note(fmt::format("keystore backend: Postgres (from {} [auth] database_url) \u2014 --keystore is ignored in this mode",
                       *config_path_));
      auto pool = PgPool::connect(**url);
      if (!pool) return std::unexpected(to_error(pool.error(), "connect Postgres keystore"));
      if (auto ok = init_pg_keystore(**pool); !ok) return std::unexpected(to_error(ok.error(), "connect Postgres keystore"));
      // The keystore takes over the pool, so the connection lives as long as the returned backend.
      return make_pg_keystore(std::move(*pool));
    }
    auto keys = open_embedded_keystore(command_.keystore);
    if (!keys) return std::unexpected(to_error(keys.error(), "open keystore"));
    return std::move(*keys);
  }

  const KeysCommand& command_;
  const std::optional<std::string>& config_path_;
};

}  // namespace

zelm::Result<int> run_keys_command(const KeysCommand& command, const std::optional<std::string>& config_path) {
  return std::visit(KeysRun(command, config_path), command.action);
}

}  // namespace zelm::store
