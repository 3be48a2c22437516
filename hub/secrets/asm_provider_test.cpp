/*
 * Runs the provider over real HTTP against local fake services and checks both what it returns and
 * what it put on the wire. A test seeds secrets or scripts a fault through the fake's unsigned
 * /_fake/ paths, runs a provider coroutine to its end on the fixture's runtime, then reads back
 * the recorded requests. Those knob calls are not part of the record, so counts and indexes refer
 * to provider requests. A derived fixture adds a second fake that hands out temporary credentials,
 * to test the credential chain together with signing.
 */
#include "hub/secrets/asm_provider.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "hub/secrets/test_support.h"

namespace zelm::secrets {
namespace {

const net::aws::Credentials kCreds{"AKIDFAKE", "fake-secret-key", std::nullopt, std::nullopt};

// Members are built in declaration order and destroyed in reverse: the client needs the runtime's
// executor, so client_ has to stay below rt_.
class AsmProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<SecretProvider> provider(std::string prefix = "zelm/", bool hard = false,
                                           net::aws::Credentials creds = kCreds) {
    AsmOptions o{.region = "eu-west-1",
                 .prefix = std::move(prefix),
                 .hard_delete = hard,
                 .endpoint = fake_.url(),
                 .credentials = net::aws::static_credentials(std::move(creds)),
                 .client = client_};
    return make_asm_provider(std::move(o));
  }
  // Unsigned test knob of the fake.
  json::Value knob(std::string path, std::string body = "{}") {
    net::ClientRequest r;
    r.method = body.empty() ? "GET" : "POST";
    r.url = fake_.url() + "/_fake/" + path;
    r.body = std::move(body);
    auto a = rt_->block_on(client_->send(std::move(r)));
    EXPECT_TRUE(a) << a.error().message();
    return a ? json::parse(a->body).value_or(json::Value()) : json::Value();
  }
  json::Value requests() { return knob("requests", ""); }
  template <class T>
  SecretResult<T> run(SecretTask<T> task) {
    return rt_->block_on(std::move(task));
  }

  testing::FakeService fake_{"asm_fake.py"};
  std::unique_ptr<runtime::Runtime> rt_ = testing::start_runtime();
  std::shared_ptr<net::HttpClient> client_ = [this] {
    net::ClientOptions o;
    // Short enough that the 4 s hang in the failure test ends as a timeout after 0.8 s.
    o.timeout = std::chrono::milliseconds(800);
    return std::make_shared<net::HttpClient>(*net::HttpClient::create(rt_->io().get_executor(), o));
  }();
};

TEST_F(AsmProviderTest, GetSendsThePrefixedIdAndTheVersion) {
  auto p = provider();
  // The blanks around the value show that get() returns it untrimmed.
  auto seeded = knob("seed", R"({"name":"zelm/db-password","string":"  pw  "})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://db-password"))), "  pw  ");
  std::string vid = seeded["VersionId"].as_string();
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://db-password@" + vid))), "  pw  ");
  auto missing = run(p->get(*parse_secret_ref("asm://db-password@nope")));
  EXPECT_EQ(missing.error().message(), "secret asm://db-password@nope not found");
  auto r = requests();
  ASSERT_EQ(r.as_array().size(), 3U);
  // Comparing the whole text also proves that no VersionId is sent when the reference has no
  // version.
  EXPECT_EQ(json::to_string(r.at(0)), R"({"op":"GetSecretValue","body":{"SecretId":"zelm/db-password"}})");
  EXPECT_EQ(json::to_string(r.at(1)["body"]), R"({"SecretId":"zelm/db-password","VersionId":")" + vid + "\"}");
}

TEST_F(AsmProviderTest, BinarySecretIsABackendFailure) {
  auto p = provider();
  knob("seed", R"({"name":"zelm/bin","binary":"AAEC"})");
  auto r = run(p->get(*parse_secret_ref("asm://bin")));
  EXPECT_EQ(r.error().message(), "secret store asm: asm://bin holds binary data, not a string");
}

