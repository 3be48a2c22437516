// The principals listing, bans and referrals on the main listener.
#include <gtest/gtest.h>

#include "hub/admin/principals.h"
#include "hub/admin/test_support.h"

namespace zelm::admin {
namespace {

using testing::request;

class PrincipalsTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    auto blocklist = auth::Blocklist::open(ban_kv_, std::nullopt, pool_);
    ASSERT_TRUE(blocklist);
    state_.blocklist = std::move(*blocklist);
    auto directory = auth::PrincipalDirectory::open(directory_kv_, std::nullopt, pool_);
    ASSERT_TRUE(directory);
    state_.directory = std::move(*directory);
    writer_ = key_for("writer");
    reader_ = key_for("reader");
  }
  net::Response list(std::optional<std::string> key) {
    return run_handler(main_list_principals(state_), request("GET", "/admin/principals", "", std::move(key)));
  }
  net::Response post(const std::string& route, std::string id, std::string body,
                     std::optional<std::string> key = std::nullopt) {
    auto r = request("POST", "/admin/principals/" + id + "/" + route, std::move(body),
                     key ? std::move(key) : std::optional<std::string>(writer_));
    r.captures["id"] = std::move(id);
    return run_handler(route == "status" ? main_set_principal_status(state_) : main_set_principal_referral(state_),
                       std::move(r));
  }

  std::shared_ptr<store::MemKv> ban_kv_ = std::make_shared<store::MemKv>();
  std::shared_ptr<store::MemKv> directory_kv_ = std::make_shared<store::MemKv>();
  std::string writer_;
  std::string reader_;
};

TEST_F(PrincipalsTest, ListingIsTheUnionOfBothMapsInByteOrder) {
  EXPECT_EQ(list(reader_).body, "{}");
  run(state_.directory->note_principal("key:b", "b@example.com", "pro", 100));
  run(state_.directory->note_principal("key:a", std::nullopt, std::nullopt, 50));
  ASSERT_EQ(post("referral", "key:a", R"({"referral":"partner"})").status, 200u);
  ASSERT_EQ(post("status", "key:b", R"({"banned":true,"reason":"spam"})").status, 200u);
  ASSERT_EQ(post("status", "oidc:iss:zed", R"({"banned":true})").status, 200u);
  net::Response listed = list(reader_);
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(listed.body,
            R"({"key:a":{"banned":false,"email":null,"first_seen":50,"reason":null,"referral":"partner","tier":null},)"
            R"("key:b":{"banned":true,"email":"b@example.com","first_seen":100,"reason":"spam","referral":null,"tier":"pro"},)"
            R"("oidc:iss:zed":{"banned":true,"email":null,"first_seen":0,"reason":"","referral":null,"tier":null}})");
}

TEST_F(PrincipalsTest, GuardsAnswerBeforeAnything) {
  net::Response none = list(std::nullopt);
  EXPECT_EQ(none.status, 401u);
  EXPECT_EQ(none.body, "unauthorized\n");
  EXPECT_EQ(list(writer_).body, R"({"error":"forbidden","message":"principal not authorized for admin:read"})");
  // A reader may not change, and a body that is not JSON is not reported to it.
  net::Response refused = post("status", "key:x", "not json", reader_);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"forbidden","message":"principal not authorized for admin:write"})");
  // Each refusal is audited, those from one address coalesced.
  EXPECT_EQ(audit_messages(),
            (std::vector<std::string>{"auth rejected at ingress.admin", "auth rejected at ingress.admin count=2"}));
  EXPECT_FALSE(state_.blocklist->is_banned("key:x"));
}

