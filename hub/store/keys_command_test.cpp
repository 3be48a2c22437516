// The keys command in process: standard input, output and error are
// redirected to files around each run, so exact texts and statuses are
// checked in both the embedded and the PostgreSQL mode.
#include "hub/store/keys_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "hub/store/embedded_keystore.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::store {
namespace {

using testing::read_all;
using testing::Scratch;
using testing::write_all;

struct Outcome {
  std::optional<int> status;          // set on success
  std::optional<zelm::Error> error;   // set on failure
  std::string out, err;
};

// Runs the command with `input` on standard input. `out_path` replaces the
// file that receives standard output (for /dev/full).
Outcome run(const Scratch& scratch, const KeysCommand& command, const std::optional<std::string>& config,
            std::string_view input = "", std::optional<std::string> out_path = std::nullopt) {
  std::string in_file = scratch.path("stdin"), out_file = out_path.value_or(scratch.path("stdout")),
              err_file = scratch.path("stderr");
  // The stream is a temporary, closed at the end of this statement, so the input is complete on
  // disk before it is opened for reading.
  std::ofstream(in_file, std::ios::binary | std::ios::trunc) << input;
  // Text the test runner has buffered must leave first, or it would end up in the captured output.
  std::fflush(stdout);
  std::fflush(stderr);
  // Copies of the real descriptors, needed to undo the redirection. Redirecting descriptors rather
  // than streams catches both the command's direct read of standard input and its buffered output.
  int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  int in = ::open(in_file.c_str(), O_RDONLY);
  int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  auto result = run_keys_command(command, config);
  // Flushed while the descriptors still point at the capture files; later, the rest would go to
  // the test's own output.
  std::fflush(stdout);
  std::fflush(stderr);
  // A failed write leaves a lasting error flag on stdout, and emit() checks that flag. Without
  // this, one run against /dev/full would make later runs in the process fail.
  std::clearerr(stdout);
  // The real streams return before anything is asserted, so failure messages stay visible.
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  Outcome outcome;
  if (result) outcome.status = *result; else outcome.error = result.error();
  // A replaced output path is not read back: /dev/full yields zero bytes without end.
  outcome.out = out_path ? "" : read_all(out_file);
  outcome.err = read_all(err_file);
  return outcome;
}

// For assertion messages: a run that should have succeeded shows the error it gave instead.
std::string report(const Outcome& o) { return o.error ? o.error->report() : "(no error)"; }

// 64 lowercase hex characters and a newline.
bool is_secret_line(const std::string& text) {
  // The size is tested first, so back() is not reached for an empty string.
  if (text.size() != 65 || text.back() != '\n') return false;
  for (std::size_t i = 0; i < 64; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Each test has its own scratch directory and keystore path. Each helper runs one complete command
// that opens the store afresh, so what one call leaves for the next has to be in the store itself.
class KeysCommandTest : public ::testing::Test {
 protected:
  KeysCommand keys(decltype(KeysCommand::action) action) const { return KeysCommand{keystore_, std::move(action)}; }
  Outcome create(std::string principal, std::string_view input = "", bool secret_stdin = false, bool replace = false,
                 std::optional<std::uint64_t> ttl = std::nullopt) {
    return run(scratch_, keys(KeysCreate{std::move(principal), secret_stdin, replace, ttl}), config_, input);
  }
  Outcome list() { return run(scratch_, keys(KeysList{}), config_); }
  Outcome revoke(std::string_view input) { return run(scratch_, keys(KeysRevoke{}), config_, input); }
  Outcome ensure(std::string principal, std::string_view input) {
    return run(scratch_, keys(KeysEnsure{std::move(principal)}), config_, input);
  }

  // A complete configuration; `auth_extra` goes into its [auth] section.
  std::string write_config(const std::string& auth_extra) {
    std::string dir = scratch_.dir();
    std::string path = scratch_.path("hub.toml");
    // `auth_extra` is placed before "[audit]" because a TOML key belongs to the nearest table
    // header above it. The temporary stream closes the file before the path is returned.
    std::ofstream(path) << "[server]\nbind = \"127.0.0.1:0\"\n\n[paths]\ndata_dir = \"" << dir
                        << "/data\"\nconnectors_dir = \"" << dir << "/c\"\nplugins_dir = \"" << dir
                        << "/p\"\nlog_file = \"" << dir << "/hub.log\"\n\n[auth]\nkeystore = \"" << dir
                        << "/data/keystore.redb\"\n" << auth_extra << "\n[audit]\nredb_path = \"" << dir
                        << "/audit.redb\"\n\n[policy]\nglobal_file = \"" << dir << "/policy.toml\"\n";
    return path;
  }

  Scratch scratch_;
  // Built from scratch_, so it must stay declared after it.
  std::string keystore_ = scratch_.path("auth/keys.redb");
  // None selects the embedded keystore; a test that needs a configuration assigns the path from
  // write_config().
  std::optional<std::string> config_;
};

TEST_F(KeysCommandTest, CreateListRevoke) {
  // Listing works before any key was created: it reports zero counts with status 0.
  auto empty = list();
  EXPECT_EQ(empty.status, 0) << report(empty);
  EXPECT_EQ(empty.err, "0 key(s) across 0 principal(s):\n");
  EXPECT_EQ(empty.out, "");

  auto made = create("svc-a");
  ASSERT_EQ(made.status, 0) << report(made);
  EXPECT_TRUE(is_secret_line(made.out)) << made.out;
  EXPECT_EQ(made.err, "created key for principal=svc-a. The secret above is displayed ONCE; store it now.\n");

  // The printed line is passed on with its newline, which revoke trims, so output can be piped
  // straight back in.
  auto revoked = revoke(made.out);
  EXPECT_EQ(revoked.status, 0) << report(revoked);
  EXPECT_EQ(revoked.err, "revoked\n");
  // A second attempt finds nothing. That is status 1 with a note, not an error report.
  auto again = revoke(made.out);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "no matching key (already revoked or never existed)\n");
  EXPECT_EQ(again.out, "");
}

TEST_F(KeysCommandTest, ListSortsAndRepeats) {
  // "b" goes in first, so insertion order cannot pass for sorted order. "a" gets two keys and must
  // be listed twice: 3 keys, 2 principals.
  ASSERT_EQ(ensure("b", "secret-1").status, 0);
  ASSERT_EQ(ensure("a", "secret-2").status, 0);
  ASSERT_EQ(ensure("a", "secret-3").status, 0);
  auto listed = list();
  EXPECT_EQ(listed.status, 0) << report(listed);
  EXPECT_EQ(listed.err, "3 key(s) across 2 principal(s):\n");
  EXPECT_EQ(listed.out, "a\na\nb\n");
}

TEST_F(KeysCommandTest, EnsureTwice) {
  auto first = ensure("alice", "  demo secret  \n");
  EXPECT_EQ(first.status, 0) << report(first);
  EXPECT_EQ(first.err, "installed key for principal=alice\n");
  // The same secret without the outer spaces must match the stored key, which shows that the first
  // input was trimmed before it was stored.
  auto second = ensure("alice", "demo secret");
  EXPECT_EQ(second.err, "already present: key for principal=alice\n") << "input is trimmed";
  auto blank = ensure("alice", " \n\t ");
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->report(), "Error: stdin was empty; ensure requires a plaintext secret");
}

TEST_F(KeysCommandTest, RevokeOfBlankInput) {
  // Blank input must give its own error and not the "no matching key" note, which would suggest
  // that a secret had been looked up.
  auto blank = revoke("   \n\n");
  ASSERT_TRUE(blank.error);
  EXPECT_EQ(blank.error->report(), "Error: stdin was empty; revoke requires a plaintext secret");
}

TEST_F(KeysCommandTest, SecretStdinRules) {
  // Forty bytes clear the minimum of 32, so the cases built from it can fail only for the rule
  // they name.
  const std::string forty(40, 'k');
  struct Case {
    std::string input;
    std::string report;  // empty: accepted
    const char* why;
  };
  // The input that is not UTF-8 is stopped by read_stdin(), hence its report with a cause; the
  // other refusals come from the rules for the secret itself. Only the CR LF case stores a key.
  const Case cases[] = {
      {"abc\n", "Error: the secret is 3 bytes; at least 32 are required", "three letters"},
      {forty + "\r\n", "", "CR LF line end"},
      {forty + "\n\n", "Error: stdin must carry exactly one line (the secret)", "two newlines"},
      {std::string(20, 'k') + " " + std::string(20, 'k'), "Error: " + std::string(kSecretNotPrintable), "inner space"},
      {"", "Error: the secret is empty", "empty input"},
      {std::string("\xff\xfe"), "Error: read secret from stdin\n\nCaused by:\n    stream did not contain valid UTF-8",
       "not UTF-8"},
  };
  for (const auto& c : cases) {
    auto done = create("svc", c.input, true);
    if (c.report.empty()) {
      EXPECT_EQ(done.status, 0) << c.why << ": " << report(done);
      // Both streams stay empty on success, so the caller's secret is not echoed.
      EXPECT_EQ(done.out, "") << c.why;
      EXPECT_EQ(done.err, "") << c.why;
    } else {
      ASSERT_TRUE(done.error) << c.why;
      EXPECT_EQ(done.error->report(), c.report) << c.why;
    }
  }
  // "svc" still holds the key from the CR LF case. With `replace` the new one takes its place, so
  // the list shows 1 key; without it there would be 2.
  auto replaced = create("svc", std::string(40, 'r') + "\n", true, true);
  EXPECT_EQ(replaced.status, 0) << report(replaced);
  auto listed = list();
  EXPECT_EQ(listed.err, "1 key(s) across 1 principal(s):\n") << "--replace left one key";
}

TEST_F(KeysCommandTest, ShortLivedKeysWorkWhileTheKeystoreIsHeld) {
  // Stands in for a running hub: the open store holds the exclusive lock on the file for the whole
  // test.
  auto held = open_embedded_keystore(keystore_);
  ASSERT_TRUE(held) << held.error().one_line();
  // A TTL of 0 is a value, not an absent TTL, so it reaches the range check instead of minting a
  // regular key.
  auto zero = create("svc", "", false, false, 0);
  ASSERT_TRUE(zero.error);
  EXPECT_EQ(zero.error->report(), "Error: --ttl must be 1..=3600 seconds");
  auto made = create("svc", "", false, false, 60);
  ASSERT_EQ(made.status, 0) << report(made);
  EXPECT_TRUE(is_secret_line(made.out));
  EXPECT_EQ(made.err, "created a short-lived key for principal=svc (expires in 60s)\n");
  // Drops the newline, since lookup() is given the bare 64 characters.
  auto secret = made.out.substr(0, 64);
  // The store that was opened before the key existed accepts it, so a running hub needs no
  // restart.
  EXPECT_EQ((*held)->lookup(secret), StoreResult<std::optional<std::string>>("svc"));
  auto revoked = revoke(made.out);
  EXPECT_EQ(revoked.status, 0) << report(revoked);
  EXPECT_EQ(revoked.err, "revoked\n");

  // Listing does need the store and fails on the lock. This also proves that the lock was in force
  // during the steps above.
  auto blocked = list();
  ASSERT_TRUE(blocked.error);
  EXPECT_EQ(blocked.error->report(), "Error: open keystore\n\nCaused by:\n    0: open " + keystore_ +
                                         "\n    1: the store file is in use by another process (exclusive lock held)");
}

TEST_F(KeysCommandTest, PrincipalRefusals) {
  const std::string kCharset =
      "Error: the principal must be 1 to 128 characters of A-Z, a-z, 0-9, '.', '_', '@' and '-'";
  struct Case {
    std::string principal;
    std::string report;
  };
  // Grouped by the check that answers. White space and control characters (newline, escape) fail
  // the first rule, and the reserved prefixes come next. The right-to-left override U+202E is
  // neither space nor control, so it gets as far as the character rule, as do the comma, the slash
  // and the accented letter. 129 characters is one more than allowed.
  const Case cases[] = {
      {"", "Error: the principal must be non-empty, with no whitespace"},
      {"two words", "Error: the principal must be non-empty, with no whitespace"},
      {"nbsp\xc2\xa0inside", "Error: the principal must be non-empty, with no whitespace"},
      {"group:admins",
       "Error: the principal must not start with the reserved prefix \"group:\" (group:, oidc: and key: name other "
       "kinds of identity)"},
      {"oidc:alice",
       "Error: the principal must not start with the reserved prefix \"oidc:\" (group:, oidc: and key: name other "
       "kinds of identity)"},
      {"key:abc",
       "Error: the principal must not start with the reserved prefix \"key:\" (group:, oidc: and key: name other "
       "kinds of identity)"},
      {"bad\nname", "Error: the principal must be non-empty, with no whitespace"},
      {"bad\x1b[31m", "Error: the principal must be non-empty, with no whitespace"},
      {"bidi\xe2\x80\xaeoverride", kCharset},
      {"ops,id=deadbeef", kCharset},
      {"a/b", kCharset},
      {"caf\xc3\xa9", kCharset},
      {std::string(129, 'n'), kCharset},
  };
  for (const auto& c : cases) {
    auto made = create(c.principal);
    ASSERT_TRUE(made.error) << c.principal;
    EXPECT_EQ(made.error->report(), c.report);
    // ensure must apply the same rules as create. It checks the principal before it reads input,
    // so the secret given here plays no part.
    auto ensured = ensure(c.principal, "s");
    ASSERT_TRUE(ensured.error) << c.principal;
    EXPECT_EQ(ensured.error->report(), c.report);
  }
  EXPECT_EQ(list().err, "0 key(s) across 0 principal(s):\n") << "nothing was stored";
  // Every allowed character, and the longest name.
  for (const std::string& name : {std::string("Ops.team_1@corp-x"), std::string(128, 'n')}) {
    // 128 characters is the upper limit and must pass, where 129 was refused above.
    auto made = create(name);
    EXPECT_EQ(made.status, 0) << report(made);
  }
}

TEST_F(KeysCommandTest, UnwritableStandardOutputRevokesTheNewKey) {
  // /dev/full accepts the open but fails each write with "no space left". The key is already
  // stored when emit() reports this, so the command has to revoke it.
  auto made = run(scratch_, keys(KeysCreate{"svc", false, false, std::nullopt}), config_, "", "/dev/full");
  ASSERT_TRUE(made.error);
  EXPECT_EQ(made.error->report(),
            "Error: write the new secret to standard output (the key was revoked again; nothing was created)");
  // Checks the store itself, not just the message: no key may remain.
  EXPECT_EQ(list().err, "0 key(s) across 0 principal(s):\n");
}

TEST_F(KeysCommandTest, ConfigWithoutDatabaseUrlUsesTheKeystoreFile) {
  config_ = write_config("");
  auto made = create("svc");
  ASSERT_EQ(made.status, 0) << report(made);
  // No note about Postgres: a configuration file alone does not switch stores, only its
  // database_url does.
  EXPECT_EQ(made.err.find("keystore backend"), std::string::npos);
  // The configuration names another file, data/keystore.redb, under [auth]. The command must use
  // the path from its own argument.
  EXPECT_TRUE(std::filesystem::exists(keystore_));
}

TEST_F(KeysCommandTest, ConfigNamingAnUnsetVariableFails) {
  // Relies on this variable being absent from the environment of the test run.
  config_ = write_config("database_url = \"$ZELM_STORE_TEST_UNSET\"\n");
  auto listed = list();
  ASSERT_TRUE(listed.error);
  EXPECT_EQ(listed.error->report(),
            "Error: [auth] database_url references $ZELM_STORE_TEST_UNSET but that environment variable is unset; "
            "refusing to fall back to the local redb keystore (would serve auth from a stale store and ignore "
            "centrally-revoked keys). Set ZELM_STORE_TEST_UNSET or remove [auth] database_url.");
  // The command must stop before it opens the local store, since even creating that file would
  // mean it had fallen back.
  EXPECT_FALSE(std::filesystem::exists(keystore_)) << "nothing is opened";
}

TEST_F(KeysCommandTest, PostgresMode) {
  // Needs a real server, so the test is skipped where none is configured.
  if (!testing::admin_database_url()) GTEST_SKIP() << "ZELM_TEST_DATABASE_URL is not set";
  auto db = testing::PgTestDatabase::create(*testing::admin_database_url());
  ASSERT_TRUE(db) << db.error();
  config_ = write_config("database_url = \"" + (*db)->url() + "\"\n");
  // Each command that opens the store in this mode prints this line first, so the expected texts
  // below begin with it.
  const std::string note = "keystore backend: Postgres (from " + *config_ +
                           " [auth] database_url) \u2014 --keystore is ignored in this mode\n";

  auto made = create("svc-a");
  ASSERT_EQ(made.status, 0) << report(made);
  EXPECT_TRUE(is_secret_line(made.out));
  EXPECT_EQ(made.err, note + "created key for principal=svc-a. The secret above is displayed ONCE; store it now.\n");
  EXPECT_FALSE(std::filesystem::exists(keystore_)) << "--keystore is not opened";

  // A one-byte secret is enough for ensure; the 32-byte minimum belongs to `create` with a secret
  // from standard input.
  ASSERT_EQ(ensure("b", "x").status, 0);
  auto listed = list();
  EXPECT_EQ(listed.err, note + "2 key(s) across 2 principal(s):\n");
  EXPECT_EQ(listed.out, "b\nsvc-a\n");

  auto registered = create("svc-a", std::string(40, 'k') + "\n", true);
  ASSERT_TRUE(registered.error);
  EXPECT_EQ(registered.error->report(),
            "Error: register key\n\nCaused by:\n    --secret-stdin is supported on the local (redb) keystore only");
  // The note is there because the refusal comes from the opened PostgreSQL store, after the secret
  // had passed its checks.
  EXPECT_EQ(registered.err, note);

  // Refused on the strength of the configuration alone, before any store is opened.
  auto short_lived = create("svc", "", false, false, 60);
  ASSERT_TRUE(short_lived.error);
  EXPECT_EQ(short_lived.error->report(),
            "Error: --ttl mints a short-lived key beside the local keystore, but " + *config_ +
                " sets [auth] database_url: the hub would never accept it; create a regular key instead");

  // The secret is first looked for among the short-lived keys beside the keystore path; finding
  // none there, the command goes on to the database.
  auto revoked = revoke(made.out);
  EXPECT_EQ(revoked.status, 0) << report(revoked);
  EXPECT_EQ(revoked.err, note + "revoked\n");
  // The same principal and secret as the earlier ensure, so nothing is added.
  auto ensured = ensure("b", "x");
  EXPECT_EQ(ensured.err, note + "already present: key for principal=b\n");
}

TEST_F(KeysCommandTest, PostgresUnreachable) {
  // Port 1 on the loopback address is expected to have no listener, and the two-second limit keeps
  // the test short if the attempt hangs.
  config_ = write_config("database_url = \"postgresql://nobody@127.0.0.1:1/none?connect_timeout=2\"\n");
  auto listed = list();
  ASSERT_TRUE(listed.error);
  EXPECT_EQ(listed.error->message(), "connect Postgres keystore");
  // Only the first cause is compared, which names the step that failed.
  EXPECT_EQ(listed.error->causes().front(), "connect to Postgres");
}

}  // namespace
}  // namespace zelm::store
