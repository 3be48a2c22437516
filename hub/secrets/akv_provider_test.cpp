/*
 * Drives the Key Vault provider through the real HTTP client and TLS against a local fake service,
 * whose main port plays the vault and whose second port plays the token endpoints. Tests steer the
 * fake with knob() and compare full error messages. The sleeper passed to the provider records
 * each pause and moves a manual clock, so waiting costs no real time. A second fixture puts a
 * script named az first on PATH to play the developer's command-line tool.
 */
#include "hub/secrets/akv_provider.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "hub/secrets/test_support.h"

namespace zelm::secrets {
namespace {

class AkvProviderTest : public ::testing::Test {
 protected:
  AkvProviderTest() {
    // The vault's certificate is trusted through the standard variable.
    ::setenv("SSL_CERT_FILE", cert_.cert().c_str(), 1);
    // The certificate variable is set only around this call, so the client has to pick up its
    // trust roots while it is being created.
    client_ = std::make_shared<net::HttpClient>(*net::HttpClient::create(rt_->io().get_executor()));
    ::unsetenv("SSL_CERT_FILE");
    // With these two variables set, the automatic choice lands on managed identity, and its token
    // requests go to the fake's second port.
    env_["IDENTITY_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(fake_.second_port()) + "/msi/token";
    env_["IDENTITY_HEADER"] = "id-header";
  }
  std::string vault_url() const { return "https://localhost:" + std::to_string(fake_.port()) + "/"; }
  // The env and sleep callbacks capture this and read the live members. A change to env_ is
  // therefore seen at the next lookup, and a provider must not be used after the fixture is gone.
  AkvDeps deps() {
    return AkvDeps{.client = client_,
                   .blocking = &rt_->blocking(),
                   .env = [this](std::string_view n) -> std::optional<std::string> {
                     auto it = env_.find(std::string(n));
                     return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
                   },
                   .clock = &clock_,
                   .sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
                     sleeps_.push_back(d);
                     // The clock moves by the length of the pause, so the token source sees the
                     // same time go by as the retry loop.
                     clock_.advance(d);
                     co_return;
                   }};
  }
  std::shared_ptr<SecretProvider> provider(config::AzureCredentialKind kind = config::AzureCredentialKind::Auto) {
    auto p = make_akv_provider(config::AzureSecretsCfg{vault_url(), kind}, deps());
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  // Control requests use the same client and certificate as the provider but carry no token. The
  // fake's reply is returned because some tests need it, such as the version given to a seeded
  // secret.
  json::Value knob(std::string path, std::string body = "{}") {
    net::ClientRequest r;
    r.method = "POST";
    r.url = vault_url() + "_fake/" + path;
    r.body = std::move(body);
    auto a = rt_->block_on(client_->send(std::move(r)));
    EXPECT_TRUE(a) << a.error().message();
    return a ? json::parse(a->body).value_or(json::Value()) : json::Value();
  }
  template <class T>
  SecretResult<T> run(SecretTask<T> t) {
    return rt_->block_on(std::move(t));
  }
  // For literals known to be valid references; the parse result is not checked.
  SecretRef ref(std::string_view text) { return *parse_secret_ref(text); }

  // Declaration order matters from here on: the certificate must exist before the fake is started
  // with its paths, and the client is destroyed before the runtime it runs on.
  testing::TestCertificate cert_;
  testing::FakeService fake_{"akv_fake.py", {"--cert", cert_.cert(), "--key", cert_.key()}};
  std::unique_ptr<runtime::Runtime> rt_ = testing::start_runtime();
  std::shared_ptr<net::HttpClient> client_;
  std::map<std::string, std::string> env_;
  time::ManualClock clock_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Everything here is decided without contacting a vault, so invented hosts will do. The vault name
// is the first label of the host with its letter case kept.
TEST_F(AkvProviderTest, BuildRules) {
  auto build = [&](std::string url, config::AzureCredentialKind kind = config::AzureCredentialKind::Auto) {
    return make_akv_provider(config::AzureSecretsCfg{std::move(url), kind}, deps());
  };
  auto myvault = build("https://myvault/");
  ASSERT_TRUE(myvault);
  EXPECT_EQ((*myvault)->vault(), "myvault");
  EXPECT_EQ((*build("https://MyVault.example/path"))->vault(), "MyVault");
  EXPECT_EQ(build("http://myvault.vault.azure.net/").error().message(),
            "vault_url must be https://<vault>.vault.azure.net/, got \"http://myvault.vault.azure.net/\"");
  EXPECT_EQ(build("https:///x").error().message(), "vault_url must be https://<vault>.vault.azure.net/, got \"https:///x\"");
  env_["AZURE_CLIENT_SECRET"] = "";  // set, even empty: auto picks client_secret
  EXPECT_EQ(build("https://v/").error().message(), "AZURE_TENANT_ID is not set (client_secret)");
  // With no variables at all, client_secret asked for by name must fail just like the automatic
  // choice above.
  env_.clear();
  EXPECT_EQ(build("https://v/", config::AzureCredentialKind::ClientSecret).error().message(),
            "AZURE_TENANT_ID is not set (client_secret)");
}

TEST_F(AkvProviderTest, GetPutAndVersionsThroughManagedIdentity) {
  auto p = provider();
  // The version of v1 is kept so that it can still be read by number after put has made v2 the
  // current one.
  auto seeded = knob("seed", R"({"name":"openai-key","value":"v1"})");
  std::string vault = "localhost";
  EXPECT_EQ(run(p->get(ref("akv://LOCALHOST/openai-key"))), "v1");  // vault names ignore case
  auto written = run(p->put("openai-key", "v2"));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->vault, "localhost");
  ASSERT_TRUE(written->version);
  EXPECT_EQ(run(p->get(ref("akv://localhost/openai-key"))), "v2");
  EXPECT_EQ(run(p->get(ref("akv://localhost/openai-key@" + seeded["version"].as_string()))), "v1");
  EXPECT_EQ(run(p->get(ref("akv://othervault/openai-key"))).error().message(),
            "key vault \"othervault\" is not configured on this hub (it serves localhost)");
  EXPECT_EQ(run(p->get(ref("akv://localhost/missing"))).error().message(), "secret akv://localhost/missing not found");
}

TEST_F(AkvProviderTest, ClientSecretCredential) {
  env_.clear();
  env_["AZURE_TENANT_ID"] = "tenant-1";
  env_["AZURE_CLIENT_ID"] = "app";
  env_["AZURE_CLIENT_SECRET"] = "s3cret";
  // Sends the client-credentials grant to the fake instead of the public authority.
  env_["AZURE_AUTHORITY_HOST"] = "http://127.0.0.1:" + std::to_string(fake_.second_port()) + "/";
  auto p = provider();
  knob("seed", R"({"name":"k","value":"v"})");
  EXPECT_EQ(run(p->get(ref("akv://localhost/k"))), "v");
  env_["AZURE_CLIENT_SECRET"] = "wrong";
  // A new provider has no token kept from the first one, so the wrong secret is really tried.
  auto bad = provider();
  EXPECT_EQ(run(bad->get(ref("akv://localhost/k"))).error().message(), "secret store akv: Credential");
}

// Each step depends on the state left by the one before: the first remove makes the second one a
// 404, makes put run into the held name, and gives recover something to restore.
TEST_F(AkvProviderTest, DeletePurgeRecoverAndSoftDeletedNames) {
  auto p = provider();
  knob("seed", R"({"name":"k","value":"v"})");
  ASSERT_TRUE(run(p->remove("k")));
  EXPECT_EQ(run(p->remove("k")).error().message(), "secret akv://localhost/k not found");
  auto held = run(p->put("k", "again"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code(), SecretErrorCode::SoftDeleted);
  // The date in the vault's answer is 1700000000 seconds, turned into milliseconds by the
  // provider.
  EXPECT_EQ(held.error().purge_after(), 1700000000000U);
  // Still being deleted for three calls: four attempts, three pauses of 1 s.
  knob("deleting", R"({"calls":3})");
  auto recovered = run(p->recover("k"));
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1))));
  EXPECT_EQ(run(p->get(ref("akv://localhost/k"))), "v");
  ASSERT_TRUE(run(p->remove("k")));
  knob("purge_protected", R"({"on":true})");
  auto refused = run(p->purge("k"));
  EXPECT_EQ(refused.error().code(), SecretErrorCode::Refused);
  EXPECT_TRUE(refused.error().message().starts_with("purge of secret k refused by the store: HTTP 403 Forbidden"));
  knob("purge_protected", R"({"on":false})");
  // Drops the pauses recorded during recover, so that the count below belongs to purge alone.
  sleeps_.clear();
  // 20 conflicts are more than the 15 attempts allowed, so purge gives up and reports the last
  // 409. A pause follows each attempt, the last one included, which makes 15.
  knob("deleting", R"({"calls":20})");
  EXPECT_EQ(run(p->purge("k")).error().message(), "secret store akv: HTTP 409 Conflict");
  EXPECT_EQ(sleeps_.size(), 15U);
  // Neither the refused purge nor the one that ran out of attempts removed the deleted secret, so
  // this one still finds it and only the next gets a 404.
  knob("deleting", R"({"calls":0})");
  ASSERT_TRUE(run(p->purge("k")));
  EXPECT_EQ(run(p->purge("k")).error().message(), "secret akv://localhost/k not found");
}

