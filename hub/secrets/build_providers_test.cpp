/*
 * Runs build_providers to completion against an in-memory store and a map that stands for the
 * environment, then checks which providers came out, in which order, and what was logged. The
 * tests set env_ or the store's failure switch first, because both are read during the build.
 */
#include "hub/secrets/build_providers.h"

#include <map>

#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "base/log/captured_log.h"
#include "base/log/log.h"
#include "hub/secrets/test_support.h"
#include "hub/store/mem_kv.h"

namespace zelm::secrets {
namespace {

using log::CapturedLog;

// The lookup lambda captures this and reads env_ at call time. That is sound because block_on
// returns only after the coroutine has finished, while the fixture is still alive.
class BuildProvidersTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<const Secrets>> build(const config::SecretsCfg& cfg) {
    ProviderDeps deps{.kv = kv_, .blocking = &rt_->blocking(), .executor = rt_->io().get_executor(),
                      .env = [this](std::string_view name) -> std::optional<std::string> {
                        auto it = env_.find(std::string(name));
                        if (it == env_.end()) return std::nullopt;
                        return it->second;
                      }};
    return rt_->block_on(build_providers(cfg, std::move(deps)));
  }
  std::unique_ptr<runtime::Runtime> rt_ = testing::start_runtime();
  // Held as MemKv, not as KvStore, so that a test can reach fail_all.
  std::shared_ptr<store::MemKv> kv_ = std::make_shared<store::MemKv>();
  std::map<std::string, std::string> env_;
};

// A default SecretsCfg has the db section enabled, so the missing key shows up as the disabled
// line and not as an error. It also fixes the default cache lifetime at 60 seconds.
TEST_F(BuildProvidersTest, EmptySectionGivesEnvAndTheDbLineWhenTheKeyIsUnset) {
  CapturedLog log;
  auto built = build(config::SecretsCfg{});
  ASSERT_TRUE(built) << built.error().report();
  EXPECT_EQ((*built)->kinds(), (std::vector<SecretBackendKind>{SecretBackendKind::Env}));
  EXPECT_EQ((*built)->cache().ttl(), std::chrono::seconds(60));
  EXPECT_NE(log.all().find("\"fields\":{\"message\":\"secrets: db provider disabled "
                           "(ZELM_SECRETS_MASTER_KEY unset)\"},\"target\":\"zelm_hub::secrets\""),
            std::string::npos)
      << log.all();
}

TEST_F(BuildProvidersTest, DbProviderWithAKeyAroundWhiteSpace) {
  CapturedLog log;
  // The space and the newline are not Base64; the build succeeds because parse_master_key trims
  // them before decoding.
  env_["ZELM_SECRETS_MASTER_KEY"] = " " + crypto::base64_encode(std::string(32, 'k')) + "\n";
  config::SecretsCfg cfg;
  cfg.cache_ttl_s = 5;
  auto built = build(cfg);
  ASSERT_TRUE(built) << built.error().report();
  EXPECT_EQ((*built)->kinds(), (std::vector<SecretBackendKind>{SecretBackendKind::Env, SecretBackendKind::Db}));
  EXPECT_EQ((*built)->cache().ttl(), std::chrono::seconds(5));
  EXPECT_NE(log.all().find("secrets: db provider enabled (envelope encryption over the KV store)"), std::string::npos);
  // The provider works over the store it was given.
  auto put = rt_->block_on((*built)->put(SecretBackendKind::Db, "k", "v"));
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(rt_->block_on((*built)->resolve(*parse_secret_ref("db://k"))), "v");
}

TEST_F(BuildProvidersTest, BadMasterKeysStopTheBuild) {
  // 32 bytes encode to 44 characters ending in one '='. Cutting to 43 drops the padding, so
  // decoding fails; 16 bytes decode well and fail on length instead.
  const std::pair<std::string, std::string> cases[] = {
      {crypto::base64_encode(std::string(32, 'k')).substr(0, 43), "ZELM_SECRETS_MASTER_KEY is not valid base64"},
      {crypto::base64_encode(std::string(16, 'k')), "ZELM_SECRETS_MASTER_KEY must decode to 32 bytes, got 16"},
  };
  for (const auto& [text, message] : cases) {
    env_["ZELM_SECRETS_MASTER_KEY"] = text;
    auto built = build(config::SecretsCfg{});
    ASSERT_FALSE(built) << text;
    EXPECT_EQ(built.error().message(), message);
  }
}

TEST_F(BuildProvidersTest, DisabledDbReadsNoKey) {
  CapturedLog log;
  // This text would stop the build if it were parsed, so success shows the disabled section skips
  // the key.
  env_["ZELM_SECRETS_MASTER_KEY"] = "not base64";
  config::SecretsCfg cfg;
  cfg.db.enabled = false;
  auto built = build(cfg);
  ASSERT_TRUE(built) << built.error().report();
  EXPECT_EQ((*built)->kinds(), (std::vector<SecretBackendKind>{SecretBackendKind::Env}));
  // "db provider" is part of both the enabled and the disabled line, so one search rules out both.
  EXPECT_EQ(log.all().find("db provider"), std::string::npos);
}

TEST_F(BuildProvidersTest, NamespaceFailureIsTheStoresError) {
  // The key is valid so that the build gets past parsing and fails at its first store call,
  // ensure_namespace.
  env_["ZELM_SECRETS_MASTER_KEY"] = crypto::base64_encode(std::string(32, 'k'));
  kv_->fail_all(true);
  auto built = build(config::SecretsCfg{});
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().one_line().find("injected failure"), std::string::npos) << built.error().one_line();
}

}  // namespace
}  // namespace zelm::secrets
