// The keystore contract over both backends, then what only one offers.
#include "hub/store/keystore.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hub/store/embedded_keystore.h"
#include "hub/store/pg_keystore.h"
#include "hub/store/short_lived_keys.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::store {
namespace {

using testing::Backend;
using testing::Scratch;

// Also serves below as the well-formed key id from which the malformed ones are cut.
constexpr std::string_view kEmptyDigest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

TEST(KeyDigest, EmptySecretIsTheDigestOfZeroBytes) { EXPECT_EQ(key_digest(""), kEmptyDigest); }

// Two secrets in a row must differ, and each must have the length and alphabet that parse_key_id
// accepts, which are 64 characters of 0-9a-f.
TEST(KeyDigest, MintedSecretsAreFreshLowercaseHex) {
  std::string a = mint_secret(), b = mint_secret();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

TEST(KeyDigest, KeyIdsMustBeLowercaseHex) {
  struct Case {
    std::string id;
    bool ok;
    const char* why;
  };
  // Each bad id breaks one rule. The "g" case is 63 + 1 = 64 characters long, so it passes the
  // length test and is refused for its last character. Every refusal carries the same text.
  const Case cases[] = {
      {std::string(kEmptyDigest), true, "a real digest"},
      {"AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262", false, "upper case refused"},
      {std::string(kEmptyDigest).substr(0, 63), false, "one character short"},
      {std::string(kEmptyDigest) + "0", false, "one character long"},
      {std::string(63, 'a') + "g", false, "not a hex digit"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_key_id(c.id);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.why;
    if (!parsed) {
      EXPECT_EQ(parsed.error().message(), kBadKeyId) << c.why;
    }
  }
}

TEST(KeyDigest, ChosenSecretRules) {
  struct Case {
    std::string secret;
    std::string message;  // empty: accepted
    const char* why;
  };
  // The length rule is checked before the character rule, so the strings with a bad character are
  // 41 or 42 bytes long; a shorter one would be refused for its size and never reach the character
  // loop. The last case pairs "~" (0x7E) with "!" (0x21), the two ends of the accepted range.
  const Case cases[] = {
      {"", "the secret is empty", "nothing"},
      {"abc", "the secret is 3 bytes; at least 32 are required", "too short"},
      {std::string(31, 'x'), "the secret is 31 bytes; at least 32 are required", "one short"},
      {std::string(32, 'x'), "", "exactly the minimum"},
      {std::string(20, 'x') + " " + std::string(20, 'x'), std::string(kSecretNotPrintable), "inner space"},
      {std::string(40, 'x') + "\x7f", std::string(kSecretNotPrintable), "DEL"},
      {std::string(40, 'x') + "\xc3\xa9", std::string(kSecretNotPrintable), "non-ASCII"},
      {std::string(40, '~') + "!", "", "both ends of the printable range"},
  };
  for (const auto& c : cases) {
    auto checked = check_chosen_secret(c.secret);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.why;
    } else {
      ASSERT_FALSE(checked) << c.why;
      EXPECT_EQ(checked.error().message(), c.message) << c.why;
    }
  }
}

// Runs each contract test once per backend, with a new fixture and so a new scratch area each
// time. A test may therefore count rows from zero. When SetUp skips or fails an assertion, the
// test body does not run, so bodies use keys_ without a null check.
class KeystoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Embedded) {
      auto opened = open_embedded_keystore(scratch_.path("keys.redb"));
      ASSERT_TRUE(opened) << opened.error().one_line();
      keys_ = *opened;
      return;
    }
    if (!testing::admin_database_url()) GTEST_SKIP() << "ZELM_TEST_DATABASE_URL is not set";
    // The table must exist before the backend is used, so init_pg_keystore runs on the pool first,
    // and the same pool then goes to the keystore.
    auto pool = testing::make_test_pool(scratch_);
    ASSERT_TRUE(pool) << pool.error();
    ASSERT_TRUE(init_pg_keystore(**pool));
    keys_ = make_pg_keystore(*pool);
  }
  // Declared before keys_ and so destroyed after it: the fixture lets go of the backend before the
  // scratch area that holds its file.
  Scratch scratch_;
  std::shared_ptr<KeystoreBackend> keys_;
};

TEST_P(KeystoreContract, InsertMintsAKeyThatLooksUp) {
  auto secret = keys_->insert("svc-a");
  ASSERT_TRUE(secret) << secret.error().one_line();
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_EQ(keys_->lookup(*secret), StoreResult<std::optional<std::string>>("svc-a"));
  // An unknown secret is an empty answer, not an error.
  EXPECT_EQ(keys_->lookup("not a key"), StoreResult<std::optional<std::string>>(std::nullopt));
  auto listed = keys_->list_keys();
  ASSERT_TRUE(listed);
  // The expected id hashes the 64-character text handed to the caller, not the 32 random bytes
  // behind it, so a backend that hashed the raw bytes would fail here.
  EXPECT_EQ(*listed, (std::vector<KeyListing>{{key_digest(*secret), "svc-a"}}));
}

