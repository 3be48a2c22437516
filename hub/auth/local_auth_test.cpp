/*
 * Checks the credential file format, start-up loading, session tokens and the attempt limiter
 * against real files in scratch directories. Times are passed in as small plain numbers, so expiry
 * and window edges are tested to the second without waiting. Session tests sign with a fixed
 * secret that sample_creds() also puts into the LocalAuth, which is what lets minted tokens
 * verify. The loading tests capture the log, and where a first start succeeds also standard error,
 * because the two channels must carry different things.
 */
#include "hub/auth/local_auth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto/hex.h"
#include "hub/auth/password.h"
#include "hub/store/testing/log_capture.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::auth {
namespace {

using store::testing::LogCapture;
using store::testing::Scratch;
using store::testing::read_all;
using store::testing::write_all;

// 64 hex digits, the length fresh_session_secret produces, so the decoded key has 32 bytes.
constexpr std::string_view kSecretHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The hash "invalid" matches no password, which suits these tests: none of them signs in with this
// record.
Creds sample_creds() {
  return Creds{.username = "admin", .password_hash = "invalid", .must_change = false,
               .session_secret_hex = std::string(kSecretHex)};
}

// Dereferences without a check, so `hex` must be valid hex of even length.
std::vector<std::uint8_t> key_of(std::string_view hex) { return *crypto::hex_decode(hex); }

TEST(Creds, FileTextIsPrettyInFieldOrderWithoutFinalNewline) {
  // Compares the exact text, so a change of field order, indent or final newline shows up here
  // even though it would still decode.
  EXPECT_EQ(encode_creds(sample_creds()),
            "{\n  \"username\": \"admin\",\n  \"password_hash\": \"invalid\",\n  \"must_change\": false,\n"
            "  \"session_secret_hex\": \"" + std::string(kSecretHex) + "\"\n}");
  EXPECT_EQ(decode_creds(encode_creds(sample_creds())), sample_creds());
}

TEST(Creds, DecodeTable) {
  // The base row; the short values show that decoding checks presence and type but not the length
  // of the secret.
  const std::string ok =
      R"({"username":"u","password_hash":"h","must_change":true,"session_secret_hex":"ab"})";
  EXPECT_TRUE(decode_creds(ok));
  EXPECT_TRUE(decode_creds(" \n" + ok + "\n ")) << "white space around the object";
  EXPECT_TRUE(decode_creds(R"({"username":"u","password_hash":"h","must_change":true,"session_secret_hex":"ab","x":1})"))
      << "unknown keys are ignored";
  // Each row departs from the valid text in one way, and the second member is printed when a row
  // is wrongly accepted.
  const std::pair<std::string, const char*> bad[] = {
      {R"({"username":"u","password_hash":"h","session_secret_hex":"ab"})", "must_change missing"},
      {R"({"username":"u","username":"v","password_hash":"h","must_change":true,"session_secret_hex":"ab"})", "duplicate"},
      {R"({"username":"u","password_hash":"h","must_change":"yes","session_secret_hex":"ab"})", "wrong type"},
      {ok + "x", "trailing characters"},
      {"   ", "white space only"},
      {"not json", "not JSON"},
  };
  for (const auto& [text, why] : bad) EXPECT_FALSE(decode_creds(text)) << why;
}

TEST(LoadCredentials, FirstStartCreatesTheInitialRecord) {
  Scratch scratch;
  const std::string path = scratch.path("admin-auth.json");
  LogCapture logs;
  ::testing::internal::CaptureStderr();
  auto auth = load_credentials(path);
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(auth);
  auto creds = auth->current();
  EXPECT_EQ(creds->username, "admin");
  EXPECT_TRUE(creds->must_change);
  EXPECT_EQ(creds->session_secret_hex.size(), 64u);
  EXPECT_TRUE(crypto::hex_decode(creds->session_secret_hex));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps just the permission bits; the mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::access(scratch.path("admin-auth.json.tmp").c_str(), F_OK), 0) << "no temporary left";
  // What was written must equal what the handle holds, or the next start would load a different
  // record.
  EXPECT_EQ(decode_creds(read_all(path)), *creds);
  // The password goes to standard error once, never into the log.
  std::size_t at = printed.find("Password: ");
  ASSERT_NE(at, std::string::npos) << printed;
  // "Password: " is 10 characters long, and the password is 16 random bytes written as 32 hex
  // digits.
  std::string password = printed.substr(at + 10, 32);
  EXPECT_NE(printed.find("admin"), std::string::npos);
  EXPECT_NE(printed.find("/admin/login"), std::string::npos);
  // Ties the printed password to the stored hash: the operator can really sign in with what was
  // shown.
  EXPECT_TRUE(verify_password(password, creds->password_hash));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
  EXPECT_EQ(logs.count("initial credentials created"), 1u);
  // A second start reads the file and prints nothing.
  ::testing::internal::CaptureStderr();
  auto again = load_credentials(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again);
  // Equality includes the session secret, so tokens minted before a restart still verify after it.
  EXPECT_EQ(*again->current(), *creds);
}

