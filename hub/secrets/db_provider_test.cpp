/*
 * Exercises the db provider through its public operations and then inspects or damages the rows
 * underneath. The parameterised tests run once per store backend, with a manual clock that makes
 * the time part of a version predictable; the random suffix is real, so it is checked only for its
 * form. Expected sizes follow from the blob layout: sealing n bytes gives n + 40. Separate plain
 * tests cover store failures, the master key text and the version format, none of which need a
 * choice of backend.
 */
#include "hub/secrets/db_provider.h"

#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "base/json/json.h"
#include "hub/secrets/test_support.h"
#include "hub/store/mem_kv.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::secrets {
namespace {

using store::testing::Backend;

// Different fill values give different master keys, which is how a test gets a provider with the
// wrong key.
MasterKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return MasterKey(bytes);
}

// Members are destroyed in reverse order, so the provider goes first, then the clock and the
// runtime it refers to, then the store, and the scratch area last.
class DbProviderTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    auto made = store::testing::make_backend(GetParam(), scratch_);
    if (!made) {
      // Only a Postgres backend without a configured admin database is skipped. Any other failure
      // to make a backend is a test failure, so a broken store cannot pass unnoticed.
      if (GetParam() == Backend::Postgres && !store::testing::admin_database_url()) GTEST_SKIP() << made.error();
      FAIL() << made.error();
    }
    kv_ = *made;
    // make_db_provider requires the namespace, which build_providers would otherwise have ensured.
    ASSERT_TRUE(kv_->ensure_namespace(kSecretsNamespace));
    clock_.set_wall_ms(1'700'000'000'123);
    provider_ = make_db_provider(kv_, key_of(7), rt_->blocking(), clock_);
  }
  SecretResult<std::string> get(const std::shared_ptr<SecretProvider>& p, std::string_view ref) {
    return rt_->block_on(p->get(*parse_secret_ref(ref)));
  }
  SecretResult<SecretRef> put(std::string name, std::string value) {
    return rt_->block_on(provider_->put(std::move(name), std::move(value)));
  }
  // Pointers and version rows together, in the order the store scans them.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto scanned = kv_->scan(kSecretsNamespace);
    for (auto& pair : *scanned) out.push_back(pair.key);
    return out;
  }
  // The first dereference takes the result, the second the optional inside it, so the key must
  // exist.
  std::string row(const std::string& key) { return **kv_->get(kSecretsNamespace, key); }

  store::testing::Scratch scratch_;
  std::shared_ptr<store::KvStore> kv_;
  std::unique_ptr<runtime::Runtime> rt_ = testing::start_runtime();
  time::ManualClock clock_;
  std::shared_ptr<SecretProvider> provider_;
};

TEST_P(DbProviderTest, PutThenGetLeavesAPointerAndOneRow) {
  auto ref = put("billing.token", "s3cret value");
  ASSERT_TRUE(ref) << ref.error().message();
  ASSERT_TRUE(ref->version);
  const std::string& version = *ref->version;
  // 13 digits, a dash and 4 hex digits make 18; the part from index 14 on is the suffix.
  EXPECT_EQ(version.size(), 18U);
  EXPECT_EQ(version.substr(0, 14), "1700000000123-");
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef", 14), std::string::npos);
  EXPECT_EQ(ref->text(), "db://billing.token@" + version);
  EXPECT_EQ(keys(), (std::vector<std::string>{"billing.token", "billing.token/" + version}));
  EXPECT_EQ(row("billing.token"), "{\"current\":\"" + version + "\"}");
  auto stored = *json::parse(row("billing.token/" + version));
  EXPECT_EQ(stored["version"].as_string(), version);
  EXPECT_EQ(*stored["created_at"].as_u64(), 1'700'000'000'123U);
  // Nonce 24, data key 32 and tag 16 make 72 bytes, and 72 / 3 * 4 is 96 characters without
  // padding.
  EXPECT_EQ(stored["wrapped_key"].as_string().size(), 96U);                        // 72 bytes
  // "s3cret value" has 12 characters, so the blob has 52 bytes.
  EXPECT_EQ(crypto::base64_decode(stored["ciphertext"].as_string())->size(), 12U + 40U);  // n + 40
  EXPECT_EQ(row("billing.token/" + version).find("s3cret"), std::string::npos);
  EXPECT_EQ(get(provider_, "db://billing.token"), "s3cret value");
  EXPECT_EQ(get(provider_, "db://billing.token@" + version), "s3cret value");
}