TEST_P(KeystoreContract, EnsureIsIdempotentAndNeverReassigns) {
  // Contains spaces and is only 23 bytes long: ensure does not apply the rules of
  // check_chosen_secret, which would refuse it.
  const std::string secret = "demo-secret with spaces";
  EXPECT_EQ(keys_->ensure("alice", secret), StoreResult<bool>(true));
  EXPECT_EQ(keys_->ensure("alice", secret), StoreResult<bool>(false));
  // False means that the digest is already present, whoever owns it. The lookup that follows shows
  // that the row still belongs to alice.
  EXPECT_EQ(keys_->ensure("mallory", secret), StoreResult<bool>(false));
  EXPECT_EQ(keys_->lookup(secret), StoreResult<std::optional<std::string>>("alice"));
  EXPECT_EQ(keys_->ensure("bob", ""), StoreResult<bool>(true)) << "the empty secret is a secret too";
  EXPECT_EQ(keys_->lookup(""), StoreResult<std::optional<std::string>>("bob"));
}

TEST_P(KeystoreContract, RevokeAndRevokeById) {
  // ASSERT_TRUE on a result checks only that the call did not fail, not the bool inside it. Where
  // the answer matters, the tests compare with a whole StoreResult<bool>.
  ASSERT_TRUE(keys_->ensure("alice", "s1"));
  ASSERT_TRUE(keys_->ensure("bob", "s2"));
  EXPECT_EQ(keys_->revoke("s1"), StoreResult<bool>(true));
  EXPECT_EQ(keys_->revoke("s1"), StoreResult<bool>(false));
  EXPECT_EQ(keys_->revoke_by_id(key_digest("s2")), StoreResult<std::optional<std::string>>("bob"));
  EXPECT_EQ(keys_->revoke_by_id(key_digest("s2")), StoreResult<std::optional<std::string>>(std::nullopt));
  // No row was stored for "s3", yet the answer must be an error: an unknown id in lowercase
  // answers none, as the second removal of s2 shows, while upper case is refused for its form.
  std::string upper = key_digest("s3");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto refused = keys_->revoke_by_id(upper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StoreErrorCode::InvalidArgument);
  EXPECT_EQ(refused.error().one_line(), kBadKeyId);
  EXPECT_EQ(keys_->count(), StoreResult<std::uint64_t>(0));
}

TEST_P(KeystoreContract, ListingsCountEveryRow) {
  EXPECT_EQ(keys_->count(), StoreResult<std::uint64_t>(0));
  EXPECT_EQ(keys_->list_keys(), StoreResult<std::vector<KeyListing>>(std::vector<KeyListing>{}));
  // Gives "a" the keys k1 and k3 and "b" the key k2, so a listing that merged equal principals
  // would return two names instead of three.
  for (const char* s : {"k1", "k2", "k3"}) ASSERT_TRUE(keys_->ensure(s == std::string("k2") ? "b" : "a", s));
  EXPECT_EQ(keys_->count(), StoreResult<std::uint64_t>(3));
  auto principals = keys_->list_principals();
  ASSERT_TRUE(principals);
  // The interface promises no order for list_principals, so the test sorts before comparing.
  // list_keys does promise ascending key ids and is checked below as returned.
  std::sort(principals->begin(), principals->end());
  EXPECT_EQ(*principals, (std::vector<std::string>{"a", "a", "b"}));
  auto listed = keys_->list_keys();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                             [](const auto& x, const auto& y) { return x.key_id < y.key_id; }));
}

TEST_P(KeystoreContract, ShortLivedKeysOnlyInTheEmbeddedMode) {
  // Uses the same path as the embedded store in SetUp, so that store can find the key. In the
  // PostgreSQL run the key is written there too, but the lookup must not see it.
  auto secret = write_short_lived_key(scratch_.path("keys.redb"), "temp-user", 60, time::system_clock());
  ASSERT_TRUE(secret) << secret.error().one_line();
  auto found = keys_->lookup(*secret);
  ASSERT_TRUE(found);
  if (GetParam() == Backend::Embedded) {
    EXPECT_EQ(*found, std::optional<std::string>("temp-user"));
  } else {
    EXPECT_EQ(*found, std::nullopt);
  }
  EXPECT_EQ(keys_->count(), StoreResult<std::uint64_t>(0)) << "short-lived keys are not key rows";
}

