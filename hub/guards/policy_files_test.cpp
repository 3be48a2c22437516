/*
 * Runs the key parser, the signed and unsigned file readers and the start-up load against files
 * written to a temporary directory. Signatures are made over the exact bytes written, so a refusal
 * comes from the one input a step changes. Error texts are compared literally, which ties these
 * tests to the order of the readers' checks. The start-up tests share a fixture that begins with
 * an unsigned global file and no key, then vary the local file, the signatures and the key.
 */
#include "hub/guards/policy_files.h"

#include <gtest/gtest.h>

#include "base/crypto/hex.h"
#include "hub/guards/internal/test_support.h"

namespace zelm::guards {
namespace {

using internal::signature_of;
using internal::TempDir;
using internal::test_keypair;

constexpr std::string_view kPolicy = "[principals.\"key:a\"]\nconnectors = [\"x\"]\n";

std::string chain(const Error& e) { return e.one_line(); }

TEST(PubkeyText, AcceptsEitherCaseAndSpaceAround) {
  auto pair = test_keypair();
  std::string hex = crypto::hex_encode(pair.public_key);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {hex, upper, "  " + hex + "\n", "\t" + upper + " \r\n"}) {
    auto key = parse_pubkey_hex(text);
    ASSERT_TRUE(key.has_value()) << text;
    EXPECT_EQ(*key, pair.public_key);
  }
}

TEST(PubkeyText, RefusalsNameTheStep) {
  auto pair = test_keypair();
  std::string hex = crypto::hex_encode(pair.public_key);
  // 63 digits is an odd number, so decoding fails before the length in bytes is looked at.
  EXPECT_EQ(parse_pubkey_hex(hex.substr(0, 63)).error().message(), "decode pubkey hex");
  EXPECT_EQ(parse_pubkey_hex("zz" + hex.substr(2)).error().message(), "decode pubkey hex");
  // 62 digits decode cleanly to 31 bytes and, below, 66 digits to 33, so both reach the length
  // check.
  EXPECT_EQ(parse_pubkey_hex(hex.substr(0, 62)).error().message(), "pubkey must be 32 bytes (64 hex chars)");
  EXPECT_EQ(parse_pubkey_hex(hex + "00").error().message(), "pubkey must be 32 bytes (64 hex chars)");
  // y = 2 is no curve point; the identity has small order.
  EXPECT_EQ(parse_pubkey_hex("02" + std::string(62, '0')).error().message(), "parse Ed25519 verifying key");
  // The y coordinate is stored little-endian, so 01 and 31 zero bytes spell y = 1, a point that
  // decodes but is refused for its order.
  EXPECT_EQ(parse_pubkey_hex("01" + std::string(62, '0')).error().message(), "parse Ed25519 verifying key");
}

TEST(SignedFile, ReadsAVerifiedDocument) {
  TempDir dir;
  auto pair = test_keypair();
  std::string path = dir.write("policy.toml", kPolicy);
  dir.write("policy.toml.sig", signature_of(pair, kPolicy));
  auto doc = read_signed_file(path, pair.public_key);
  ASSERT_TRUE(doc.has_value()) << doc.error().report();
  EXPECT_TRUE(doc->principals.at("key:a").connectors.contains("x"));
}

// The stages overwrite the same two files in the order of the reader's checks: a later stage
// passes the checks before it, so the text shows how far the read came.
TEST(SignedFile, EveryStepFailsWithItsText) {
  TempDir dir;
  auto pair = test_keypair();
  auto other = test_keypair(9);
  std::string path = dir.file("p.toml");
  // Missing document.
  EXPECT_EQ(read_signed_file(path, pair.public_key).error().message(), "read " + path);
  // Missing signature.
  dir.write("p.toml", kPolicy);
  auto no_sig = read_signed_file(path, pair.public_key);
  EXPECT_EQ(no_sig.error().message(), "read sig " + path + ".sig");
  EXPECT_EQ(no_sig.error().causes().at(0), "No such file or directory (os error 2)");
  // A signature with a newline added by an editor.
  dir.write("p.toml.sig", signature_of(pair, kPolicy) + "\n");
  EXPECT_EQ(read_signed_file(path, pair.public_key).error().message(), "signature must be 64 bytes");
  dir.write("p.toml.sig", std::string(10000, 'x'));
  EXPECT_EQ(read_signed_file(path, pair.public_key).error().message(), "signature must be 64 bytes");
  // Another key, and a changed byte.
  dir.write("p.toml.sig", signature_of(other, kPolicy));
  EXPECT_EQ(read_signed_file(path, pair.public_key).error().message(), "signature verify failed for " + path);
  dir.write("p.toml.sig", signature_of(pair, kPolicy));
  std::string changed(kPolicy);
  // The byte at index 3 turns "[principals" into "[prXncipals" while the signature still covers
  // the old bytes.
  changed[3] = 'X';
  dir.write("p.toml", changed);
  EXPECT_EQ(read_signed_file(path, pair.public_key).error().message(), "signature verify failed for " + path);
  // Signed bytes that are not UTF-8, then signed bytes that are not a policy.
  const std::string latin1 = "[principals.\"key:\xe9\"]\n";
  // 0xE9 begins a three-byte UTF-8 sequence, yet a quotation mark follows. The bytes are signed as
  // they stand, so only the encoding check refuses them.
  dir.write("p.toml", latin1);
  dir.write("p.toml.sig", signature_of(pair, latin1));
  EXPECT_EQ(read_signed_file(path, pair.public_key).error().message(), "policy bundle not UTF-8");
  dir.write("p.toml", "[principals\n");
  dir.write("p.toml.sig", signature_of(pair, "[principals\n"));
  auto bad_toml = read_signed_file(path, pair.public_key);
  EXPECT_EQ(bad_toml.error().message(), "parse " + path);
  EXPECT_EQ(bad_toml.error().causes().size(), 1u);
}

TEST(UnsignedFile, ReadsAndRefuses) {
  TempDir dir;
  std::string path = dir.write("l.toml", kPolicy);
  EXPECT_TRUE(load_local_file(path).has_value());
  // 0xFF occurs nowhere in UTF-8. The unsigned reader reports it as a read error, where the signed
  // one has a text of its own.
  dir.write("l.toml", "[principals.\"\xff\"]\n");
  EXPECT_EQ(load_local_file(path).error().message(), "read " + path);
  // This is well-formed TOML, so the refusal comes from the policy reader not accepting the key.
  dir.write("l.toml", "nope = 1\n");
  EXPECT_EQ(load_local_file(path).error().message(), "parse " + path);
}

struct StartupFixture : ::testing::Test {
  TempDir dir;
  crypto::Ed25519KeyPair pair = test_keypair();
  config::PolicyCfg cfg;

