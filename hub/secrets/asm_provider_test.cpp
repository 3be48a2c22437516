#include "hub/secrets/asm_provider.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "hub/secrets/test_support.h"

namespace zelm::secrets {
namespace {

const net::aws::Credentials kCreds{"AKIDFAKE", "fake-secret-key", std::nullopt, std::nullopt};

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
    o.timeout = std::chrono::milliseconds(800);
    return std::make_shared<net::HttpClient>(*net::HttpClient::create(rt_->io().get_executor(), o));
  }();
};

TEST_F(AsmProviderTest, GetSendsThePrefixedIdAndTheVersion) {
  auto p = provider();
  auto seeded = knob("seed", R"({"name":"zelm/db-password","string":"  pw  "})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://db-password"))), "  pw  ");
  std::string vid = seeded["VersionId"].as_string();
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://db-password@" + vid))), "  pw  ");
  auto missing = run(p->get(*parse_secret_ref("asm://db-password@nope")));
  EXPECT_EQ(missing.error().message(), "secret asm://db-password@nope not found");
  auto r = requests();
  ASSERT_EQ(r.as_array().size(), 3U);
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
  knob("fail", R"({"op":"GetSecretValue","status":500,"type":null})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(), "secret store asm: service error ");
  knob("fail", R"({"op":"GetSecretValue","status":500,"type":"InternalServiceError","header_only":true})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(),
            "secret store asm: service error InternalServiceError");
  knob("fail", R"({"op":"GetSecretValue","mode":"malformed"})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(), "secret store asm: response error ");
  knob("fail", R"({"op":"GetSecretValue","mode":"hang","seconds":4})");
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(), "secret store asm: timeout ");
}

TEST_F(AsmProviderTest, WrongSigningKeyIsRefusedByTheService) {
  auto p = provider("zelm/", false, {"AKIDFAKE", "other-key", std::nullopt, std::nullopt});
  EXPECT_EQ(run(p->get(*parse_secret_ref("asm://k"))).error().message(),
            "secret store asm: service error InvalidSignatureException");
}

TEST_F(AsmProviderTest, UnreachableServiceIsADispatchFailure) {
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

TEST_F(AsmProviderTest, ListFollowsPagesAndKeepsOnlyLivePrefixedSecrets) {
  knob("seed", R"({"name":"zelm/team/x","string":"1","changed":1700000100.25})");
  knob("seed", R"({"name":"Zelm/x","string":"2"})");  // the service's filter lets it through
  knob("seed", R"({"name":"zelm/a","string":"3"})");
  knob("seed", R"({"name":"zelm/gone","string":"4","deleted":true})");
  knob("seed", R"({"name":"zelm/vanishing","string":"5"})");
  knob("vanish", R"({"name":"zelm/vanishing"})");
  auto listed = run(provider()->list());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& m : *listed) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "team/x"}));
  EXPECT_EQ((*listed)[0].created_at, 1700000000500U);  // CreatedDate
  EXPECT_EQ((*listed)[1].created_at, 1700000100250U);  // LastChangedDate wins
  EXPECT_TRUE((*listed)[0].version.has_value());
  auto r = requests();
  EXPECT_EQ(json::to_string(r.at(0)["body"]), R"({"Filters":[{"Key":"name","Values":["zelm/"]}]})");
  // An empty prefix sends no filter and lists full names.
  auto all = run(provider("")->list());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 3U);  // Zelm/x, zelm/a, zelm/team/x
}

TEST_F(AsmProviderTest, PurgeAndRecoverAreUnsupportedWithoutARequest) {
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
  std::map<std::string, std::string> env{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}, {"HOME", "/nonexistent"}};
  auto lookup = [&env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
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
  env["AWS_EC2_METADATA_DISABLED"] = "true";
  env["HOME"] = "/nonexistent";
  EXPECT_EQ(run(via()->get(*parse_secret_ref("asm://k"))).error().message(), "secret store asm: dispatch failure ");
}

TEST(AsmEndpoint, OverridesAndDefault) {
  std::map<std::string, std::string> env;
  auto lookup = [&env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(asm_endpoint("eu-west-1", lookup), "https://secretsmanager.eu-west-1.amazonaws.com");
  env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9/";
  EXPECT_EQ(asm_endpoint("eu-west-1", lookup), "http://127.0.0.1:9");
  env["AWS_ENDPOINT_URL_SECRETS_MANAGER"] = "http://127.0.0.1:10";
  EXPECT_EQ(asm_endpoint("eu-west-1", lookup), "http://127.0.0.1:10");
}

}  // namespace
}  // namespace zelm::secrets
