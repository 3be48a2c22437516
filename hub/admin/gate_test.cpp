#include "hub/admin/gate.h"

#include <gtest/gtest.h>

#include "base/crypto/hex.h"
#include "hub/admin/routes.h"
#include "hub/admin/test_support.h"
#include "hub/auth/local_auth.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/outcome.h"

namespace zelm::admin {
namespace {

using testing::request;

constexpr std::string_view kReadForbidden =
    R"({"error":"forbidden","message":"principal not authorized for admin:read"})";
constexpr std::string_view kWriteForbidden =
    R"({"error":"forbidden","message":"principal not authorized for admin:write"})";

// How a caller presents its credential.
enum class Via { None, Bearer, LowercaseBearer, ApiKeyHeader, BadBytes };

class GateTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    for (std::string_view name : {"reader", "writer", "both", "banned", "nobody", "admin"}) {
      keys_[std::string(name)] = key_for(name);
    }
    ASSERT_TRUE(run(state_.blocklist->ban("key:banned", "test", 1)));
    // A key named "admin" is banned; the local administrator is not it.
    ASSERT_TRUE(run(state_.blocklist->ban("key:admin", "test", 1)));
    // The local administrator: a full session; its grants come from the
    // policy entry of its group "local:admin".
    auth::Creds creds{.username = "admin", .password_hash = "x", .must_change = false,
                      .session_secret_hex = *auth::fresh_session_secret()};
    auto local = std::make_shared<auth::LocalAuth>(dir_.file("admin-auth.json"), creds);
    auto key = crypto::hex_decode(creds.session_secret_hex);
    ASSERT_TRUE(key);
    auto session = auth::mint_session(*key, auth::SessionKind::Full, auth::unix_now() + 3600);
    ASSERT_TRUE(session);
    keys_["local-admin"] = *session;
    state_.auth = std::make_shared<const auth::AuthContext>(auth::AuthContext{keystore_, nullptr, local, &pool_});
  }

  net::Headers headers(const std::string& who, Via via) {
    net::Headers h;
    std::string secret = keys_.contains(who) ? keys_[who] : who;
    switch (via) {
      case Via::None: break;
      case Via::Bearer: h.add("Authorization", "Bearer " + secret); break;
      case Via::LowercaseBearer: h.add("Authorization", "bearer " + secret); break;
      case Via::ApiKeyHeader: h.add("x-api-key", secret); break;
      case Via::BadBytes: h.add("Authorization", "Bearer " + secret + "\x01"); break;
    }
    return h;
  }

  std::map<std::string, std::string> keys_;
};

// Who may pass: one table over caller x grant, for both listeners' checks.
struct Caller {
  const char* who;
  Via via;
  // Expected status for a read route and for a change route.
  unsigned read_status;
  unsigned write_status;
  const char* why;
};

const Caller kCallers[] = {
    {"", Via::None, 401, 401, "no credential"},
    {"not-a-key", Via::Bearer, 401, 401, "unknown key"},
    {"reader", Via::LowercaseBearer, 401, 401, "scheme in lower case"},
    {"reader", Via::BadBytes, 401, 401, "a control byte in the header"},
    {"nobody", Via::Bearer, 403, 403, "authenticated, no admin grant"},
    {"reader", Via::Bearer, 0, 403, "admin:read only"},
    {"writer", Via::Bearer, 403, 0, "admin:write only: neither implies the other"},
    {"both", Via::Bearer, 0, 0, "both grants"},
    {"banned", Via::Bearer, 403, 403, "banned despite both grants"},
    {"local-admin", Via::Bearer, 0, 0, "through the entry of its group"},
    {"admin", Via::Bearer, 403, 403, "a banned key named admin, whose ban is not the local administrator's"},
};

bool is_banned(std::string_view who) { return who == "banned" || who == "admin"; }

constexpr std::string_view kIngestShape =
    R"({"source_hub_id":"","segment":{"segment_id":1,"first_seq":1,"last_seq":1,"last_hash_hex":"",)"
    R"("signed_at_ms":0,"signature_hex":"","pubkey_hex":""},"events":[]})";

std::string well_formed_body(std::string_view path) {
  if (path == "/admin/keys") return R"({"principal":"gate-test"})";
  if (path == "/admin/qos" || path == "/admin/cache" || path == "/admin/compression") return "{}";
  if (path == "/admin/audit/ingest") return std::string(kIngestShape);
  return "";
}

TEST_F(GateTest, AdminListenerGateOverEveryRoute) {
  auto router = build_admin_router(state_);
  ASSERT_TRUE(router);
  for (const AdminRoute& route : admin_routes()) {
    for (const Caller& c : kCallers) {
      auto failures_before = state_.metrics->auth_failures.value();
      auto events_before = audit_messages().size();
      // A body the route reads well, so the gate decides.
      auto r = request(std::string(route.method), std::string(route.path), well_formed_body(route.path));
      r.request.headers = headers(c.who, c.via);
      r.request.headers.add("content-type", "application/json");
      auto m = (*router)->match(route.method, route.path);
      ASSERT_NE(m.handler, nullptr) << route.path;
      net::Response answer = run_handler(*m.handler, std::move(r));
      unsigned expect = route.gate.grant == AdminGrant::Read ? c.read_status : c.write_status;
      std::string where = std::string(route.method) + " " + std::string(route.path) + ": " + c.why;
      if (expect == 0) {
        EXPECT_NE(answer.status, 401u) << where;
        EXPECT_NE(answer.status, 403u) << where;
        continue;
      }
      EXPECT_EQ(answer.status, expect) << where;
      EXPECT_EQ(answer.headers.get("content-type").value_or(""), "text/plain; charset=utf-8") << where;
      const bool banned = is_banned(c.who);
      if (expect == 401) {
        EXPECT_EQ(answer.body, "unauthorized\n") << where;
      } else if (banned) {
        EXPECT_EQ(answer.body, "forbidden\n") << where;
      } else {
        EXPECT_EQ(answer.body, route.gate.grant == AdminGrant::Read ? kReadForbidden : kWriteForbidden) << where;
      }
      // Unauthenticated and banned callers count; a missing grant does not.
      EXPECT_EQ(state_.metrics->auth_failures.value() - failures_before, expect == 401 || banned ? 1u : 0u) << where;
      // Every refusal on this listener is recorded under the route's label.
      auto messages = audit_messages();
      ASSERT_EQ(messages.size(), events_before + 1) << where;
      EXPECT_EQ(messages.back(), "auth rejected at " + std::string(route.gate.label)) << where;
    }
  }
}

