/*
 * Runs the shared key bodies against the fixture's hub state and checks the status, the exact text
 * and the audit messages of each answer. Most tests call the bodies through create, revoke and
 * list; the listener tests go through the admin route table (call) or a main-listener handler,
 * where authentication and request reading come first. Both paths end in the same keystore,
 * reached through state_.auth, so a test changes the store's behaviour by replacing that context
 * before its calls. Audit messages accumulate within a test, so their count and order also show
 * which steps ran.
 */
#include "hub/admin/keys.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "hub/admin/routes.h"
#include "hub/admin/test_support.h"
#include "hub/store/keystore.h"
#include "hub/store/pg_keystore.h"
#include "hub/store/pg_pool.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::admin {
namespace {

using testing::request;

// A keystore whose every write fails with the given error (reads work).
class FailingKeystore final : public store::KeystoreBackend {
 public:
  explicit FailingKeystore(store::StoreError error) : error_(std::move(error)) {}
  std::string debug_string() const override { return "FailingKeystore"; }
  // Succeeds and finds no key. The listing and counting calls below fail as the writes do, which
  // lets one instance drive the 500 of list as well.
  store::StoreResult<std::optional<std::string>> lookup(std::string_view) override { return std::nullopt; }
  store::StoreResult<std::string> insert(std::string_view) override { return std::unexpected(error_); }
  store::StoreResult<bool> revoke(std::string_view) override { return std::unexpected(error_); }
  store::StoreResult<std::optional<std::string>> revoke_by_id(std::string_view) override {
    return std::unexpected(error_);
  }
  store::StoreResult<std::vector<store::KeyListing>> list_keys() override { return std::unexpected(error_); }
  store::StoreResult<std::uint64_t> count() override { return std::unexpected(error_); }
  store::StoreResult<std::vector<std::string>> list_principals() override { return std::unexpected(error_); }
  store::StoreResult<bool> ensure(std::string_view, std::string_view) override { return std::unexpected(error_); }

 private:
  // Copied into each failing result, so one instance can fail several calls in the same test.
  store::StoreError error_;
};

class KeysTest : public testing::HubFixture {
 protected:
  // The body takes its arguments by reference; run returns the finished response, so name, state_
  // and actor_ outlive the coroutine.
  net::Response create(const std::string& name) { return run(create_key(state_, actor_, name)); }
  net::Response revoke(const std::string& id) { return run(revoke_key(state_, actor_, id)); }
  net::Response list() { return run(list_keys(state_)); }
  void use_failing_keystore(store::StoreErrorCode code, std::string text) {
    // The context is held as a pointer to const, so the whole context is replaced rather than its
    // keystore. Keys created earlier in the test stay in the old store and are out of reach
    // afterwards.
    state_.auth = std::make_shared<const auth::AuthContext>(auth::AuthContext{
        std::make_shared<FailingKeystore>(store::StoreError(code, std::move(text))), nullptr, nullptr, &pool_});
  }
  // An admin-listener handler of the table, by method and path.
  net::Response call(std::string method, std::string path, ingress::RouteRequest r) {
    // A router is built for every call, from state_ as it is at that moment. It must stay in scope
    // until run_handler returns, since the match hands out a pointer to the handler.
    auto router = build_admin_router(state_);
    auto m = (*router)->match(method, path);
    // Handlers read path parameters such as {id} from the captures, which the match fills;
    // whatever the test had put there is overwritten.
    r.captures = m.captures;
    return run_handler(*m.handler, std::move(r));
  }