TEST(LoadCredentials, FirstStartMakesAMissingDataDirectory) {
  Scratch scratch;
  // Two levels are missing, so the parent has to be created recursively before the write can
  // succeed.
  const std::string path = scratch.path("fresh/data/admin-auth.json");
  LogCapture logs;
  ::testing::internal::CaptureStderr();
  auto auth = load_credentials(path);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(auth);
  EXPECT_EQ(decode_creds(read_all(path)), *auth->current());
  struct stat st{};
  ASSERT_EQ(::stat(scratch.path("fresh/data").c_str(), &st), 0);
  // The mask 0077 picks out the group and other bits, all of which must be clear.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the made directory is private";
}

TEST(LoadCredentials, BrokenFilesDisableLocalSignIn) {
  Scratch scratch;
  const std::string path = scratch.path("admin-auth.json");
  LogCapture logs;
  // The capture covers the whole test, so each message below is expected exactly once in total,
  // and each case must take its own branch.
  write_all(path, "");
  EXPECT_FALSE(load_credentials(path));
  EXPECT_EQ(logs.count("local admin: credential file is empty — local login DISABLED."), 1u);
  // White space is not an empty file: it passes the empty check and fails in the decoder, hence
  // the other message.
  write_all(path, "  \n");
  EXPECT_FALSE(load_credentials(path));
  EXPECT_EQ(logs.count("local admin: credential file is corrupt — local login DISABLED. Fix or remove the file to re-enable"), 1u);
  ::mkdir(scratch.path("dir.json").c_str(), 0700);
  // A directory exists but cannot be read as a file, so this is a read error other than NotFound
  // and must not start the creation of credentials.
  EXPECT_FALSE(load_credentials(scratch.path("dir.json")));
  EXPECT_EQ(logs.count("local admin: cannot read credential file — local login DISABLED"), 1u);
  // A data directory that is a dangling link can be neither made nor written.
  ASSERT_EQ(::symlink(scratch.path("nowhere/deeper").c_str(), scratch.path("dangling").c_str()), 0);
  // Reading through the dangling link reports a missing file, so loading goes down the first-start
  // path; the ignored directory error then surfaces as the failed write.
  EXPECT_FALSE(load_credentials(scratch.path("dangling/admin-auth.json")));
  EXPECT_EQ(logs.count("local admin: cannot write initial credential file — local login DISABLED"), 1u);
  write_all(path, encode_creds(sample_creds()));
  EXPECT_TRUE(load_credentials(path)) << "a hash of \"invalid\" loads (and matches nothing)";
}

TEST(PersistCredentials, RemovesALeftoverTemporary) {
  Scratch scratch;
  const std::string path = scratch.path("admin-auth.json");
  write_all(scratch.path("admin-auth.json.tmp"), "partial");
  ASSERT_TRUE(persist_credentials(path, sample_creds()));
  EXPECT_NE(::access(scratch.path("admin-auth.json.tmp").c_str(), F_OK), 0);
  EXPECT_EQ(read_all(path), encode_creds(sample_creds()));
  // persist_credentials does not create parent directories; load_credentials does that before
  // calling it.
  auto failed = persist_credentials(scratch.path("no/such/admin-auth.json"), sample_creds());
  EXPECT_FALSE(failed);
}

TEST(Session, MintAndVerify) {
  LocalAuth auth("unused", sample_creds());
  auto key = key_of(kSecretHex);
  auto full = mint_session(key, SessionKind::Full, 1000);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->starts_with("zsess.full.1000."));
  // The nonce is 8 bytes as 16 hex digits, then a dot, then the 64-digit MAC: 16 + 16 + 1 + 64 =
  // 97 characters here.
  EXPECT_EQ(full->size(), std::string_view("zsess.full.1000.").size() + 16 + 1 + 64);
  EXPECT_EQ(verify_session(auth, *full, 999), SessionKind::Full);
  EXPECT_EQ(verify_session(auth, *full, 1000), std::nullopt) << "invalid from the second of its expiry";
  auto change = mint_session(key, SessionKind::Change, 1000);
  ASSERT_TRUE(change);
  EXPECT_EQ(verify_session(auth, *change, 0), SessionKind::Change);
}