TEST_F(GateTest, MainListenerGuardsOverTheSameCallers) {
  unsigned n = 0;
  for (const Caller& c : kCallers) {
    for (AdminGrant grant : {AdminGrant::Read, AdminGrant::Write}) {
      auto failures_before = state_.metrics->auth_failures.value();
      auto events_before = audit_messages().size();
      net::Request req;
      req.headers = headers(c.who, c.via);
      // One address per call: refusals from one address are coalesced.
      req.peer.ip = "10.0.0." + std::to_string(++n);
      std::optional<net::Response> refusal;
      if (grant == AdminGrant::Read) {
        auto r = run(ingress::require_admin_read(state_, req));
        if (!r) refusal = r.error();
      } else {
        auto r = run(ingress::require_admin_write(state_, req));
        if (!r) refusal = r.error();
        if (r) {
          EXPECT_EQ(r->principal, std::string(c.who) == "local-admin" ? "local:admin" : "key:" + std::string(c.who));
        }
      }
      unsigned expect = grant == AdminGrant::Read ? c.read_status : c.write_status;
      EXPECT_EQ(refusal ? refusal->status : 0u, expect) << c.why;
      const bool banned = is_banned(c.who);
      EXPECT_EQ(state_.metrics->auth_failures.value() - failures_before, expect == 401 || banned ? 1u : 0u) << c.why;
      // Every refusal, a missing grant included, is in the chain before the
      // answer goes; an admitted call leaves nothing.
      auto messages = audit_messages();
      ASSERT_EQ(messages.size(), events_before + (expect == 0 ? 0u : 1u)) << c.why;
      if (expect != 0) {
        EXPECT_EQ(messages.back(), "auth rejected at ingress.admin") << c.why;
      }
    }
  }
}

TEST_F(GateTest, MainListenerTakesTheKeyFromXApiKey) {
  net::Request by_api_key;
  by_api_key.headers = headers("reader", Via::ApiKeyHeader);
  EXPECT_TRUE(run(ingress::require_admin_read(state_, by_api_key)));
  // The admin listener does not.
  auto r = request("GET", "/admin/config");
  r.request.headers = headers("reader", Via::ApiKeyHeader);
  auto refused = run(authenticate(state_, r.request, "admin.config", AdminGrant::Read));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401u);
  EXPECT_EQ(audit_messages(), std::vector<std::string>{"auth rejected at admin.config"});
}

TEST_F(GateTest, APolicyChangeAppliesToTheNextRequest) {
  net::Request nobody;
  nobody.headers = headers("nobody", Via::Bearer);
  EXPECT_FALSE(run(ingress::require_admin_read(state_, nobody)));
  auto doc = guards::parse_policy_doc(R"([principals."key:nobody"]
connectors = ["admin:read"])");
  ASSERT_TRUE(doc);
  auto compiled = guards::compile_policy(*doc);
  ASSERT_TRUE(compiled);
  state_.policy->enforced.store(std::move(*compiled));
  EXPECT_TRUE(run(ingress::require_admin_read(state_, nobody)));
}

TEST_F(GateTest, AFailingAuditChainStillRefuses) {
  audit_failing_ = true;
  auto r = request("GET", "/admin/keys");
  auto refused = run(authenticate(state_, r.request, "admin.keys", AdminGrant::Read));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401u);
  EXPECT_EQ(refused.error().body, "unauthorized\n");
}

TEST_F(GateTest, UnlistedPathsAndMethodsNeverReachTheGate) {
  auto router = build_admin_router(state_);
  ASSERT_TRUE(router);
  net::Service service = admin_service(*router);
  auto call = [&](std::string method, std::string path) {
    auto r = request(std::move(method), std::move(path));
    return run(service.handle(std::move(r.request)));
  };
  for (const char* path : {"/admin/nothing", "/", "/v1/infer/x"}) {
    net::Response missing = call("GET", path);
    EXPECT_EQ(missing.status, 404u) << path;
    EXPECT_EQ(missing.body, "") << path << ": the admin listener has no not-found page";
    EXPECT_FALSE(missing.headers.contains("content-type")) << path;
  }
  net::Response wrong = call("PUT", "/admin/keys");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.headers.get("allow").value_or(""), "GET, HEAD, POST");
  EXPECT_EQ(state_.metrics->auth_failures.value(), 0u);
  EXPECT_TRUE(audit_messages().empty());
  EXPECT_EQ(admin_routes().size(), 21u);
}

}  // namespace
}  // namespace zelm::admin