TEST_F(PrincipalsTest, StatusBodies) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"banned":true})", 200, "banned key:x\n"},
      {R"({"banned":false,"reason":"appeal","extra":1})", 200, "reinstated key:x\n"},
      {R"([true,"by array"])", 200, "banned key:x\n"},
      {R"([false])", 200, "reinstated key:x\n"},
      {R"({"reason":"x"})", 400, "invalid JSON: missing field `banned` at line 1 column 13\n"},
      {R"([])", 400, "invalid JSON: invalid length 0, expected struct PrincipalStatusBody with 2 elements at line 1 column 1\n"},
      {R"({"banned":true,"banned":false})", 400, ""},
      {R"({"banned":"yes"})", 400, ""},
      {R"({"banned":true} x)", 400, ""},
      {"", 400, ""},
  };
  for (const Case& c : cases) {
    net::Response r = post("status", "key:x", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8") << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    } else {
      EXPECT_TRUE(r.body.starts_with("invalid JSON: ")) << c.body << " -> " << r.body;
    }
  }
  EXPECT_EQ(audit_messages(), (std::vector<std::string>{"admin.principal.ban principal=key:x reason=",
                                                        "admin.principal.reinstate principal=key:x reason=appeal",
                                                        "admin.principal.ban principal=key:x reason=by array",
                                                        "admin.principal.reinstate principal=key:x reason="}));
  EXPECT_FALSE(state_.blocklist->is_banned("key:x"));
}

TEST_F(PrincipalsTest, ABanTakesEffectBeforeTheAnswer) {
  ASSERT_EQ(post("status", "key:reader", R"({"banned":true,"reason":"r"})").body, "banned key:reader\n");
  EXPECT_TRUE(state_.blocklist->is_banned("key:reader"));
  EXPECT_EQ(list(reader_).body, "forbidden\n");
  EXPECT_EQ(post("status", "key:reader", R"({"banned":false})").body, "reinstated key:reader\n");
  EXPECT_EQ(list(reader_).status, 200u);
  // The banned reader's refusal is audited between the two changes.
  EXPECT_EQ(audit_principals(), (std::vector<std::string>{"key:writer", "anonymous", "key:writer"}));
}

TEST_F(PrincipalsTest, ReferralSetAndCleared) {
  EXPECT_EQ(post("referral", "key:new", R"({"referral":"ad"})").body, "referral set for key:new\n");
  auto record = state_.directory->snapshot()->find("key:new");
  ASSERT_NE(record, state_.directory->snapshot()->end());
  EXPECT_EQ(record->second.referral, "ad");
  EXPECT_GT(record->second.first_seen, 0u);
  EXPECT_EQ(post("referral", "key:new", R"(["", "ignored?"])").status, 400u);
  EXPECT_EQ(post("referral", "key:new", "{}").body, "referral set for key:new\n");
  EXPECT_EQ(state_.directory->snapshot()->find("key:new")->second.referral, std::nullopt);
  EXPECT_EQ(audit_messages(), (std::vector<std::string>{"admin.principal.referral principal=key:new referral=ad",
                                                        "admin.principal.referral principal=key:new referral="}));
}

TEST_F(PrincipalsTest, AFailedAuditChangesNothing) {
  audit_failing_ = true;
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"status", R"({"banned":true})"}, {"referral", R"({"referral":"x"})"}}) {
    net::Response r = post(route, "key:x", body);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "audit unavailable; mutation refused\n");
  }
  EXPECT_FALSE(state_.blocklist->is_banned("key:x"));
  EXPECT_TRUE(state_.directory->snapshot()->empty());
}

// A write that fails after its record is followed by a ".failure" record,
// so the chain never shows the change as done.
TEST_F(PrincipalsTest, AFailedStoreWriteIsRecordedAsFailed) {
  ban_kv_->fail_all(true);
  directory_kv_->fail_all(true);
  net::Response ban = post("status", "key:x", R"({"banned":true,"reason":"r"})");
  EXPECT_EQ(ban.status, 500u);
  EXPECT_EQ(ban.body, "blocklist write failed: persist ban\n");
  EXPECT_EQ(post("status", "key:x", R"({"banned":false})").body, "blocklist write failed: persist unban\n");
  net::Response referral = post("referral", "key:x", R"({"referral":"y"})");
  EXPECT_EQ(referral.status, 500u);
  EXPECT_TRUE(referral.body.starts_with("directory write failed: ")) << referral.body;
  EXPECT_EQ(referral.body.find(std::string(store::kInjectedFailure)), std::string::npos) << referral.body;
  EXPECT_FALSE(state_.blocklist->is_banned("key:x"));
  std::vector<std::string> messages = audit_messages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], "admin.principal.ban principal=key:x reason=r");
  EXPECT_EQ(messages[1], "admin.principal.ban.failure principal=key:x reason=r error=persist ban");
  EXPECT_EQ(messages[2], "admin.principal.reinstate principal=key:x reason=");
  EXPECT_EQ(messages[3], "admin.principal.reinstate.failure principal=key:x reason= error=persist unban");
  EXPECT_EQ(messages[4], "admin.principal.referral principal=key:x referral=y");
  EXPECT_TRUE(messages[5].starts_with("admin.principal.referral.failure principal=key:x referral=y error="));
}