TEST(Session, TamperedTokensVerifyAsNothing) {
  LocalAuth auth("unused", sample_creds());
  auto token = *mint_session(key_of(kSecretHex), SessionKind::Full, 5000);
  std::string_view t = token;
  std::size_t mac_at = t.rfind('.') + 1;
  // mac_at - 1 is the dot before the MAC, so the search starts one character earlier to find the
  // dot before the nonce. With expiry 5000 the nonce starts at 16 and the MAC at 33.
  std::size_t nonce_at = t.rfind('.', mac_at - 2) + 1;
  // Returns a copy with one character changed for certain: if `c` is already there, the next
  // character is used. The nonce is random, so simply writing 'f' would sometimes leave the token
  // intact.
  auto with = [&](std::size_t at, char c) {
    std::string s(t);
    s[at] = s[at] == c ? static_cast<char>(c + 1) : c;
    return s;
  };
  // Expiries that were altered but still parse lie after the test time 1, so it is the MAC that
  // refuses them: 5000 becomes 9000. The row with a dot in the MAC keeps the length at 64, so it
  // gets past the length check and fails as hex.
  const std::pair<std::string, const char*> rows[] = {
      {"zsess.FULL" + std::string(t.substr(10)), "kind in capitals"},
      {std::string(t.substr(0, t.size() - 2)), "62 hex digits"},
      {token + "00", "66 hex digits"},
      {std::string(t.substr(0, mac_at + 10)) + "." + std::string(t.substr(mac_at + 11)), "a dot in the MAC"},
      {std::string(t.substr(0, mac_at - 1)), "three parts after the prefix"},
      {with(std::string_view("zsess.full.").size(), '9'), "expiry changed"},
      {with(nonce_at, 'f'), "nonce changed"},
      {with(mac_at, 'f'), "MAC changed"},
      {"Zsess" + std::string(t.substr(5)), "prefix case"},
      {"zsess.", "prefix only"},
      {"zsess.full.x.y.z", "expiry not a number"},
      {"zsess.full.99999999999999999999.a." + std::string(64, '0'), "expiry beyond 64 bits"},
  };
  for (const auto& [text, why] : rows) EXPECT_EQ(verify_session(auth, text, 1), std::nullopt) << why;
  // The untouched token still verifies, which shows that the rows failed because of their changes
  // and not because of the key or the time.
  EXPECT_EQ(verify_session(auth, token, 1), SessionKind::Full);
}

TEST(Session, ANewSecretEndsEveryEarlierToken) {
  LocalAuth auth("unused", sample_creds());
  auto full = *mint_session(key_of(kSecretHex), SessionKind::Full, 5000);
  auto change = *mint_session(key_of(kSecretHex), SessionKind::Change, 5000);
  Creds next = sample_creds();
  // Only the secret differs from the old record, so the refusals below come from the key alone.
  next.session_secret_hex = *fresh_session_secret();
  auth.replace(next);
  EXPECT_EQ(verify_session(auth, full, 1), std::nullopt);
  EXPECT_EQ(verify_session(auth, change, 1), std::nullopt);
  Creds broken = sample_creds();
  broken.session_secret_hex = "abc";  // odd length: nothing verifies
  auth.replace(broken);
  EXPECT_EQ(verify_session(auth, full, 1), std::nullopt);
}

TEST(AttemptLimiter, TenPerFixedWindow) {
  LocalAuth auth("unused", sample_creds());
  // The first call, at 100, sets the window start; the later ones do not move it.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(auth.attempt_limited("1.2.3.4", 100 + i)) << i;
  EXPECT_TRUE(auth.attempt_limited("1.2.3.4", 120)) << "the eleventh";
  // 159 - 100 = 59, the last second of the window.
  EXPECT_TRUE(auth.attempt_limited("1.2.3.4", 159)) << "refused attempts keep counting";
  EXPECT_FALSE(auth.attempt_limited("5.6.7.8", 120)) << "other clients are separate";
  EXPECT_FALSE(auth.attempt_limited("1.2.3.4", 160)) << "60 s after the first attempt: a new window";
  // The window now starts at 160 and holds one attempt; time 50 gives age 0, so this is the
  // second.
  EXPECT_FALSE(auth.attempt_limited("1.2.3.4", 50)) << "a clock before the window start counts into it";
}

TEST(AttemptLimiter, FullTable) {
  LocalAuth auth("unused", sample_creds());
  for (std::size_t i = 0; i < kMaxAttemptClients; ++i) {
    // c7 starts at 1000 and all others at 1001, which makes c7 the one oldest window.
    ASSERT_FALSE(auth.attempt_limited("c" + std::to_string(i), 1000 + (i == 7 ? 0 : 1)));
  }
  EXPECT_EQ(auth.attempt_clients(), kMaxAttemptClients);
  // c1 already has one attempt from the filling loop, so nine more reach the limit of 10 and the
  // next is refused.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(auth.attempt_limited("c1", 1010));
  EXPECT_TRUE(auth.attempt_limited("c1", 1010)) << "a known client is counted normally";
  // Every window is fresh: the oldest (c7) gives way, the newcomer is let in.
  EXPECT_FALSE(auth.attempt_limited("newcomer", 1020));
  EXPECT_EQ(auth.attempt_clients(), kMaxAttemptClients);
  // c7 is unknown again and the table is full, so its first call here drops one of the windows
  // from 1001. All ten calls pass because its count restarts at 1.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(auth.attempt_limited("c7", 1020)) << "c7 was dropped and starts afresh";
  // 60 s later every stale window is pruned when a new client arrives.
  EXPECT_FALSE(auth.attempt_limited("late", 1100));
  // By 1100 the youngest windows, from 1020, are 80 seconds old, so pruning empties the table
  // before "late" is added.
  EXPECT_LT(auth.attempt_clients(), 10u);
}

}  // namespace
}  // namespace zelm::auth
