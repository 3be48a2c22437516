/*
 * Runs the policy and plug-in commands through their public entry points, on real files in a
 * temporary directory, with both output streams captured in strings. The fixture's keygen supplies
 * a seed file and its public key, which the signing tests use to sign bundles, alter them and
 * verify again. The tests separate three outcomes: status 0, status 1 with a "verify failed" line,
 * and a returned error. Captured text accumulates over commands, so a test clears `cap` before
 * checking a later command's output.
 */
#include "hub/guards/signing_command.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "hub/guards/internal/test_support.h"

namespace zelm::guards {
namespace {

using internal::TempDir;

struct Captured {
  std::string out, err;
  CommandOutput io() {
    // The writers hold `this`, so the Captured object must stay in place and outlive the
    // CommandOutput.
    return {[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

struct Signing : ::testing::Test {
  TempDir dir;
  Captured cap;

  std::string keygen(const std::string& out) {
    auto status = run_policy_command({KeygenAction{out}}, cap.io());
    EXPECT_TRUE(status.has_value()) << status.error().report();
    // Drops the newline after the 64 hex digits, leaving text that can be passed as a public key.
    std::string pub = cap.out.substr(0, 64);
    // Clears the strings in place, so a test's own checks do not see keygen's output.
    cap = {};
    return pub;
  }
};

TEST_F(Signing, KeygenWritesASeedInNewDirectories) {
  // Neither `a` nor `a/b` is created beforehand, so keygen has to make both.
  const std::string out = dir.file("a/b/seed.key");
  auto status = run_policy_command({KeygenAction{out}}, cap.io());
  ASSERT_TRUE(status.has_value()) << status.error().report();
  EXPECT_EQ(*status, 0);
  // 32 key bytes give 64 hex digits, plus the newline.
  ASSERT_EQ(cap.out.size(), 65u);
  EXPECT_EQ(cap.out.back(), '\n');
  EXPECT_EQ(cap.err, "wrote signing seed to " + out +
                         " (mode 0600). Public key above — copy into [policy].signing_key_pubkey.\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(Signing, KeygenNeverReplacesAFile) {
  const std::string out = dir.write("seed.key", "keep me");
  auto status = run_policy_command({KeygenAction{out}}, cap.io());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "write " + out);
  // Error 17 is EEXIST on Linux, which open answers when O_EXCL meets an existing name.
  EXPECT_EQ(status.error().causes().at(0), "File exists (os error 17)");
  EXPECT_EQ(*fs::read_file(out), "keep me");
  EXPECT_TRUE(cap.out.empty());
}

TEST_F(Signing, SignAndVerifyBothKinds) {
  const std::string seed = dir.file("seed.key");
  const std::string pub = keygen(seed);
  const std::string policy = dir.write("policy.toml", "[principals.a]\n");
  // The explicit length 5 keeps the leading NUL, at which a plain literal would end. No
  // router.toml is written, so the signature covers the component alone.
  const std::string wasm = dir.write("router.wasm", std::string("\0asm\x01", 5));

  ASSERT_EQ(*run_policy_command({SignAction{policy, seed}}, cap.io()), 0);
  EXPECT_EQ(cap.err, "wrote " + policy + ".sig\n");
  EXPECT_EQ(fs::read_file(policy + ".sig")->size(), 64u);
  // One seed signs both kinds; the plug-in command has no keygen of its own.
  ASSERT_EQ(*run_plugin_command({SignAction{wasm, seed}}, cap.io()), 0);
  cap = {};

  // Blanks and a newline around the key are accepted, as left by pasting or by reading it from a
  // file.
  EXPECT_EQ(*run_policy_command({VerifyAction{policy, " " + pub + "\n"}}, cap.io()), 0);
  EXPECT_EQ(cap.err, "ok\n");
  cap = {};
  // Hex digits count in either case.
  std::string upper = pub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*run_plugin_command({VerifyAction{wasm, upper}}, cap.io()), 0);
  EXPECT_EQ(cap.err, "ok\n");
  EXPECT_TRUE(cap.out.empty());
}

TEST_F(Signing, VerifyFailures) {
  const std::string seed = dir.file("seed.key");
  const std::string pub = keygen(seed);
  const std::string policy = dir.write("policy.toml", "[principals.a]\n");
  const std::string wasm = dir.write("router.wasm", "component");
  ASSERT_TRUE(run_policy_command({SignAction{policy, seed}}, cap.io()).has_value());
  ASSERT_TRUE(run_plugin_command({SignAction{wasm, seed}}, cap.io()).has_value());
  cap = {};

  // Same length, one letter changed, so only the signature check can notice it; the text would
  // still be a well-formed table.
  dir.write("policy.toml", "[principals.b]\n");
  EXPECT_EQ(*run_policy_command({VerifyAction{policy, pub}}, cap.io()), 1);
  EXPECT_EQ(cap.err, "verify failed: signature verify failed for " + policy + "\n");
  cap = {};
  dir.write("router.wasm", "componenT");
  EXPECT_EQ(*run_plugin_command({VerifyAction{wasm, pub}}, cap.io()), 1);
  EXPECT_EQ(cap.err, "verify failed: signature error\n");
  cap = {};

  // A 65-byte signature: policy verify reports it, plugin verify errors.
  std::string sig = *fs::read_file(wasm + ".sig");
  // 64 signature bytes and a newline make 65.
  dir.write("router.wasm.sig", sig + "\n");
  auto plugin = run_plugin_command({VerifyAction{wasm, pub}}, cap.io());
  ASSERT_FALSE(plugin.has_value());
  EXPECT_EQ(plugin.error().message(), "signature must be 64 bytes");
  // These bytes sign the component, not the policy, but the length is refused before that matters.
  dir.write("policy.toml.sig", sig + "\n");
  EXPECT_EQ(*run_policy_command({VerifyAction{policy, pub}}, cap.io()), 1);
  EXPECT_EQ(cap.err, "verify failed: signature must be 64 bytes\n");
  cap = {};

  // A good signature over bytes that are not a policy.
  dir.write("policy.toml", "not toml [");
  // Signing does not parse the bundle, so even this text gets a signature; the parse failure
  // appears only in verify.
  ASSERT_TRUE(run_policy_command({SignAction{policy, seed}}, cap.io()).has_value());
  cap = {};
  EXPECT_EQ(*run_policy_command({VerifyAction{policy, pub}}, cap.io()), 1);
  // rfind with position 0 tests for a prefix, leaving the parser's own detail open.
  EXPECT_EQ(cap.err.rfind("verify failed: parse " + policy + ": ", 0), 0u) << cap.err;

  // 62 hex digits are 31 bytes. A bad key is a returned error, not a failed verification.
  auto short_key = run_policy_command({VerifyAction{policy, pub.substr(0, 62)}}, cap.io());
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().one_line(), "parse --pubkey: pubkey must be 32 bytes (64 hex chars)");
  // The component is read before its signature, so the error names the component.
  auto missing = run_plugin_command({VerifyAction{dir.file("none.wasm"), pub}}, cap.io());
  EXPECT_EQ(missing.error().message(), "read " + dir.file("none.wasm"));
}

TEST_F(Signing, SignRefusesAKeyOfTheWrongLength) {
  const std::string bundle = dir.write("b.toml", "x");
  // One byte too long but far below the 4096-byte read limit, so it is the exact size test that
  // refuses it.
  const std::string key = dir.write("seed.key", std::string(33, 'k'));
  auto status = run_policy_command({SignAction{bundle, key}}, cap.io());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "signing key must be 32 bytes");
  auto missing = run_plugin_command({SignAction{bundle, dir.file("nokey")}}, cap.io());
  EXPECT_EQ(missing.error().message(), "read " + dir.file("nokey"));
  // The key is still the bad one, yet the bundle's error comes back, which pins the order of
  // reading.
  auto no_bundle = run_plugin_command({SignAction{dir.file("nob"), key}}, cap.io());
  EXPECT_EQ(no_bundle.error().message(), "read " + dir.file("nob"));
}

}  // namespace
}  // namespace zelm::guards