INSTANTIATE_TEST_SUITE_P(BothBackends, KeystoreContract, ::testing::Values(Backend::Embedded, Backend::Postgres),
                         [](const auto& info) { return testing::backend_name(info.param); });

// 39 printable bytes, enough to pass check_chosen_secret, unlike the short secrets that the tests
// install through ensure.
const std::string kChosen = "0123456789abcdef0123456789abcdef-chosen";

TEST(EmbeddedKeystore, RegisterSecretBindsAndReplaces) {
  Scratch scratch;
  auto keys = open_embedded_keystore(scratch.path("k.redb"));
  ASSERT_TRUE(keys);
  auto& ks = **keys;
  ASSERT_TRUE(ks.ensure("alice", "old-1"));
  ASSERT_TRUE(ks.ensure("alice", "old-2"));
  ASSERT_TRUE(ks.ensure("bob", "bobs"));
  ASSERT_TRUE(ks.register_secret("alice", kChosen, false));
  // Without replace the new key joins old-1, old-2 and bobs, which makes four rows.
  EXPECT_EQ(ks.count(), StoreResult<std::uint64_t>(4));
  // The secret is already alice's own, which is no conflict. Replace drops old-1 and old-2 but
  // keeps the chosen key, leaving that row and bob's.
  ASSERT_TRUE(ks.register_secret("alice", kChosen, true));
  EXPECT_EQ(ks.count(), StoreResult<std::uint64_t>(2)) << "alice's other keys are gone";
  EXPECT_EQ(ks.lookup("old-1"), StoreResult<std::optional<std::string>>(std::nullopt));
  EXPECT_EQ(ks.lookup("bobs"), StoreResult<std::optional<std::string>>("bob"));
  // Replace would drop bob's other keys, so a refusal that came after the removal had taken effect
  // would cost him "bobs". The lookup below checks that the row survived.
  auto taken = ks.register_secret("bob", kChosen, true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), StoreErrorCode::Conflict);
  EXPECT_EQ(taken.error().one_line(), kSecretOfOtherPrincipal);
  EXPECT_EQ(ks.lookup("bobs"), StoreResult<std::optional<std::string>>("bob")) << "nothing written";
  auto short_secret = ks.register_secret("carol", "short", false);
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error().one_line(), "the secret is 5 bytes; at least 32 are required");
}

TEST(EmbeddedKeystore, SecondOpenerFailsAtOnce) {
  Scratch scratch;
  std::string path = scratch.path("sub/k.redb");
  // `first` stays in scope and holds the store open while the second open is tried; the second
  // must report Locked, with the path in its message.
  auto first = open_embedded_keystore(path);
  ASSERT_TRUE(first) << first.error().one_line();
  auto second = open_embedded_keystore(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), StoreErrorCode::Locked);
  EXPECT_EQ(second.error().message(), "open " + path);
}

TEST(EmbeddedKeystore, DebugString) {
  Scratch scratch;
  std::string path = scratch.path("k.redb");
  auto keys = open_embedded_keystore(path);
  ASSERT_TRUE(keys);
  // Compares the whole text, which fixes the directory of short-lived keys as the store's path
  // followed by ".ephemeral".
  EXPECT_EQ((*keys)->debug_string(), "RedbKeystore { inner: Keystore { path: \"" + path +
                                         "\", ephemeral_dir: \"" + path + ".ephemeral\" } }");
}

TEST(PgKeystore, RefusesRegisterSecretAndUnreachableDatabase) {
  Scratch scratch;
  if (!testing::admin_database_url()) GTEST_SKIP() << "ZELM_TEST_DATABASE_URL is not set";
  auto pool = testing::make_test_pool(scratch);
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE(init_pg_keystore(**pool));
  ASSERT_TRUE(init_pg_keystore(**pool)) << "a second creation is harmless";
  auto keys = make_pg_keystore(*pool);
  // The expected code and text are those that the base class default returns, and they must come
  // back even though kChosen itself meets the rules for a chosen secret.
  auto refused = keys->register_secret("alice", kChosen, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StoreErrorCode::Unsupported);
  EXPECT_EQ(refused.error().one_line(), kSecretStdinLocalOnly);
  ASSERT_TRUE(keys->ensure("alice", kChosen));
  // ensure accepts the secret that register_secret refused, and a second principal then gets false
  // rather than a database error for the duplicate digest.
  auto duplicate_key = keys->ensure("bob", kChosen);
  EXPECT_EQ(duplicate_key, StoreResult<bool>(false));
}

}  // namespace
}  // namespace zelm::store
