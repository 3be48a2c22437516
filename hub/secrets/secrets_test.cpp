#include "hub/secrets/secrets.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "hub/secrets/env_provider.h"
#include "hub/secrets/test_support.h"

namespace zelm::secrets {
namespace {

using testing::FakeProvider;

class SecretsTest : public ::testing::Test {
 protected:
  SecretRef ref(std::string_view text) { return *parse_secret_ref(text); }
  SecretResult<std::string> resolve(const Secrets& s, std::string_view text) {
    return rt_->block_on(s.resolve(ref(text)));
  }
  std::unique_ptr<runtime::Runtime> rt_ = testing::start_runtime();
  time::ManualClock clock_;
};

TEST_F(SecretsTest, HitsWithinTheLifetimeCallTheProviderOnce) {
  auto db = std::make_shared<FakeProvider>(SecretBackendKind::Db);
  db->values["db://k"] = "v";
  Secrets s({db}, 60, clock_);
  EXPECT_EQ(resolve(s, "db://k"), "v");
  EXPECT_EQ(resolve(s, "db://k"), "v");
  EXPECT_EQ(db->gets, 1);
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(resolve(s, "db://k"), "v");
  EXPECT_EQ(db->gets, 2);
}

TEST_F(SecretsTest, ZeroLifetimeAsksEveryTime) {
  auto db = std::make_shared<FakeProvider>(SecretBackendKind::Db);
  db->values["db://k"] = "v";
  Secrets s({db}, 0, clock_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve(s, "db://k"), "v");
  EXPECT_EQ(db->gets, 3);
}

TEST_F(SecretsTest, FailuresAreNotRemembered) {
  auto db = std::make_shared<FakeProvider>(SecretBackendKind::Db);
  Secrets s({db}, 60, clock_);
  auto missing = resolve(s, "db://k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "secret db://k not found");
  db->values["db://k"] = "now";
  EXPECT_EQ(resolve(s, "db://k"), "now");
}

TEST_F(SecretsTest, NoProviderForTheScheme) {
  Secrets s({make_env_provider()}, 60, clock_);
  auto r = resolve(s, "asm://x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no secret provider configured for scheme asm");
  EXPECT_EQ(s.kinds(), (std::vector<SecretBackendKind>{SecretBackendKind::Env}));
}

TEST_F(SecretsTest, PutChecksInOrderThenInvalidatesEveryVersion) {
  auto db = std::make_shared<FakeProvider>(SecretBackendKind::Db);
  db->values["db://k"] = "old";
  db->values["db://k@old-version"] = "older";
  Secrets s({db, make_env_provider()}, 60, clock_);
  EXPECT_EQ(resolve(s, "db://k"), "old");
  EXPECT_EQ(resolve(s, "db://k@old-version"), "older");
  struct Case {
    SecretBackendKind kind;
    std::string name, value, text;
  } bad[] = {
      {SecretBackendKind::Db, "bad name", "", "value must not be empty"},  // value before name
      {SecretBackendKind::Db, "k", std::string(65537, 'x'), "value is 65537 bytes; the limit is 65536"},
      {SecretBackendKind::Db, "a/b", "v", "db secret name \"a/b\" contains '/'"},
      {SecretBackendKind::Asm, "k", "v", "no secret provider configured for scheme asm"},
      {SecretBackendKind::Env, "K", "v", "put is not supported by the env secret store"},
  };
  for (const auto& c : bad) {
    auto r = rt_->block_on(s.put(c.kind, c.name, c.value));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(db->puts, 0);
  auto written = rt_->block_on(s.put(SecretBackendKind::Db, "k", std::string(65536, 'n')));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(db->puts, 1);
  db->values["db://k@old-version"] = "reread";
  EXPECT_EQ(resolve(s, "db://k")->size(), 65536U);
  EXPECT_EQ(resolve(s, "db://k@old-version"), "reread");
}

TEST_F(SecretsTest, MakeRefCarriesTheProvidersVault) {
  auto akv = std::make_shared<FakeProvider>(SecretBackendKind::Akv, "MyVault");
  Secrets s({akv}, 60, clock_);
  auto r = s.make_ref(SecretBackendKind::Akv, "openai-key");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "akv://MyVault/openai-key");
  EXPECT_EQ(s.make_ref(SecretBackendKind::Akv, "a_b").error().message(), "akv secret name \"a_b\" contains '_'");
  EXPECT_EQ(s.make_ref(SecretBackendKind::Db, "k").error().message(), "no secret provider configured for scheme db");
}

TEST_F(SecretsTest, EnvProviderReadsTheEnvironment) {
  auto env = make_env_provider();
  ::setenv("ZELM_SECRETS_TEST_VAR", "  spaced value ", 1);
  ::setenv("ZELM_SECRETS_TEST_EMPTY", "", 1);
  ::setenv("ZELM_SECRETS_TEST_BAD", "\xff\xfe", 1);
  ::unsetenv("ZELM_SECRETS_TEST_UNSET");
  auto get = [&](std::string name) { return rt_->block_on(env->get(SecretRef{.name = name})); };
  EXPECT_EQ(get("ZELM_SECRETS_TEST_VAR"), "  spaced value ");
  EXPECT_EQ(get("ZELM_SECRETS_TEST_EMPTY"), "");
  EXPECT_EQ(get("ZELM_SECRETS_TEST_UNSET").error().message(),
            "secret env://ZELM_SECRETS_TEST_UNSET (not set in the hub environment) not found");
  EXPECT_EQ(get("ZELM_SECRETS_TEST_BAD").error().message(),
            "secret env://ZELM_SECRETS_TEST_BAD (not set in the hub environment) not found");
  auto versioned = rt_->block_on(env->get(SecretRef{.name = "X", .version = "1"}));
  EXPECT_EQ(versioned.error().message(), "env references cannot carry a version");
  EXPECT_EQ(rt_->block_on(env->remove("X")).error().message(), "delete is not supported by the env secret store");
  EXPECT_EQ(rt_->block_on(env->list()).error().message(), "list is not supported by the env secret store");
  EXPECT_EQ(rt_->block_on(env->purge("X")).error().message(), "purge is not supported by the env secret store");
  EXPECT_EQ(rt_->block_on(env->recover("X")).error().message(), "recover is not supported by the env secret store");
  EXPECT_EQ(env->vault(), std::nullopt);
  ::unsetenv("ZELM_SECRETS_TEST_VAR");
  ::unsetenv("ZELM_SECRETS_TEST_EMPTY");
  ::unsetenv("ZELM_SECRETS_TEST_BAD");
}

TEST_F(SecretsTest, DefaultResolverHasOnlyEnv) {
  auto s = make_default_secrets();
  EXPECT_EQ(s->kinds(), (std::vector<SecretBackendKind>{SecretBackendKind::Env}));
  EXPECT_EQ(s->cache().ttl(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace zelm::secrets