  // The caller recorded with each audit message; the create test expects "key:ops" on both the
  // attempt and the success.
  auth::AuthenticatedPrincipal actor_{.principal = "key:ops", .groups = {}, .email = std::nullopt};
};

// The cases also fix the order of the checks: length, then reserved prefix, then characters. 257
// letters break both size limits and get the length text, while 129 to 256 get the character text.
// "key:svc" has a ':' that the character rule forbids too, yet it must get the prefix text.
TEST_F(KeysTest, PrincipalNameRules) {
  struct Case {
    std::string name;
    unsigned status;
    std::string_view refusal;
    const char* why;
  } cases[] = {
      {"a", 200, "", "one byte"},
      {std::string(128, 'n'), 200, "", "128 characters"},
      {"Ops.team_1@corp-x", 200, "", "every kind of character allowed"},
      {"", 400, kPrincipalLength, "empty"},
      {std::string(257, 'n'), 400, kPrincipalLength, "257 bytes"},
      {std::string(129, 'n'), 400, kPrincipalCharset, "129 characters"},
      {std::string(256, 'n'), 400, kPrincipalCharset, "256 bytes"},
      {[] { std::string s; for (int i = 0; i < 2; ++i) s += "\xc3\xa9"; return s; }(), 400, kPrincipalCharset,
       "letters outside A-Z"},
      {std::string("nul\0inside", 10), 400, kPrincipalCharset, "NUL"},
      {"line\nfeed", 400, kPrincipalCharset, "line feed"},
      {"esc\x1b[31m", 400, kPrincipalCharset, "terminal escape"},
      {"bidi\xe2\x80\xaeoverride", 400, kPrincipalCharset, "bidirectional override"},
      {"ops id=deadbeef", 400, kPrincipalCharset, "blank"},
      {"key:", 400, kPrincipalReserved, "only the reserved prefix"},
      {"key:svc", 400, kPrincipalReserved, "key: prefix"},
      {"group:ops", 400, kPrincipalReserved, "group: prefix"},
      {"oidc:issuer:sub", 400, kPrincipalReserved, "oidc: prefix"},
      {"keyring", 200, "", "starts with key but not key:"},
      {"Key:svc", 400, kPrincipalCharset, "prefixes are case-sensitive, and ':' is no name character"},
      {"oidc", 200, "", "bare word"},
      {"groups", 200, "", "bare word"},
  };
  // Counted in the loop so that the audit check at the end follows the table when cases are added.
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    net::Response answer = create(c.name);
    EXPECT_EQ(answer.status, c.status) << c.why;
    if (c.status == 200) ++accepted;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, c.refusal) << c.why;
      EXPECT_EQ(answer.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    }
  }
  // The loop compares with the constants, so a changed constant would pass there; the literals pin
  // the text that clients read.
  EXPECT_EQ(kPrincipalLength, "principal must be 1..=256 bytes\n");
  EXPECT_EQ(kPrincipalReserved, "principal must not start with a reserved prefix ('oidc:', 'group:', 'key:')\n");
  EXPECT_EQ(kPrincipalCharset, "principal must be 1 to 128 characters of A-Z, a-z, 0-9, '.', '_', '@' and '-'\n");
  // Refused names leave no record; each accepted one an attempt and a success.
  EXPECT_EQ(audit_messages().size(), 2u * accepted);
}

TEST_F(KeysTest, CreateAnswersTheSecretOnceAndAuditsAroundTheInsert) {
  net::Response answer = create("svc-a");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/json; charset=utf-8");
  auto doc = json::parse(answer.body);
  ASSERT_TRUE(doc);
  const std::string secret = (*doc)["secret"].as_string();
  const std::string id = (*doc)["id"].as_string();
  // Comparing the whole body fixes the member order and the absence of blanks, and shows that
  // nothing else is sent.
  EXPECT_EQ(answer.body, R"({"id":")" + id + R"(","principal":"svc-a","secret":")" + secret + R"("})");
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is the digest of the secret, so it can be recomputed from the secret alone.
  EXPECT_EQ(id, store::key_digest(secret));
  // The attempt carries no id because the key does not exist yet; the success adds it. Exact
  // comparison also proves that the secret is in neither message.
  EXPECT_EQ(audit_messages(), (std::vector<std::string>{"admin.keys.create.attempt principal=svc-a",
                                                        "admin.keys.create.success principal=svc-a id=" + id}));
  EXPECT_EQ(audit_principals(), (std::vector<std::string>{"key:ops", "key:ops"}));
  // The new key authenticates as key:svc-a.
  auto who = run(auth::authenticate_request(*state_.auth, secret));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->principal, "key:svc-a");
}

// Two keys may share a principal: each create makes a new secret and with it a new id, and neither
// replaces the other.
TEST_F(KeysTest, ListShowsEveryKeyOrderedById) {
  EXPECT_EQ(list().body, "[]");
  auto a = json::parse(create("twin").body);
  auto b = json::parse(create("twin").body);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)["secret"].as_string(), (*b)["secret"].as_string());
  std::string ida = (*a)["id"].as_string(), idb = (*b)["id"].as_string();
  // Ids are digests, so the order of creation says nothing about their order; the expected text is
  // sorted here to match the listing.
  if (idb < ida) std::swap(ida, idb);
  net::Response listed = list();
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body, R"([{"id":")" + ida + R"(","principal":"twin"},{"id":")" + idb + R"(","principal":"twin"}])");
}