// A change names a principal the hub can have; any other id is refused
// before anything is recorded, so no id can make an audit detail read as
// two fields or two lines. Rows the stores already hold stay changeable.
TEST_F(PrincipalsTest, ChangesNameOnlyPrincipalIdsTheHubCanHave) {
  struct Case {
    std::string id;
    bool accepted;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"key:alice", true, "an API key's principal"},
      {"key:a.b_c@d-e", true, "every mark the names allow"},
      {"key:" + std::string(128, 'n'), true, "the longest name"},
      {"local:admin", true, "the local administrator"},
      {"oidc:issuer.example:248289761001", true, "an identity provider's issuer and subject"},
      {"key:", false, "an empty name"},
      {"key:" + std::string(129, 'n'), false, "a name over 128 characters"},
      {"key:ops id=deadbeef", false, "a blank makes the detail read as two ids"},
      {"key:ops\nprincipal=key:root", false, "a line feed"},
      {"key:ops\x1b[2K", false, "a terminal escape"},
      {"key:ops\xe2\x80\xae", false, "a bidirectional override"},
      {std::string("key:ops\0x", 9), false, "a NUL"},
      {"oidc:", false, "no issuer"},
      {"oidc:issuer.example:a b", false, "a blank in an identity provider's id"},
      {"oidc:issuer.example:\xc3\xa9", false, "outside ASCII"},
      {"oidc:" + std::string(1025, 's'), false, "over 1024 characters"},
      {"group:ops", false, "a group is no principal"},
      {"alice", false, "no kind"},
      {"local:other", false, "the local namespace holds the administrator alone"},
  };
  std::size_t records = 0;
  for (const Case& c : cases) {
    for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
             {"status", R"({"banned":true,"reason":"r"})"}, {"referral", R"({"referral":"x"})"}}) {
      net::Response r = post(route, c.id, body);
      if (c.accepted) {
        EXPECT_EQ(r.status, 200u) << c.why << " " << route;
        records += 1;
      } else {
        EXPECT_EQ(r.status, 400u) << c.why << " " << route;
        EXPECT_EQ(r.body, kPrincipalIdForm) << c.why;
        EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8") << c.why;
        EXPECT_FALSE(state_.blocklist->is_banned(c.id)) << c.why;
        EXPECT_FALSE(state_.directory->snapshot()->contains(c.id)) << c.why;
      }
      EXPECT_EQ(is_principal_id(c.id), c.accepted) << c.why;
    }
  }
  EXPECT_EQ(audit_messages().size(), records) << "a refused id leaves no record";

  // Rows from before the rule: a principal the directory noted and one the
  // ban list holds can still be reinstated and referred.
  const std::string noted = "key:old name";
  const std::string banned = "oidc:https://issuer.example/x y";
  run(state_.directory->note_principal(noted, std::nullopt, std::nullopt, 10));
  ASSERT_TRUE(run(state_.blocklist->ban(banned, "old", 10)));
  EXPECT_EQ(post("referral", noted, R"({"referral":"partner"})").body, "referral set for " + noted + "\n");
  EXPECT_EQ(post("status", banned, R"({"banned":false})").body, "reinstated " + banned + "\n");
}

}  // namespace
}  // namespace zelm::admin