TEST_F(AkvProviderTest, ListFollowsNextLinksOnTheVaultOnly) {
  auto p = provider();
  for (auto n : {"a", "b", "c", "d"}) knob("seed", std::string(R"({"name":")") + n + R"(","value":"x"})");
  knob("seed", R"({"name":"e","value":"x","disabled":true})");
  auto listed = run(p->list());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& m : *listed) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));  // the disabled one skipped
  EXPECT_EQ((*listed)[0].created_at, 1700000000000U);
  EXPECT_TRUE((*listed)[0].version.has_value());
  // The message shows that the link was turned down by its origin. Had the provider tried to
  // follow it, the error would name a failed call instead.
  knob("next_link", R"({"url":"https://127.0.0.2:1/secrets?api-version=7.4"})");
  EXPECT_EQ(run(p->list()).error().message(), "secret store akv: akv list: nextLink leaves the vault");
}

// The build succeeds because it does not contact the vault. The token still comes from the fake,
// so the failure is the vault connection's own and not "Credential". The vault is called 127
// because that is the first label of the address.
TEST_F(AkvProviderTest, UnreachableVaultIsAConnectionFailure) {
  auto p = make_akv_provider(config::AzureSecretsCfg{"https://127.0.0.1:1/", config::AzureCredentialKind::Auto}, deps());
  ASSERT_TRUE(p);
  EXPECT_EQ(run((*p)->get(ref("akv://127/k"))).error().message(), "secret store akv: Connection");
}