// A revoked id is unknown from then on, so the second call gets 404 and not another 204. A
// malformed id gets 400 instead, which keeps "wrong form" apart from "no such key".
TEST_F(KeysTest, RevokeTwiceAndMalformedIds) {
  auto made = json::parse(create("gone").body);
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"].as_string();
  net::Response first = revoke(id);
  EXPECT_EQ(first.status, 204u);
  EXPECT_TRUE(first.body.empty());
  EXPECT_FALSE(first.headers.get("content-type"));
  net::Response again = revoke(id);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, "key id not found\n");
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Three ways to be malformed: right length in the wrong case, 63 characters, and characters that
  // are not hex.
  for (const std::string& bad : {upper, id.substr(1), std::string("zz")}) {
    net::Response refused = revoke(bad);
    EXPECT_EQ(refused.status, 400u) << bad;
    EXPECT_EQ(refused.body, "key id must be 64 lowercase hex chars\n") << bad;
  }
  auto messages = audit_messages();
  // Create gives 2 messages, the first revoke 2, the second only its attempt, and the three
  // malformed ids one attempt each: 8 in all. The malformed ids are recorded because the store
  // judges the form, after the attempt is written.
  ASSERT_EQ(messages.size(), 2u + 2 + 1 + 3);
  EXPECT_EQ(messages[2], "admin.keys.revoke.attempt id=" + id);
  EXPECT_EQ(messages[3], "admin.keys.revoke.success id=" + id + " principal_was=gone");
  EXPECT_EQ(messages[4], "admin.keys.revoke.attempt id=" + id);
  EXPECT_EQ(messages[5], "admin.keys.revoke.attempt id=" + upper);
}

// With the chain failing, both changes must stop at the attempt record. The id is well formed, so
// its form cannot be what refuses the revoke.
TEST_F(KeysTest, AFailingAuditChainRefusesBeforeTheStore) {
  audit_failing_ = true;
  net::Response made = create("svc");
  EXPECT_EQ(made.status, 500u);
  EXPECT_EQ(made.body, "audit unavailable; mutation refused\n");
  net::Response revoked = revoke(std::string(64, 'a'));
  EXPECT_EQ(revoked.status, 500u);
  EXPECT_EQ(revoked.body, "audit unavailable; mutation refused\n");
  audit_failing_ = false;
  // The empty list shows that the refused create inserted nothing.
  EXPECT_EQ(list().body, "[]");
}

TEST_F(KeysTest, StoreFailuresNeverShowTheStoreText) {
  // A store failure whose text happens to mention "hex" is still a store
  // failure: the code decides, and the client reads only the fixed text.
  use_failing_keystore(store::StoreErrorCode::Backend, "hex decoder of the database driver crashed");
  net::Response revoked = revoke(std::string(64, 'a'));
  EXPECT_EQ(revoked.status, 500u);
  EXPECT_EQ(revoked.body, "revoke failed\n");
  net::Response made = create("svc");
  EXPECT_EQ(made.status, 500u);
  EXPECT_EQ(made.body, "create failed\n");
  net::Response listed = list();
  EXPECT_EQ(listed.status, 500u);
  EXPECT_EQ(listed.body, "keys list failed\n");
  // Attempts stay alone in the chain.
  EXPECT_EQ(audit_messages(), (std::vector<std::string>{"admin.keys.revoke.attempt id=" + std::string(64, 'a'),
                                                        "admin.keys.create.attempt principal=svc"}));
}

// Every bad body is sent without a credential and still gets 415, 400 or 422 and not 401, which
// proves that extraction runs ahead of the gate.
TEST_F(KeysTest, AdminListenerExtractsTheCreateBodyBeforeTheGate) {
  struct Case {
    const char* content_type;
    std::string body;
    unsigned status;
    std::string answer;
    const char* why;
  } cases[] = {
      {"text/plain", R"({"principal":"a"})", 415, "Expected request with `Content-Type: application/json`", "not JSON type"},
      {"application/json", "{", 400, "", "not JSON"},
      {"application/json", R"({"name":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `principal` at line 1 column 11",
       "no principal"},
      {"application/json", R"({"principal":7})", 422, "", "principal not a string"},
  };
  for (const auto& c : cases) {
    auto r = request("POST", "/admin/keys", c.body);
    r.request.headers.add("content-type", c.content_type);
    net::Response answer = call("POST", "/admin/keys", std::move(r));
    EXPECT_EQ(answer.status, c.status) << c.why;
    // An empty answer in the table means that only the fixed prefix is checked, further down.
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.why;
    }
    if (c.status == 400) {
      EXPECT_TRUE(answer.body.starts_with("Failed to parse the request body as JSON: ")) << c.why;
    }
    if (c.status == 422) {
      EXPECT_TRUE(answer.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << c.why;
    }
  }
  EXPECT_TRUE(audit_messages().empty()) << "no gate ran, so no AuthFailure";
  // A well-formed body without a credential reaches the gate.
  auto r = request("POST", "/admin/keys", R"({"principal":"a","extra":1})");
  r.request.headers.add("content-type", "application/vnd.zelm+json");
  EXPECT_EQ(call("POST", "/admin/keys", std::move(r)).status, 401u);
  EXPECT_EQ(audit_messages(), std::vector<std::string>{"auth rejected at admin.keys.create"});
}