TEST_P(DbProviderTest, TwoPutsKeepBothVersions) {
  auto first = put("k", "one");
  // Without the step both versions would share a millisecond and their order would depend on the
  // random suffix.
  clock_.advance(std::chrono::milliseconds(5));
  auto second = put("k", "two");
  ASSERT_TRUE(first && second);
  // One pointer, overwritten by the second put, and two version rows.
  EXPECT_EQ(keys().size(), 3U);
  EXPECT_LT(*first->version, *second->version);  // byte order is creation order
  EXPECT_EQ(get(provider_, "db://k"), "two");
  EXPECT_EQ(get(provider_, "db://k@" + *first->version), "one");
  // A version that was not written is NotFound even though the name exists, and the text repeats
  // the version asked for.
  auto missing = get(provider_, "db://k@0000000000000-0000");
  EXPECT_EQ(missing.error().message(), "secret db://k@0000000000000-0000 not found");
  EXPECT_EQ(get(provider_, "db://nothing").error().message(), "secret db://nothing not found");
}

// An empty value still gets a nonce and a tag, 24 + 16 bytes, and reads back as empty, not as
// missing.
TEST_P(DbProviderTest, EmptyValueSealsToFortyBytes) {
  auto ref = put("e", "");
  ASSERT_TRUE(ref);
  auto stored = *json::parse(row("e/" + *ref->version));
  EXPECT_EQ(crypto::base64_decode(stored["ciphertext"].as_string())->size(), 40U);
  EXPECT_EQ(get(provider_, "db://e"), "");
}

TEST_P(DbProviderTest, RowsOpenOnlyUnderTheirMasterKeyNameAndVersion) {
  auto a = put("a", "alpha");
  auto b = put("b", "beta");
  ASSERT_TRUE(a && b);
  // Another master key reads the same rows with the one message.
  auto other = make_db_provider(kv_, key_of(8), rt_->blocking(), clock_);
  EXPECT_EQ(get(other, "db://a").error().message(), "secret store db: decrypt failed (wrong master key or damaged row)");
  // A row copied under another name's version key.
  std::string a_row = row("a/" + *a->version);
  // The copied row's version member matches its new key, so the version check passes. What fails
  // is the associated data: sealed under "a/...", opened under "b/...".
  ASSERT_TRUE(kv_->put(kSecretsNamespace, "b/" + *a->version, a_row));
  EXPECT_EQ(get(provider_, "db://b@" + *a->version).error().message(),
            "secret store db: decrypt failed (wrong master key or damaged row)");
}