// The developer credential runs the command-line tool found first on PATH;
// here a script standing in for it, told what to do by FAKE_AZ_MODE, that
// appends its arguments to FAKE_AZ_LOG.
constexpr std::string_view kFakeAz = R"sh(#!/bin/sh
printf '%s\n' "$@" >> "$FAKE_AZ_LOG"
case "$FAKE_AZ_MODE" in
  fail) echo "ERROR: Please run 'az login' to setup account." >&2; exit 1 ;;
  flood) exec yes '{"accessToken":' ;;
  junk) echo "not json" ;;
  *) printf '{"accessToken":"fake-token","expires_on":%s,"tokenType":"Bearer"}\n' "$(( $(date +%s) + 3600 ))" ;;
esac
)sh";

// Two environments are at work: env_ is what the provider looks up, while PATH and the FAKE_AZ
// variables belong to the process and are inherited by the child. The latter outlive a test, so
// TearDown puts them back.
class AkvDeveloperTest : public AkvProviderTest {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelm-az-XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable buffer; afterwards pattern
    // holds the real directory name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(dir_ + "/az") << kFakeAz;
    std::filesystem::permissions(dir_ + "/az", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old value stays behind the new directory on PATH, since the script itself needs tools
    // such as date and yes.
    old_path_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_AZ_LOG", (dir_ + "/args").c_str(), 1);
    env_.clear();  // no Azure variables: "auto" resolves to the developer tool
    knob("seed", R"({"name":"k","value":"v"})");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_AZ_LOG");
    ::unsetenv("FAKE_AZ_MODE");
    std::filesystem::remove_all(dir_);
  }
  // Gives the recorded arguments one per line, or an empty string when the tool was never run and
  // the file does not exist.
  std::string calls() {
    std::ifstream in(dir_ + "/args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Folds value and error message into one string, so that a test can compare either outcome in a
  // single line.
  std::string get_k(const std::shared_ptr<SecretProvider>& p) {
    auto got = run(p->get(ref("akv://localhost/k")));
    return got ? *got : got.error().message();
  }
  std::string dir_;
  std::string old_path_;
};

TEST_F(AkvDeveloperTest, TheSignedInToolGivesTheTokenOnce) {
  auto p = provider();
  EXPECT_EQ(get_k(p), "v");
  EXPECT_EQ(get_k(p), "v");
  // The script appends to its log, so a second run would show the arguments twice.
  EXPECT_EQ(calls(), "account\nget-access-token\n--resource\nhttps://vault.azure.net\n-o\njson\n")
      << "asked once, then kept until shortly before it expires";
}

// The tool fails in three ways: a non-zero exit, output that never ends by itself, and a clean
// exit with text that is not JSON. The caller sees the same "Credential" for each. Every round
// builds a new provider, so no token is carried over.
TEST_F(AkvDeveloperTest, AToolThatFailsFloodsOrAnswersJunkGivesNoToken) {
  for (const char* mode : {"fail", "flood", "junk"}) {
    ::setenv("FAKE_AZ_MODE", mode, 1);
    EXPECT_EQ(get_k(provider()), "secret store akv: Credential") << mode;
  }
  ::setenv("PATH", (dir_ + "/none").c_str(), 1);
  // PATH now holds only a directory that does not exist; leaving the old value out keeps an az
  // installed on the machine from being found.
  EXPECT_EQ(get_k(provider()), "secret store akv: Credential") << "no tool on PATH";
}

}  // namespace
}  // namespace zelm::secrets