  void SetUp() override { cfg.global_file = dir.write("global.toml", kPolicy); }
  // Writes the file and its signature from the same bytes, so the pair matches. Reusing a name
  // keeps the path already held in cfg valid.
  void sign(std::string_view name, std::string_view bytes) {
    dir.write(name, bytes);
    dir.write(std::string(name) + ".sig", signature_of(pair, bytes));
  }
  std::string hex() const { return crypto::hex_encode(pair.public_key); }
};

TEST_F(StartupFixture, UnsignedFilesWithMissingLocal) {
  cfg.local_file = dir.file("absent.toml");
  auto loaded = load_startup_policy(cfg);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().report();
  EXPECT_FALSE(loaded->key.has_value());
  EXPECT_EQ(principal_count(*loaded->state), 1u);
  EXPECT_TRUE(loaded->state->local.load()->principals.empty());
}

TEST_F(StartupFixture, LocalTightensTheGlobalFile) {
  cfg.local_file = dir.write("local.toml", "[principals.\"key:a\"]\nconnectors = []\n");
  auto loaded = load_startup_policy(cfg);
  ASSERT_TRUE(loaded.has_value());
  // The global list holding x, merged with an empty local list, leaves no connector, while the
  // stored global document keeps its one.
  EXPECT_FALSE(acl_allows(*loaded->state, "key:a", {}, "x"));
  EXPECT_EQ(loaded->state->global.load()->principals.at("key:a").connectors.size(), 1u);
}

TEST_F(StartupFixture, SignedModeNeedsSignatures) {
  cfg.signing_key_pubkey = hex();
  auto unsigned_global = load_startup_policy(cfg);
  ASSERT_FALSE(unsigned_global.has_value());
  EXPECT_EQ(chain(unsigned_global.error()), "load policy: load signed global policy: read sig " + cfg.global_file +
                                                ".sig: No such file or directory (os error 2)");
  sign("global.toml", kPolicy);
  cfg.local_file = dir.write("local.toml", kPolicy);
  auto unsigned_local = load_startup_policy(cfg);
  ASSERT_FALSE(unsigned_local.has_value());
  EXPECT_EQ(unsigned_local.error().message(), "load policy");
  EXPECT_EQ(unsigned_local.error().causes().at(0), "load signed local policy");
  sign("local.toml", kPolicy);
  auto loaded = load_startup_policy(cfg);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().report();
  EXPECT_EQ(loaded->key, pair.public_key);
}

TEST_F(StartupFixture, ContextsOfEachFailure) {
  cfg.signing_key_pubkey = "abc";
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // tail open.
  EXPECT_EQ(chain(load_startup_policy(cfg).error()).rfind("parse policy.signing_key_pubkey: decode pubkey hex", 0), 0u);
  // The key has to go first, since its error comes before any file is read.
  cfg.signing_key_pubkey.reset();
  cfg.local_file = dir.write("local.toml", "\xff");
  auto bad_local = load_startup_policy(cfg);
  EXPECT_EQ(chain(bad_local.error()).rfind("load policy: load local policy: read " + *cfg.local_file, 0), 0u);
  cfg.local_file.reset();
  // The unclosed group is a valid TOML string but no valid expression, so the file loads and
  // compiling the merged policy fails, with no file context around the error.
  dir.write("global.toml", "[principals.\"group:x\"]\ndeny_patterns = [\"(\"]\n");
  auto bad_pattern = load_startup_policy(cfg);
  EXPECT_EQ(chain(bad_pattern.error()).rfind("load policy: compile deny_patterns for principal group:x: ", 0), 0u);
  cfg.global_file = dir.file("missing.toml");
  EXPECT_EQ(chain(load_startup_policy(cfg).error()).rfind("load policy: load global policy: read ", 0), 0u);
}

}  // namespace
}  // namespace zelm::guards