// Each case stores a damaged form of one good row and reads it through the intact pointer, so the
// error shows which check in read_value caught it.
TEST_P(DbProviderTest, DamagedRowsFailWithTheirTexts) {
  auto ref = put("k", "value1");  // seals to 46 bytes, so its text carries padding
  ASSERT_TRUE(ref);
  const std::string row_key = "k/" + *ref->version;
  const json::Value good = *json::parse(row(row_key));
  // Replaces one member in a copy of the good row, so a case does not inherit the damage of the
  // one before.
  auto with = [&](std::string_view member, json::Value v) {
    json::Value changed = good;
    changed.as_object().insert_or_assign(std::string(member), std::move(v));
    return json::to_string(changed);
  };
  // Flips one bit in the decoded bytes and encodes again. The text stays valid Base64, so the
  // failure has to come from decryption.
  auto flip = [](std::string b64, std::size_t at) {
    std::string raw = *crypto::base64_decode(b64);
    raw[at] ^= 1;
    return crypto::base64_encode(raw);
  };
  std::string ct = good["ciphertext"].as_string();
  std::string wk = good["wrapped_key"].as_string();
  // 46 bytes leave one over after groups of three, so the text ends in "==", which is stripped
  // here.
  std::string unpadded = ct;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // An empty text means that only the "row: " prefix is checked, since the rest is the JSON
  // reader's wording. For the flips: in the 46-byte value blob bytes 0 to 23 are the nonce, 24 to
  // 29 the value and 30 to 45 the tag; in the 72-byte key blob the tag starts at 56.
  struct Case {
    std::string bytes;
    std::string text;
    std::string why;
  } cases[] = {
      {"{\"version\":", "", "truncated JSON"},
      {with("version", json::Value("0000000000000-0000")), "row: version mismatch", "row moved between versions"},
      {with("wrapped_key", json::Value("not base64!")), "row: wrapped_key is not base64", "wrapped key text"},
      {with("ciphertext", json::Value(unpadded)), "row: ciphertext is not base64", "ciphertext lost its padding"},
      {with("ciphertext", json::Value(flip(ct, 30))), std::string(kDecryptFailed), "ciphertext byte flipped"},
      {with("ciphertext", json::Value(flip(ct, 3))), std::string(kDecryptFailed), "nonce byte flipped"},
      {with("wrapped_key", json::Value(flip(wk, 70))), std::string(kDecryptFailed), "wrapped key tag flipped"},
      {with("ciphertext", json::Value(crypto::base64_encode(std::string(39, 'x')))), std::string(kDecryptFailed),
       "blob shorter than nonce and tag"},
      {with("ciphertext", json::Value(crypto::base64_encode(crypto::base64_decode(ct)->substr(0, 45)))),
       std::string(kDecryptFailed), "truncated blob"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kv_->put(kSecretsNamespace, row_key, c.bytes));
    auto r = get(provider_, "db://k");
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().code(), SecretErrorCode::Backend) << c.why;
    if (!c.text.empty()) {
      // text() is the bare cause; message() would put "secret store db: " in front of it.
      EXPECT_EQ(r.error().text(), c.text) << c.why;
    } else {
      EXPECT_TRUE(r.error().text().starts_with("row: ")) << c.why << ": " << r.error().text();
    }
  }
  // Last, because it replaces the pointer that the cases above read through.
  ASSERT_TRUE(kv_->put(kSecretsNamespace, "k", "not json"));
  EXPECT_TRUE(get(provider_, "db://k").error().text().starts_with("row: ")) << "pointer that does not parse";
}

TEST_P(DbProviderTest, DeleteRemovesThePointerAndEveryVersionAtOnce) {
  ASSERT_TRUE(put("a", "1"));
  ASSERT_TRUE(put("a", "2"));
  ASSERT_TRUE(put("a.b", "3"));  // a prefix of another name stays apart
  ASSERT_TRUE(rt_->block_on(provider_->remove("a")));
  // "a.b" begins with "a" but not with "a/", so its pointer and its single row are the two keys
  // left.
  for (const auto& k : keys()) EXPECT_TRUE(k.starts_with("a.b")) << k;
  EXPECT_EQ(keys().size(), 2U);
  // The pointer is gone, so a second remove is NotFound and not a silent success.
  auto again = rt_->block_on(provider_->remove("a"));
  EXPECT_EQ(again.error().message(), "secret db://a not found");
  EXPECT_EQ(get(provider_, "db://a.b"), "3");
}

TEST_P(DbProviderTest, ListsPointersInNameOrderAndSkipsBadOnes) {
  auto empty = rt_->block_on(provider_->list());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto b = put("b", "x");
  // "b" is written first and "a" one millisecond later, so name order and creation order differ
  // and the result shows which one the list follows.
  clock_.advance(std::chrono::milliseconds(1));
  auto a = put("a", "y");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(kv_->put(kSecretsNamespace, "c", "{\"current\":\"0000000000001-0000\"}"));  // its row is missing
  ASSERT_TRUE(kv_->put(kSecretsNamespace, "d", "{broken"));                             // skipped with a warning
  auto listed = rt_->block_on(provider_->list());
  ASSERT_TRUE(listed) << listed.error().message();
  // "c" is listed without a creation time because its row is missing; "d" is left out because its
  // pointer itself does not parse.
  ASSERT_EQ(listed->size(), 3U);
  EXPECT_EQ((*listed)[0], (SecretMeta{1'700'000'000'124, "a", a->version, SecretBackendKind::Db}));
  EXPECT_EQ((*listed)[1], (SecretMeta{1'700'000'000'123, "b", b->version, SecretBackendKind::Db}));
  EXPECT_EQ((*listed)[2], (SecretMeta{std::nullopt, "c", "0000000000001-0000", SecretBackendKind::Db}));
}

