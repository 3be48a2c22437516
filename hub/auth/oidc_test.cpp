/*
 * Checks the settings, the key-set reader and verify_token as plain functions, then the caching
 * and refresh rules of OidcVerifier. The verifier tests run on a real runtime but with a
 * hand-moved clock and an in-process provider, so an hour passes at once and no network is used.
 * Their main evidence is the provider's call count: it shows whether an answer came from the cache
 * or from a fetch. Tokens are signed with two RSA keys shared by the suite, and a test makes a key
 * known or unknown by choosing which ones the provider's document holds.
 */
#include "hub/auth/oidc.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/auth/testing/jwt_fixtures.h"
#include "net/runtime/runtime.h"
#include "net/runtime/task.h"

namespace zelm::auth {
namespace {

namespace asio = boost::asio;
using testing::id_claims;
using testing::jwks_of;
using testing::RsaTestKey;

constexpr std::string_view kIssuer = "https://idp.example/pool_1";
// The base of the time claims and the start of the manual clock, so both kinds of test reckon from
// the same second.
constexpr std::int64_t kNow = 1'800'000'000;

// Two keys for the whole suite: generating RSA keys is slow under the
// sanitizers.
const RsaTestKey& key_a() {
  static const RsaTestKey key("kid-a");
  return key;
}
const RsaTestKey& key_b() {
  static const RsaTestKey key("kid-b");
  return key;
}

// A document that does not parse records a failure and yields an empty set, so the calling test
// goes on and reports its own checks as well.
std::vector<Jwk> keys_of(const std::string& doc) {
  auto keys = parse_jwks(doc);
  EXPECT_TRUE(keys) << keys.error();
  return keys.value_or(std::vector<Jwk>{});
}

TEST(OidcSettings, FromTheTwoValues) {
  // Both trailing slashes go, and the list is split at commas, trimmed and rid of its empty piece.
  auto s = oidc_settings("https://idp.example/pool//", "a, b ,,c");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->issuer, "https://idp.example/pool");
  EXPECT_EQ(s->jwks_url, "https://idp.example/pool/.well-known/jwks.json");
  EXPECT_EQ(s->audiences, (std::vector<std::string>{"a", "b", "c"}));
  // Only commas: the string is not empty, but no audience is left after the split.
  EXPECT_FALSE(oidc_settings("https://x", ","));
  EXPECT_FALSE(oidc_settings("https://x", ""));
  EXPECT_FALSE(oidc_settings("https://x", std::nullopt));
  EXPECT_FALSE(oidc_settings("", "a"));
  EXPECT_FALSE(oidc_settings(std::nullopt, "a"));
  EXPECT_FALSE(oidc_settings("http://idp.example", "a")) << "plain http to a remote host";
  // The text before "@" is user information, so the host here is not the loopback address it
  // begins with.
  EXPECT_FALSE(oidc_settings("http://127.0.0.1@evil.example", "a"));
  EXPECT_FALSE(oidc_settings("ftp://idp.example", "a"));
  EXPECT_TRUE(oidc_settings("http://127.0.0.1:8080/realm", "a")) << "loopback";
  EXPECT_TRUE(oidc_settings("http://localhost:9", "a"));
  EXPECT_TRUE(oidc_settings("http://[::1]:9/x", "a"));
}

TEST(Jwks, OtherKeyTypesAreSkipped) {
  std::string doc = R"({"keys":[{"kid":"ec","kty":"EC","crv":"P-256","x":"AA","y":"AA"},)" +
                    json::to_string(key_a().jwk()) + R"(,{"kid":"ed","kty":"OKP","crv":"Ed25519","x":"AA"}],"other":1})";
  auto keys = keys_of(doc);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].kid, "kid-a");
  EXPECT_TRUE(keys[0].key);
  // An empty "keys" array alone would be accepted, so the second text fails only for what follows
  // the object and the last only for its repeated member.
  for (std::string_view bad : {R"({})", R"({"keys":[]} x)", R"({"keys":{}})", "[]", R"({"keys":[],"keys":[]})"}) {
    EXPECT_FALSE(parse_jwks(bad)) << bad;
  }
}

// One row of the table below. The token is a function, so it is built and signed when the loop
// reaches its row, and the error text is compared in full.
struct TokenCase {
  const char* why;
  std::function<std::string()> token;
  std::optional<std::string> error;  // none: valid
};