TEST_F(AsmProviderTest, PutCreatesThenPutsANewValue) {
  auto p = provider();
  auto first = run(p->put("team/key", "v1"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "team/key");
  ASSERT_TRUE(first->version);
  auto second = run(p->put("team/key", "v2"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->version, first->version);
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://team/key"))), "v2");
  auto r = requests();
  std::vector<std::string> ops;
  for (const auto& q : r.as_array()) ops.push_back(q["op"].as_string());
  // The provider does not remember that it made the secret: the second put tries CreateSecret
  // again, is told the name exists, and only then sends PutSecretValue.
  EXPECT_EQ(ops, (std::vector<std::string>{"CreateSecret", "CreateSecret", "PutSecretValue", "GetSecretValue"}));
  EXPECT_NE(r.at(1)["body"]["ClientRequestToken"].as_string(), r.at(2)["body"]["ClientRequestToken"].as_string());
}

TEST_F(AsmProviderTest, ServiceFailuresCarryTheirLabelAndCode) {
  auto p = provider();
  knob("fail", R"({"op":"CreateSecret","status":400,"type":"AccessDeniedException"})");
  auto denied = run(p->put("k", "v"));
  EXPECT_EQ(denied.error().message(), "secret store asm: service error AccessDeniedException");
  EXPECT_EQ(requests().as_array().size(), 1U) << "no second request after a refusal";
  knob("fail", R"({"op":"GetSecretValue","status":400,"type":"ThrottlingException"})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(),
            "secret store asm: service error ThrottlingException");
  // No type anywhere leaves the code empty, so the message ends in the blank that joins label and
  // code.
  knob("fail", R"({"op":"GetSecretValue","status":500,"type":null})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(), "secret store asm: service error ");
  // Here the code can come only from the x-amzn-ErrorType header.
  knob("fail", R"({"op":"GetSecretValue","status":500,"type":"InternalServiceError","header_only":true})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(),
            "secret store asm: service error InternalServiceError");
  knob("fail", R"({"op":"GetSecretValue","mode":"malformed"})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(), "secret store asm: response error ");
  knob("fail", R"({"op":"GetSecretValue","mode":"hang","seconds":4})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(), "secret store asm: timeout ");
}

TEST_F(AsmProviderTest, WrongSigningKeyIsRefusedByTheService) {
  // The key id matches but the secret does not, so signing succeeds locally and the refusal comes
  // from the fake, which checks the signature.
  auto p = provider("zelm/", false, {"AKIDFAKE", "other-key", std::nullopt, std::nullopt});
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(),
            "secret store asm: service error InvalidSignatureException");
}

TEST_F(AsmProviderTest, UnreachableServiceIsADispatchFailure) {
  // Nothing is expected to listen on this port. The refused connection falls to the default case
  // of the switch in call().
  AsmOptions o{.region = "eu-west-1", .endpoint = "http://127.0.0.1:1",
               .credentials = net::aws::static_credentials(kCreds), .client = client_};
  auto p = make_asm_provider(std::move(o));
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(), "secret store asm: dispatch failure ");
}

TEST_F(AsmProviderTest, DeleteWithAndWithoutRecoveryWindow) {
  knob("seed", R"({"name":"zelm/a","string":"1"})");
  knob("seed", R"({"name":"zelm/b","string":"2"})");
  ASSERT_TRUE(run(provider()->remove("a")));
  ASSERT_TRUE(run(provider("zelm/", true)->remove("b")));
  EXPECT_EQ(run(provider()->remove("c")).error().message(), "secret asm://c not found");
  auto r = requests();
  EXPECT_EQ(json::to_string(r.at(0)["body"]), R"({"SecretId":"zelm/a","RecoveryWindowInDays":7})");
  EXPECT_EQ(json::to_string(r.at(1)["body"]), R"({"SecretId":"zelm/b","ForceDeleteWithoutRecovery":true})");
}

// Seeds one secret for each reason to be kept or dropped: live matches, a name in another case,
// one scheduled for deletion and one that is gone by the time it is described.
TEST_F(AsmProviderTest, ListFollowsPagesAndKeepsOnlyLivePrefixedSecrets) {
  knob("seed", R"({"name":"zelm/team/x","string":"1","changed":1700000100.25})");
  knob("seed", R"({"name":"Zelm/x","string":"2"})");  // the service's filter lets it through
  knob("seed", R"({"name":"zelm/a","string":"3"})");
  knob("seed", R"({"name":"zelm/gone","string":"4","deleted":true})");
  knob("seed", R"({"name":"zelm/vanishing","string":"5"})");
  // Still listed, but DescribeSecret answers that it does not exist, which takes the path with the
  // warning.
  knob("vanish", R"({"name":"zelm/vanishing"})");
  auto listed = run(provider()->list());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& m : *listed) names.push_back(m.name);
  // The provider keeps the service's order and does not sort, so this order comes from the fake.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "team/x"}));
  // zelm/a was seeded without a change date, so the creation date is used: 1700000000.5 s becomes
  // 1700000000500 ms.
  EXPECT_EQ((*listed)[0].created_at, 1700000000500U);  // CreatedDate
  EXPECT_EQ((*listed)[1].created_at, 1700000100250U);  // LastChangedDate wins
  EXPECT_TRUE((*listed)[0].version.has_value());
  auto r = requests();
  EXPECT_EQ(json::to_string(r.at(0)["body"]), R"({"Filters":[{"Key":"name","Values":["zelm/"]}]})");
  // An empty prefix sends no filter and lists full names.
  auto all = run(provider("")->list());
  ASSERT_TRUE(all) << all.error().message();
  // With an empty prefix each name passes the prefix check, so Zelm/x now counts, while the
  // deleted one is still left out.
  EXPECT_EQ(all->size(), 3U);  // Zelm/x, zelm/a, zelm/team/x
}

TEST_F(AsmProviderTest, PurgeAndRecoverAreUnsupportedWithoutARequest) {
  // AsmProvider overrides neither method, so the answers come from the base class and nothing is
  // sent.
  auto p = provider();
  EXPECT_EQ(run(p->purge("k")).error().message(), "purge is not supported by the asm secret store");
  EXPECT_EQ(run(p->recover("k")).error().message(), "recover is not supported by the asm secret store");
  EXPECT_TRUE(requests().as_array().empty());
}

// The credential chain's remote sources, end to end: the service checks the
// signature made with what the metadata fakes handed out.
TEST_F(AsmProviderTest, CredentialsFromInstanceMetadataOrTheContainerEndpoint) {
  testing::FakeService imds{"imds_fake.py"};
  knob("seed", R"({"name":"zelm/k","string":"v"})");
  // A HOME that does not exist keeps the AWS files of whoever runs the test out of the chain.
  std::map<std::string, std::string> env{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}, {"HOME", "/nonexistent"}};
  // Holds env by reference, so the changes made further down are seen by the next lookup.
  auto lookup = [&env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Builds a new chain for each step, so credentials obtained in the step before cannot carry
  // over.
  auto via = [&] {
    AsmOptions o{.region = "eu-west-1", .endpoint = fake_.url(),
                 .credentials = net::aws::default_chain(lookup, client_), .client = client_};
    return make_asm_provider(std::move(o));
  };
  EXPECT_EQ(run(via()->get(*parse_secret_ref("asm://k"))), "v");
  env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = imds.url() + "/container/creds";
  env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "container-token";
  EXPECT_EQ(run(via()->get(*parse_secret_ref("asm://k"))), "v");
  env.clear();
  // With no source left the chain yields no credentials, and call() stops before it signs or
  // sends. That is reported with the same label as a network failure.
  env["AWS_EC2_METADATA_DISABLED"] = "true";
  env["HOME"] = "/nonexistent";
  EXPECT_EQ(run(via()->get(*parse_secret_ref("asm://k"))).error().message(), "secret store asm: dispatch failure ");
}

// Single sign-on and web identity: the chain trades a cached sign-in token
// or a web identity token at the loopback portal / token service, and the
// Secrets Manager fake checks the signature made with what came back.
class AsmFederatedTest : public AsmProviderTest {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place, so pattern must be a writable string and holds the
    // real path afterwards. An empty TMPDIR is treated like a missing one.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelm-sts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    // A private HOME and disabled instance metadata leave only the files and variables that a test
    // sets itself.
    env_ = {{"HOME", home_}, {"AWS_EC2_METADATA_DISABLED", "true"}};
    knob("seed", R"({"name":"zelm/k","string":"v"})");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  // Creates the directories on the way and replaces an existing file, which lets a test swap a
  // token between two gets.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(home_ + "/" + rel).parent_path());
    std::ofstream(home_ + "/" + rel) << text;
  }
  std::shared_ptr<SecretProvider> via_chain() {
    // Copies env_ at this point, unlike the lookup by reference above, so variables must be set
    // before via_chain() is called.
    auto lookup = [env = env_](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    AsmOptions o{.region = "eu-west-1", .endpoint = fake_.url(),
                 .credentials = net::aws::default_chain(lookup, client_), .client = client_};
    return make_asm_provider(std::move(o));
  }
  json::Value sts_requests() {
    net::ClientRequest r;
    r.url = sts_.url() + "/_fake/requests";
    auto a = rt_->block_on(client_->send(std::move(r)));
    EXPECT_TRUE(a);
    return a ? json::parse(a->body).value_or(json::Value()) : json::Value();
  }
  // Folds value and error text into one string, so a test can compare either outcome directly.
  std::string get_k(const std::shared_ptr<SecretProvider>& p) {
    auto got = run(p->get(*parse_secret_ref("asm://k")));
    return got ? *got : got.error().message();
  }

  testing::FakeService sts_{"sts_fake.py"};
  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(AsmFederatedTest, WebIdentityFromTheEnvironment) {
  // The newline must not reach the form: the token is compared without it below.
  write("token", "web-identity-token\n");
  env_["AWS_WEB_IDENTITY_TOKEN_FILE"] = home_ + "/token";
  // The space in the role name checks that the form encoding survives the round trip.
  env_["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/hub reader";
  env_["AWS_ROLE_SESSION_NAME"] = "hub-1";
  // The slash at the end must not double up; the recorded path is a single "/".
  env_["AWS_ENDPOINT_URL_STS"] = sts_.url() + "/";
  auto p = via_chain();
  EXPECT_EQ(get_k(p), "v");
  // The second get on the same provider reuses the credentials of the first, hence one exchange.
  EXPECT_EQ(get_k(p), "v");
  auto r = sts_requests();
  ASSERT_EQ(r.as_array().size(), 1U) << "kept until shortly before it expires";
  json::Value& form = r.at(0)["form"];
  EXPECT_EQ(r.at(0)["method"].as_string(), "POST");
  EXPECT_EQ(r.at(0)["path"].as_string(), "/");
  EXPECT_EQ(r.at(0)["headers"]["content-type"].as_string(), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.at(0)["headers"].find("authorization"), nullptr) << "the exchange is not signed";
  EXPECT_EQ(form["Action"].as_string(), "AssumeRoleWithWebIdentity");
  EXPECT_EQ(form["Version"].as_string(), "2011-06-15");
  EXPECT_EQ(form["RoleArn"].as_string(), "arn:aws:iam::123456789012:role/hub reader");
  EXPECT_EQ(form["RoleSessionName"].as_string(), "hub-1");
  EXPECT_EQ(form["WebIdentityToken"].as_string(), "web-identity-token");
}

TEST_F(AsmFederatedTest, WebIdentityFromTheProfileAndARefusedToken) {
  write("token", "some other token");
  write(".aws/config", "[default]\nrole_arn = arn:aws:iam::1:role/r\nweb_identity_token_file = " + home_ +
                           "/token\n");
  // No AWS_ENDPOINT_URL_STS is set, so the general variable has to lead the exchange to the token
  // fake. The provider itself takes its address from the options.
  env_["AWS_ENDPOINT_URL"] = sts_.url();
  env_["AWS_ENDPOINT_URL_SECRETS_MANAGER"] = fake_.url();
  EXPECT_EQ(get_k(via_chain()), "secret store asm: dispatch failure ") << "a refused token gives no credentials";
  write("token", "web-identity-token");
  EXPECT_EQ(get_k(via_chain()), "v") << "the file is read at the exchange";
  auto r = sts_requests();
  ASSERT_EQ(r.as_array().size(), 2U);
  // The profile names no session, so the default applies. Index 1 is the accepted exchange; index
  // 0 is the refused one.
  EXPECT_EQ(r.at(1)["form"]["RoleSessionName"].as_string(), "zelm-hub");
}

TEST_F(AsmFederatedTest, SingleSignOnSessionOfTheProfile) {
  // The profile refers to the session by name, and the start URL and region come from that
  // separate section.
  write(".aws/config",
        "[profile dev]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Reader\n"
        "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n");
  // The cache file is named by the SHA-1 of the session name "corp".
  write(".aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json",
        R"({"accessToken":"sso-access-token","expiresAt":"2099-01-01T00:00:00Z"})");
  env_["AWS_PROFILE"] = "dev";
  env_["AWS_ENDPOINT_URL_SSO"] = sts_.url();
  auto p = via_chain();
  EXPECT_EQ(get_k(p), "v");
  EXPECT_EQ(get_k(p), "v");
  auto r = sts_requests();
  ASSERT_EQ(r.as_array().size(), 1U);
  EXPECT_EQ(r.at(0)["method"].as_string(), "GET");
  EXPECT_EQ(r.at(0)["path"].as_string(), "/federation/credentials");
  EXPECT_EQ(r.at(0)["query"]["account_id"].as_string(), "111122223333");
  EXPECT_EQ(r.at(0)["query"]["role_name"].as_string(), "Reader");
  EXPECT_EQ(r.at(0)["headers"]["x-amz-sso_bearer_token"].as_string(), "sso-access-token");
}

TEST_F(AsmFederatedTest, OlderSingleSignOnProfileAndAnExpiredSignIn) {
  // The older form puts the start URL in the profile itself, with no session name, so the cache
  // file is named after the URL instead.
  write(".aws/config", "[default]\nsso_start_url = https://legacy.awsapps.com/start\nsso_region = us-east-1\n"
                       "sso_account_id = 4\nsso_role_name = R\n");
  // Named by the SHA-1 of the start URL.
  const std::string cache = ".aws/sso/cache/79e435d7a515078e81c9dffc35f38d5687ebd3a7.json";
  // Expired by date: the chain must stop before the portal, as the empty record below shows.
  write(cache, R"({"accessToken":"sso-access-token","expiresAt":"2001-01-01T00:00:00Z"})");
  env_["AWS_ENDPOINT_URL_SSO"] = sts_.url();
  EXPECT_EQ(get_k(via_chain()), "secret store asm: dispatch failure ") << "an expired sign-in is not used";
  EXPECT_TRUE(sts_requests().as_array().empty());
  // Valid by date but unknown to the portal, so this time a request is made and refused.
  write(cache, R"({"accessToken":"stale","expiresAt":"2099-01-01T00:00:00Z"})");
  EXPECT_EQ(get_k(via_chain()), "secret store asm: dispatch failure ") << "the portal refuses the token";
  write(cache, R"({"accessToken":"sso-access-token","expiresAt":"2099-01-01T00:00:00Z"})");
  EXPECT_EQ(get_k(via_chain()), "v");
  // One refused and one accepted; the expired sign-in added none.
  EXPECT_EQ(sts_requests().as_array().size(), 2U);
}

TEST(AsmEndpoint, OverridesAndDefault) {
  std::map<std::string, std::string> env;
  auto lookup = [&env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(asm_endpoint("eu-west-1", lookup), "https://secretsmanager.eu-west-1.amazonaws.com");
  // The slash has to go because call() appends one of its own.
  env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9/";
  EXPECT_EQ(asm_endpoint("eu-west-1", lookup), "http://127.0.0.1:9");
  // Both variables are set now, and the specific one wins.
  env["AWS_ENDPOINT_URL_SECRETS_MANAGER"] = "http://127.0.0.1:10";
  EXPECT_EQ(asm_endpoint("eu-west-1", lookup), "http://127.0.0.1:10");
}

}  // namespace
}  // namespace zelm::secrets