TEST_P(DbProviderTest, PurgeAndRecoverAreUnsupported) {
  EXPECT_EQ(rt_->block_on(provider_->purge("k")).error().message(), "purge is not supported by the db secret store");
  EXPECT_EQ(rt_->block_on(provider_->recover("k")).error().message(),
            "recover is not supported by the db secret store");
  EXPECT_EQ(provider_->vault(), std::nullopt);
}

// The backend's name becomes part of the test name, so a failure shows which store it came from.
INSTANTIATE_TEST_SUITE_P(AllBackends, DbProviderTest,
                         ::testing::Values(Backend::Memory, Backend::Embedded, Backend::Postgres),
                         [](const auto& info) { return store::testing::backend_name(info.param); });

// Uses MemKv directly because fail_all is needed. With the store failing, put stops at its batch
// and get at the pointer lookup; after the switch is turned off, the empty scan shows the failed
// put stored nothing.
TEST(DbProviderStore, StoreFailuresAreKvErrorsAndLeaveNothing) {
  auto rt = testing::start_runtime();
  auto kv = std::make_shared<store::MemKv>();
  time::ManualClock clock;
  auto p = make_db_provider(kv, key_of(1), rt->blocking(), clock);
  kv->fail_all(true);
  auto r = rt->block_on(p->put("k", "v"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("secret store db: kv: ")) << r.error().message();
  auto g = rt->block_on(p->get(SecretRef{.name = "k", .scheme = SecretBackendKind::Db}));
  EXPECT_TRUE(g.error().message().starts_with("secret store db: kv: ")) << g.error().message();
  kv->fail_all(false);
  EXPECT_TRUE(kv->scan(kSecretsNamespace)->empty());
}

// Decoding errors and length errors have separate texts, and the cases cover both, with 31 and 33
// bytes on either side of the accepted length.
TEST(MasterKeyText, ParsesOnlyCanonicalBase64OfThirtyTwoBytes) {
  std::string good = crypto::base64_encode(std::string(32, '\x5a'));
  EXPECT_TRUE(parse_master_key(good));
  EXPECT_TRUE(parse_master_key("  " + good + "\n"));  // trimmed
  // 32 bytes are 256 bits, but 43 characters carry 258, so the last one has two spare bits that
  // must be zero. 'B' stands for 1 and sets one of them, hence the refusal. Empty text is valid
  // Base64 of 0 bytes and fails on length.
  struct Case {
    std::string text, error;
  } cases[] = {
      {good.substr(0, 43), "ZELM_SECRETS_MASTER_KEY is not valid base64"},  // padding left out
      {"not base64 at all", "ZELM_SECRETS_MASTER_KEY is not valid base64"},
      {good.substr(0, 42) + "B=", "ZELM_SECRETS_MASTER_KEY is not valid base64"},  // pad bits set
      {crypto::base64_encode(std::string(31, 'a')), "ZELM_SECRETS_MASTER_KEY must decode to 32 bytes, got 31"},
      {crypto::base64_encode(std::string(33, 'a')), "ZELM_SECRETS_MASTER_KEY must decode to 32 bytes, got 33"},
      {crypto::base64_encode(std::string(16, 'a')), "ZELM_SECRETS_MASTER_KEY must decode to 32 bytes, got 16"},
      {"", "ZELM_SECRETS_MASTER_KEY must decode to 32 bytes, got 0"},
  };
  for (const auto& c : cases) {
    auto k = parse_master_key(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error(), c.error) << c.text;
  }
}

// Covers hex padding (0x0a gives "000a"), decimal padding, a negative time clamped to 0, and a
// 14-digit count, which keeps all its digits and makes the text one character longer.
TEST(DbVersionText, IsPaddedDecimalAndHex) {
  EXPECT_EQ(db::version_text(1'700'000'000'123, 0x0a), "1700000000123-000a");
  EXPECT_EQ(db::version_text(5, 0xffff), "0000000000005-ffff");
  EXPECT_EQ(db::version_text(-5, 1), "0000000000000-0001");
  EXPECT_EQ(db::version_text(12'345'678'901'234, 0), "12345678901234-0000");
}

}  // namespace
}  // namespace zelm::secrets