// Starts from claims that pass, expiring 300 s after kNow, and lets the caller change them. A row
// that edits one claim therefore fails for that claim alone.
json::Value claims_with(std::function<void(json::Object&)> edit) {
  json::Object o = id_claims(kIssuer, "client-1", kNow + 300);
  edit(o);
  return json::Value(std::move(o));
}

TEST(VerifyToken, Table) {
  // Only key_a is in the set, so a token under key_b's own id is unknown. The accepted audience
  // "client-1" stands second in the list, so the search has to go past the first entry.
  auto keys = keys_of(jwks_of(key_a()));
  const std::vector<std::string> audiences{"client-0", "client-1"};
  // Builds headers the ordinary token helper does not give: another algorithm, no key id, or
  // key_a's id on a token that key_b signs.
  auto header = [](std::string_view alg, std::optional<std::string_view> kid) {
    json::Object h;
    h.emplace_back("alg", alg);
    if (kid) h.emplace_back("kid", *kid);
    return json::Value(std::move(h));
  };
  // The expiry rows lie on either side of the 60 s leeway: kNow - 30 is above the limit of kNow -
  // 60 and passes, while kNow - 61 is below it. The issuer row differs from kIssuer only by a
  // trailing slash, which shows that the comparison is exact.
  const TokenCase cases[] = {
      {"valid", [] { return key_a().token(claims_with([](auto&) {})); }, std::nullopt},
      {"expired 30 s ago (leeway)", [] { return key_a().token(claims_with([](auto& o) { o.insert_or_assign("exp", kNow - 30); })); }, std::nullopt},
      {"expired 61 s ago", [] { return key_a().token(claims_with([](auto& o) { o.insert_or_assign("exp", kNow - 61); })); }, "token rejected: token expired"},
      {"nbf in the future is not checked", [] { return key_a().token(claims_with([](auto& o) { o.emplace_back("nbf", kNow + 9999); })); }, std::nullopt},
      {"aud array naming one accepted", [] { return key_a().token(claims_with([](auto& o) {
         o.insert_or_assign("aud", json::Value(json::Array{json::Value("x"), json::Value("client-1")})); })); }, std::nullopt},
      {"other audience", [] { return key_a().token(claims_with([](auto& o) { o.insert_or_assign("aud", "client-9"); })); }, "token rejected: invalid audience"},
      {"no audience", [] { return key_a().token(claims_with([](auto& o) { o.erase("aud"); })); }, "token rejected: invalid audience"},
      {"other issuer", [] { return key_a().token(claims_with([](auto& o) { o.insert_or_assign("iss", "https://idp.example/pool_1/"); })); }, "token rejected: invalid issuer"},
      {"no exp", [] { return key_a().token(claims_with([](auto& o) { o.erase("exp"); })); }, "token rejected: missing required claim exp"},
      {"no sub", [] { return key_a().token(claims_with([](auto& o) { o.erase("sub"); })); }, "token rejected: missing required claim sub"},
      {"sub not a string", [] { return key_a().token(claims_with([](auto& o) { o.insert_or_assign("sub", 5); })); }, "token rejected: sub is not a string"},
      {"access token", [] { return key_a().token(claims_with([](auto& o) { o.insert_or_assign("token_use", "access"); })); }, "token rejected: not an id token"},
      {"no token_use", [] { return key_a().token(claims_with([](auto& o) { o.erase("token_use"); })); }, "token rejected: not an id token"},
      {"groups null", [] { return key_a().token(claims_with([](auto& o) { o.emplace_back("cognito:groups", nullptr); })); }, "token rejected: cognito:groups is not a list of strings"},
      {"HS256", [&] { return key_a().sign(header("HS256", "kid-a"), claims_with([](auto&) {})); }, "token rejected: algorithm not allowed (RS256 only)"},
      {"RS512", [&] { return key_a().sign(header("RS512", "kid-a"), claims_with([](auto&) {})); }, "token rejected: algorithm not allowed (RS256 only)"},
      {"alg none", [&] {
         // Keeps the text up to the last dot and puts "x" in place of the signature. The algorithm
         // is checked before the signature is decoded, so the expected error names the algorithm.
         std::string t = key_a().sign(header("none", "kid-a"), claims_with([](auto&) {}));
         return t.substr(0, t.rfind('.') + 1) + "x"; }, "token rejected: algorithm not allowed (RS256 only)"},
      {"no kid", [&] { return key_a().sign(header("RS256", std::nullopt), claims_with([](auto&) {})); }, "malformed token: no kid in header"},
      {"unknown kid", [] { return key_b().token(claims_with([](auto&) {})); }, "unknown signing key"},
      {"signed by another key under the known kid", [&] { return key_b().sign(header("RS256", "kid-a"), claims_with([](auto&) {})); }, "token rejected: invalid signature"},
      {"header not base64url", [] { return std::string("%%%.e30.e30"); }, "malformed token: invalid base64url character at offset 0"},
      {"header not JSON", [] { return crypto::base64url_encode("nope") + ".e30.e30"; }, "malformed token: expected ident at line 1 column 2"},
      {"four parts", [] { return std::string("a.b.c.d"); }, "malformed token: not a JSON Web Token"},
  };
  for (const TokenCase& c : cases) {
    auto verified = verify_token(c.token(), keys, kIssuer, audiences, kNow);
    if (!c.error) {
      EXPECT_TRUE(verified) << c.why << ": " << verified.error().text;
      continue;
    }
    // Must be an ASSERT: reading error() from a result that holds claims is undefined, so a token
    // wrongly accepted has to end the test here.
    ASSERT_FALSE(verified) << c.why;
    EXPECT_EQ(verified.error().text, *c.error) << c.why;
  }
}