// The reverse order of the admin listener: a broken body without a credential gets 401, and the
// parser's message is seen only after the guard has passed.
TEST_F(KeysTest, MainListenerChecksTheGrantBeforeTheBody) {
  std::string writer = key_for("writer");
  auto send = [&](std::string body, std::optional<std::string> bearer) {
    auto r = request("POST", "/admin/keys", std::move(body), std::move(bearer));
    // Every body is sent as text/plain and one still succeeds, so the content type plays no part
    // on this listener.
    r.request.headers.add("content-type", "text/plain");
    return run_handler(main_create_key(state_), std::move(r));
  };
  EXPECT_EQ(send("{", std::nullopt).status, 401u);
  net::Response bad = send(R"({"principal":1})", writer);
  EXPECT_EQ(bad.status, 400u);
  // Column 14 is the digit: the brace is 1, the quoted name takes 2 to 12 and the colon is 13.
  EXPECT_EQ(bad.body, "invalid JSON: invalid type: integer `1`, expected a string at line 1 column 14\n");
  EXPECT_EQ(send(R"({"principal":"svc"})", writer).status, 200u);
  auto list = request("GET", "/admin/keys", "", writer);
  // The same key that may create is refused the listing, so the write grant does not include
  // reading.
  EXPECT_EQ(run_handler(main_list_keys(state_), std::move(list)).status, 403u);
}

TEST_F(KeysTest, RevokeOnEitherListenerTakesTheDecodedPathId) {
  std::string ops = key_for("both");
  auto made = json::parse(create("svc").body);
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"].as_string();
  auto r = request("DELETE", "/admin/keys/" + id, "", ops);
  EXPECT_EQ(call("DELETE", "/admin/keys/" + id, std::move(r)).status, 204u);
  auto bad = request("DELETE", "/admin/keys/%ff", "", ops);
  // This request bypasses the router, so the capture is set by hand, still percent-encoded. It
  // decodes to the byte 0xFF, which never occurs in UTF-8, so decoding fails before the id can be
  // checked for hex.
  bad.captures["id"] = "%ff";
  net::Response refused = run_handler(main_revoke_key(state_), std::move(bad));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "Invalid URL: a path segment is not valid UTF-8 after percent-decoding");
}

// The same bodies over the shared PostgreSQL keystore (when a server is
// named by ZELM_TEST_DATABASE_URL).
TEST_F(KeysTest, PostgresKeystore) {
  // Without a server the test is skipped rather than failed.
  if (!store::testing::admin_database_url()) GTEST_SKIP() << "ZELM_TEST_DATABASE_URL is not set";
  auto db = store::testing::PgTestDatabase::create(*store::testing::admin_database_url());
  ASSERT_TRUE(db) << db.error();
  auto pool = store::PgPool::connect((*db)->url());
  ASSERT_TRUE(pool) << pool.error().one_line();
  // The keystore's setup must succeed before the context below starts using the pool.
  ASSERT_TRUE(store::init_pg_keystore(**pool));
  // From here on the fixture's helpers work on PostgreSQL, so the answers below must equal those
  // of the default store.
  state_.auth = std::make_shared<const auth::AuthContext>(
      auth::AuthContext{store::make_pg_keystore(*pool), nullptr, nullptr, &pool_});
  auto made = json::parse(create("pg-svc").body);
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"].as_string();
  EXPECT_EQ(id, store::key_digest((*made)["secret"].as_string()));
  EXPECT_EQ(list().body, R"([{"id":")" + id + R"(","principal":"pg-svc"}])");
  EXPECT_EQ(revoke(std::string(63, 'a')).body, "key id must be 64 lowercase hex chars\n");
  EXPECT_EQ(revoke(id).status, 204u);
  EXPECT_EQ(revoke(id).status, 404u);
  EXPECT_EQ(list().body, "[]");
}

}  // namespace
}  // namespace zelm::admin
