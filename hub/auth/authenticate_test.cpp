/*
 * Runs authenticate_request to its end on a small real runtime, with the key store in memory and
 * the OIDC key set handed over by a lambda instead of fetched. The fixture makes sessions and
 * identity tokens from the same secret and key the verifiers are given, so a refusal comes from
 * what a row changes and not from mismatched keys. One table covers the order of the credential
 * kinds; the other tests cover revocation, store failure and issuer texts.
 */
#include "hub/auth/authenticate.h"

#include <gtest/gtest.h>

#include <map>

#include "base/crypto/hex.h"
#include "hub/auth/testing/jwt_fixtures.h"
#include "hub/store/testing/log_capture.h"
#include "hub/store/testing/map_keystore.h"
#include "net/runtime/runtime.h"

namespace zelm::auth {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<AuthenticatedPrincipal, AuthError>;

constexpr std::string_view kIssuer = "https://idp.example/pool_1";
// 64 hex digits, so 32 bytes once decoded. LocalAuth gets the hex form and session() the bytes;
// both must come from this constant or no session would verify.
constexpr std::string_view kSecretHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A key store of secrets in memory, with a failure switch.
using FakeKeystore = store::testing::MapKeystore;

// Built on first use and then shared: the published key set and the token signatures have to come
// from the same key.
const testing::RsaTestKey& signing_key() {
  static const testing::RsaTestKey key("kid-1");
  return key;
}

class AuthenticateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start(runtime::RuntimeOptions{
        .worker_threads = 1, .max_blocking_threads = 2, .blocking_drain = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(started);
    rt_ = std::move(*started);
    keystore_->keys["sk-live-ops"] = "ops";
    // Shaped like a JWT on purpose: it is a valid key that can be reached while OIDC is off.
    keystore_->keys["aaa.bbb.ccc"] = "dotted";
    keystore_->keys["sk-live-admin"] = "admin";
    // The tests rely on the session secret; no row signs in with the password, so the hash need
    // not be a real one.
    local_ = std::make_shared<LocalAuth>(
        "unused", Creds{.username = "admin", .password_hash = "invalid", .must_change = false,
                        .session_secret_hex = std::string(kSecretHex)});
    oidc_ = std::make_shared<OidcVerifier>(
        OidcSettings{std::string(kIssuer), {"client-1"}, std::string(kIssuer) + "/.well-known/jwks.json"},
        [](std::string) -> asio::awaitable<std::expected<std::string, std::string>> {
          co_return testing::jwks_of(signing_key());
        });
  }
  Outcome run(const AuthContext& context, std::optional<std::string> credential) {
    return rt_->block_on(authenticate_request(context, std::move(credential)));
  }
  // The context borrows the pool of rt_, so rt_ has to outlive the call; run() blocks until the
  // call is done.
  AuthContext all() { return AuthContext{keystore_, oidc_, local_, &rt_->blocking()}; }
  AuthContext keys_only() { return AuthContext{keystore_, nullptr, nullptr, &rt_->blocking()}; }
  std::string session(SessionKind kind, std::uint64_t expiry = unix_now() + 600) {
    return *mint_session(*crypto::hex_decode(kSecretHex), kind, expiry);
  }
  // edit changes the claims before they are signed, so the signature stays good and the verifier
  // has to judge the claims themselves.
  std::string id_token(std::function<void(json::Object&)> edit = [](json::Object&) {}) {
    auto claims = testing::id_claims(kIssuer, "client-1", static_cast<std::int64_t>(unix_now()) + 300);
    edit(claims);
    return signing_key().token(json::Value(std::move(claims)));
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<FakeKeystore> keystore_ = std::make_shared<FakeKeystore>();
  std::shared_ptr<LocalAuth> local_;
  std::shared_ptr<OidcVerifier> oidc_;
};

AuthenticatedPrincipal principal(std::string text, std::vector<std::string> groups = {},
                                 std::optional<std::string> email = std::nullopt) {
  return {std::move(text), std::move(groups), std::move(email)};
}

std::unexpected<AuthError> unauthorized(std::string_view message) {
  return std::unexpected(AuthError{AuthErrorKind::Unauthorized, message});
}

TEST_F(AuthenticateTest, CredentialKindsInOrder) {
  struct Row {
    const char* why;
    bool everything;  // local sign-in and OIDC on, or API keys only
    std::optional<std::string> credential;
    Outcome want;
  };
  // The refusal text shows which kind decided. A session with local sign-in off is looked up as a
  // key, hence kInvalidBearer and not kInvalidSession; aaa.bbb.ccc is a known key, but with OIDC
  // on it stops at the token check.
  const Row rows[] = {
      {"no credential", true, std::nullopt, unauthorized(kBearerRequired)},
      {"no credential, keys only", false, std::nullopt, unauthorized(kBearerRequired)},
      {"empty credential reaches the key lookup", true, "", unauthorized(kInvalidBearer)},
      {"API key", true, "sk-live-ops", principal("key:ops")},
      {"unknown API key", true, "sk-live-nope", unauthorized(kInvalidBearer)},
      {"full session", true, session(SessionKind::Full), principal("local:admin", {"local:admin"})},
      {"a key named admin is not the local administrator", true, "sk-live-admin", principal("key:admin")},
      {"change session", true, session(SessionKind::Change), unauthorized(kInvalidSession)},
      {"expired session", true, session(SessionKind::Full, unix_now() - 1), unauthorized(kInvalidSession)},
      {"broken session", true, "zsess.full.1.2", unauthorized(kInvalidSession)},
      {"capitalised prefix is not a session", true, "Z" + session(SessionKind::Full).substr(1), unauthorized(kInvalidBearer)},
      {"session with local sign-in off", false, session(SessionKind::Full), unauthorized(kInvalidBearer)},
      {"identity token", true, id_token([](auto& o) { o.emplace_back("email", "u@x.org"); }),
       principal("oidc:idp.example/pool_1:user-1", {}, "u@x.org")},
      {"identity token with groups", true,
       id_token([](auto& o) { o.emplace_back("cognito:groups", json::Value(json::Array{json::Value("pro")})); }),
       principal("oidc:idp.example/pool_1:user-1", {"pro"})},
      {"identity token claiming the local namespace", true,
       id_token([](auto& o) {
         // Groups beginning with local: are dropped, even the bare prefix. The match is
         // case-sensitive and needs the colon, so admin and Local:admin stay.
         o.emplace_back("cognito:groups", json::Value(json::Array{json::Value("local:admin"), json::Value("admin"),
                                                                  json::Value("local:"), json::Value("Local:admin")}));
       }),
       principal("oidc:idp.example/pool_1:user-1", {"admin", "Local:admin"})},
      {"expired identity token", true, id_token([](auto& o) { o.insert_or_assign("exp", 1000); }), unauthorized(kInvalidToken)},
      {"access token", true, id_token([](auto& o) { o.insert_or_assign("token_use", "access"); }), unauthorized(kInvalidToken)},
      {"JWT-shaped API key with OIDC on", true, "aaa.bbb.ccc", unauthorized(kInvalidToken)},
      {"JWT-shaped API key with OIDC off", false, "aaa.bbb.ccc", principal("key:dotted")},
      {"not JWT-shaped goes to the keys", true, "x..z", unauthorized(kInvalidBearer)},
      {"four parts go to the keys", true, "x.y.z.w", unauthorized(kInvalidBearer)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(run(row.everything ? all() : keys_only(), row.credential), row.want) << row.why;
  }
}

TEST_F(AuthenticateTest, RevokedKeyAndStoreFailure) {
  EXPECT_TRUE(run(all(), "sk-live-ops"));
  ASSERT_TRUE(keystore_->revoke("sk-live-ops"));
  // The same key worked before the revocation, so this shows that an earlier success is not
  // remembered.
  EXPECT_EQ(run(all(), "sk-live-ops"), unauthorized(kInvalidBearer));
  store::testing::LogCapture logs;
  keystore_->failing = true;
  // A broken store must not look like an unknown key: the kind is Internal, and the failure is
  // logged once.
  EXPECT_EQ(run(all(), "sk-live-ops"), Outcome(std::unexpected(AuthError{AuthErrorKind::Internal, kKeystoreLookupFailed})));
  EXPECT_EQ(logs.count("keystore lookup failed"), 1u);
}

TEST(IssuerWithoutScheme, RemovesLeadingSchemes) {
  EXPECT_EQ(issuer_without_scheme("https://a/b"), "a/b");
  EXPECT_EQ(issuer_without_scheme("http://127.0.0.1:9"), "127.0.0.1:9");
  // The https loop removes two prefixes here and the http loop one.
  EXPECT_EQ(issuer_without_scheme("https://https://http://x"), "x");
}

}  // namespace
}  // namespace zelm::auth