TEST(VerifyToken, ClaimsGiveSubjectGroupsAndEmail) {
  auto keys = keys_of(jwks_of(key_a(), key_b()));
  const std::vector<std::string> audiences{"client-1"};
  auto plain = verify_token(key_b().token(claims_with([](auto&) {})), keys, kIssuer, audiences, kNow);
  ASSERT_TRUE(plain);
  // The comparison of claims leaves out expires_at, so the expected value can omit it.
  EXPECT_EQ(*plain, (OidcClaims{"user-1", {}, std::nullopt}));
  auto full = verify_token(key_a().token(claims_with([](auto& o) {
                             o.emplace_back("email", "u@example.org");
                             o.emplace_back("cognito:groups", json::Value(json::Array{json::Value("pro"), json::Value("x_Google")}));
                           })),
                           keys, kIssuer, audiences, kNow);
  ASSERT_TRUE(full);
  // Groups compare as vectors, so this also pins their order to that of the token.
  EXPECT_EQ(*full, (OidcClaims{"user-1", {"pro", "x_Google"}, "u@example.org"}));
  auto null_email = verify_token(key_a().token(claims_with([](auto& o) { o.emplace_back("email", nullptr); })), keys,
                                 kIssuer, audiences, kNow);
  ASSERT_TRUE(null_email);
  EXPECT_EQ(null_email->email, std::nullopt);
}

TEST(VerifyToken, TwoKeysWithOneKidUseTheFirst) {
  // Key_b's numbers under key_a's id. The token is signed by key_a, so it verifies only if the
  // lookup stops at the first of the two entries.
  json::Value second = key_b().jwk();
  second.as_object().insert_or_assign("kid", "kid-a");
  std::string doc = R"({"keys":[)" + json::to_string(key_a().jwk()) + "," + json::to_string(second) + "]}";
  auto keys = keys_of(doc);
  const std::vector<std::string> audiences{"client-1"};
  EXPECT_TRUE(verify_token(key_a().token(claims_with([](auto&) {})), keys, kIssuer, audiences, kNow));
}

// A key-set source whose document, failure and delay tests change.
struct FakeProvider {
  std::string body;
  std::optional<std::string> failure;
  std::chrono::milliseconds delay{0};
  std::atomic<int> calls{0};

  JwksFetch fetcher() {
    return [this](std::string url) -> asio::awaitable<std::expected<std::string, std::string>> {
      EXPECT_EQ(url, std::string(kIssuer) + "/.well-known/jwks.json");
      // Counted before the delay and the failure, so failed fetches show in the count too.
      ++calls;
      if (delay.count() > 0) {
        // Waits without blocking a thread, so other verifications can run and queue behind this
        // fetch.
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (failure) co_return std::unexpected(*failure);
      co_return body;
    };
  }
};

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start(runtime::RuntimeOptions{
        .worker_threads = 2, .max_blocking_threads = 2, .blocking_drain = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(started);
    rt_ = std::move(*started);
    provider_.body = jwks_of(key_a());
  }
  // The verifier holds mutexes and cannot be moved. Returning it by value works because C++17
  // builds the returned temporary directly in the caller's variable.
  OidcVerifier make() {
    return OidcVerifier(OidcSettings{std::string(kIssuer), {"client-1"}, std::string(kIssuer) + "/.well-known/jwks.json"},
                        provider_.fetcher(), clock_);
  }
  // The token expires 300 s after the manual clock's present time, not after kNow. When a test
  // advances the clock, the key set grows old but the new token does not.
  std::expected<OidcClaims, OidcError> verify(OidcVerifier& v, const RsaTestKey& key) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
    return rt_->block_on(v.verify(key.token(json::Value(id_claims(kIssuer, "client-1", now + 300)))));
  }

  std::unique_ptr<runtime::Runtime> rt_;
  FakeProvider provider_;
  time::ManualClock clock_{time::WallTime(std::chrono::seconds(kNow))};
};

TEST_F(VerifierTest, TheCachedSetServesForAnHour) {
  auto v = make();
  EXPECT_TRUE(verify(v, key_a()));
  EXPECT_TRUE(verify(v, key_a()));
  EXPECT_EQ(provider_.calls.load(), 1);
  // The set was fetched at 0 s, so its age is now 3599 s, under the limit of 3600 s; the next step
  // of 1 s reaches it.
  clock_.advance(std::chrono::seconds(3599));
  EXPECT_TRUE(verify(v, key_a()));
  EXPECT_EQ(provider_.calls.load(), 1);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(verify(v, key_a()));
  EXPECT_EQ(provider_.calls.load(), 2) << "3600 s old: refreshed";
}

TEST_F(VerifierTest, ARememberedTokenStillExpires) {
  auto v = make();
  std::string token = key_a().token(json::Value(id_claims(kIssuer, "client-1", kNow + 100)));
  EXPECT_TRUE(rt_->block_on(v.verify(token)));
  EXPECT_TRUE(rt_->block_on(v.verify(token))) << "remembered";
  // The token expires at kNow + 100, and at kNow + 160 the limit is kNow + 100, which still
  // passes. One second later the remembered claims are passed over, and the full check gives the
  // expiry error.
  clock_.advance(std::chrono::seconds(160));
  EXPECT_TRUE(rt_->block_on(v.verify(token))) << "within the leeway";
  clock_.advance(std::chrono::seconds(1));
  auto expired = rt_->block_on(v.verify(token));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text, "token rejected: token expired");
  // A token that failed is never remembered as good.
  std::string tampered = token.substr(0, token.size() - 2) + (token.ends_with("AA") ? "AB" : "AA");
  EXPECT_FALSE(rt_->block_on(v.verify(tampered)));
}

TEST_F(VerifierTest, AKeyPublishedSinceTheLastFetchIsFoundAtOnce) {
  auto v = make();
  EXPECT_TRUE(verify(v, key_a()));
  provider_.body = jwks_of(key_a(), key_b());  // the provider adds a key
  // The cached set is still fresh but lacks kid-b, so the first try ends as UnknownKey. No forced
  // refresh has run yet, so the spacing does not hold this one back.
  EXPECT_TRUE(verify(v, key_b())) << "the unknown key id forces a refresh that finds it";
  EXPECT_EQ(provider_.calls.load(), 2);
  EXPECT_TRUE(verify(v, key_b()));
  EXPECT_EQ(provider_.calls.load(), 2) << "the refreshed set serves later tokens";
  EXPECT_TRUE(verify(v, key_a()));
  EXPECT_EQ(provider_.calls.load(), 2);
}

TEST_F(VerifierTest, ForcedRefreshesAreSpaced) {
  auto v = make();
  provider_.body = jwks_of(key_a());
  EXPECT_TRUE(verify(v, key_a()));
  EXPECT_FALSE(verify(v, key_b())) << "forces a refresh, which does not hold the key yet";
  EXPECT_EQ(provider_.calls.load(), 2);
  provider_.body = jwks_of(key_a(), key_b());
  // The provider now has the key, but the last forced fetch was 0 s ago on the manual clock. The
  // verifier answers from its cached set, and the second try ends as UnknownKey as well.
  auto early = verify(v, key_b());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, OidcErrorKind::UnknownKey);
  EXPECT_EQ(provider_.calls.load(), 2) << "no second forced fetch within the spacing";
  // Exactly 10 s is enough, because the spacing holds only while the elapsed time is less than it.
  // The set itself is far from an hour old, so the third call can come only from the forced path.
  clock_.advance(kForcedRefreshSpacing);
  EXPECT_TRUE(verify(v, key_b())) << "once the spacing has passed the next forced refresh finds it";
  EXPECT_EQ(provider_.calls.load(), 3);
}

TEST_F(VerifierTest, RandomKidsCannotHammerTheProvider) {
  auto v = make();
  EXPECT_TRUE(verify(v, key_a()));
  // The clock stands still, so all 50 tokens fall within one spacing. One call fills the cache and
  // the first random id adds the second; the other 49 are answered from the cached set.
  for (int i = 0; i < 50; ++i) {
    json::Object h;
    h.emplace_back("alg", "RS256");
    h.emplace_back("kid", "random-" + std::to_string(i));
    auto token = key_a().sign(json::Value(std::move(h)), json::Value(id_claims(kIssuer, "client-1", kNow + 300)));
    auto r = rt_->block_on(v.verify(token));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OidcErrorKind::UnknownKey);
  }
  EXPECT_EQ(provider_.calls.load(), 2) << "the first unknown id forces one refresh; the others wait out the spacing";
}

TEST_F(VerifierTest, AnUnreachableProvider) {
  auto v = make();
  EXPECT_TRUE(verify(v, key_a()));
  provider_.failure = "connect: Connection refused";
  clock_.advance(std::chrono::seconds(1800));
  EXPECT_TRUE(verify(v, key_a())) << "a fresh cache keeps serving";
  // The two steps add up to 3600 s, so the set is stale and the verifier must fetch. It reports
  // the failure instead of falling back on the old keys.
  clock_.advance(std::chrono::seconds(1800));
  auto stale = verify(v, key_a());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text, "jwks fetch failed: connect: Connection refused");
  provider_.failure.reset();
  // Valid JSON of the wrong shape. It arrives without a transport error, yet still counts as a
  // Fetch error, because parse_jwks refuses it.
  provider_.body = "{\"keys\": 5}";
  auto garbled = verify(v, key_a());
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind, OidcErrorKind::Fetch);
  provider_.body = jwks_of(key_a());
  // The clock has not moved since the two failures, so this shows that a failed fetch imposes no
  // waiting time on the next ordinary one.
  EXPECT_TRUE(verify(v, key_a())) << "recovers at the next successful fetch";
}

// Takes the verifier and the counter by reference, so both must live until the task has ended; the
// test joins its tasks before it reads the counter.
asio::awaitable<void> verify_into(OidcVerifier& v, std::string token, std::atomic<int>& ok) {
  auto verified = co_await v.verify(std::move(token));
  if (verified) ++ok;
}

TEST_F(VerifierTest, ConcurrentVerificationsShareOneFetch) {
  // Keeps the first fetch open for 50 ms so that other tasks can arrive meanwhile. Those that wait
  // share its outcome, and one that comes later finds the cached set, so the count is 1 either
  // way.
  provider_.delay = std::chrono::milliseconds(50);
  auto v = make();
  std::atomic<int> ok{0};
  std::string token = key_a().token(json::Value(id_claims(kIssuer, "client-1", kNow + 300)));
  std::vector<runtime::Task> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(runtime::Task::spawn(rt_->io().get_executor(), verify_into(v, token, ok)));
  auto join_all = [](std::vector<runtime::Task>& tasks) -> asio::awaitable<bool> {
    for (auto& task : tasks) {
      // The bound on each join makes a waiter that is never woken fail the test instead of hanging
      // it.
      if (!co_await task.join(std::chrono::seconds(30))) co_return false;
    }
    co_return true;
  };
  ASSERT_TRUE(rt_->block_on(join_all(tasks)));
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(provider_.calls.load(), 1);
}

}  // namespace
}  // namespace zelm::auth
