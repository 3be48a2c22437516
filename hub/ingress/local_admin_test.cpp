#include "hub/ingress/local_admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hex.h"
#include "base/json/json.h"
#include "hub/audit/audit_store.h"
#include "hub/audit/test_support.h"
#include "hub/ingress/sign_in_throttle.h"
#include "hub/ingress/test_support.h"

namespace zelm::ingress {
namespace {

using testing::request;
using testing::run;

class LocalAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = audit::AuditStore::open(dir_.file("audit.redb"));
    ASSERT_TRUE(store);
    audit::AuditLogOptions options;
    options.fault = [this](std::string_view step) { return audit_failing_ && step == "commit"; };
    log_ = audit::AuditLog::start(std::move(*store), audit::ChainState{}, std::move(options));
    auto hash = auth::hash_password("initial-pw");
    ASSERT_TRUE(hash);
    creds_ = auth::Creds{.username = "admin", .password_hash = *hash, .must_change = true,
                         .session_secret_hex = *auth::fresh_session_secret()};
    ASSERT_TRUE(auth::persist_credentials(dir_.file("admin-auth.json"), creds_));
    local_ = std::make_shared<auth::LocalAuth>(dir_.file("admin-auth.json"), creds_);
    state_.metrics = std::make_shared<metrics::HubMetrics>();
    state_.audit = log_;
    state_.blocking = &pool_;
    state_.password_hasher = std::make_shared<auth::PasswordHasher>(pool_);
    state_.auth = std::make_shared<const auth::AuthContext>(auth::AuthContext{nullptr, nullptr, local_, &pool_});
  }
  void TearDown() override { log_->shutdown(); }

  net::Response post(const Handler& handler, std::string path, std::string body, std::string ip = "10.0.0.1") {
    auto r = request("POST", std::move(path), {}, std::move(body));
    r.request.peer.ip = std::move(ip);
    return run(handler, std::move(r));
  }
  net::Response login(std::string body, std::string ip = "10.0.0.1") {
    return post(local_login(state_), "/admin/login", std::move(body), std::move(ip));
  }
  net::Response change(std::string body, std::string ip = "10.0.0.1") {
    return post(local_password_change(state_), "/admin/password", std::move(body), std::move(ip));
  }
  net::Response logout(std::string body, std::string ip = "10.0.0.1") {
    return post(local_logout(state_), "/admin/logout", std::move(body), std::move(ip));
  }
  static std::string token_body(std::string_view token) { return R"({"token":)" + json::quoted(token) + "}"; }
  static std::string full_change_body(std::string_view token, std::string_view current, std::string_view fresh) {
    return R"({"token":)" + json::quoted(token) + R"(,"current_password":)" + json::quoted(current) +
           R"(,"new_password":)" + json::quoted(fresh) + "}";
  }
  // Completes the first sign-in's change; answers a full session's token.
  std::string first_change(std::string_view fresh) {
    std::string change_token = token_of(login(login_body("admin", "initial-pw")));
    return token_of(change(change_body(change_token, fresh)));
  }
  static std::string login_body(std::string_view user, std::string_view password) {
    return R"({"username":)" + json::quoted(user) + R"(,"password":)" + json::quoted(password) + "}";
  }
  static std::string change_body(std::string_view token, std::string_view password) {
    return R"({"token":)" + json::quoted(token) + R"(,"new_password":)" + json::quoted(password) + "}";
  }
  static std::string token_of(const net::Response& answer) {
    auto doc = json::parse(answer.body);
    return doc ? (*doc)["token"].as_string() : std::string();
  }
  std::uint64_t failures() const { return state_.metrics->auth_failures.value(); }

  audit::testing::ScratchDir dir_;
  runtime::BlockingPool pool_{8};
  std::shared_ptr<audit::AuditLog> log_;
  bool audit_failing_ = false;
  auth::Creds creds_;
  std::shared_ptr<auth::LocalAuth> local_;
  state::HubState state_;
};

TEST_F(LocalAdminTest, DisabledAnswersNotFound) {
  state::HubState off;
  for (const Handler& h : {admin_login_page(off), local_login(off), local_password_change(off), local_logout(off)}) {
    auto answer = run(h, request("POST", "/admin/login"));
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, "not found\n");
    EXPECT_EQ(answer.headers.get("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(LocalAdminTest, PageCarriesTheFramingHeaders) {
  auto page = run(admin_login_page(state_), request("GET", "/admin/login"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.get("x-frame-options"), "DENY");
  EXPECT_EQ(page.headers.get("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_FALSE(page.headers.contains("set-cookie"));
  EXPECT_FALSE(page.headers.contains("cache-control"));
  for (std::string_view needle : {"<title>Zelm — Admin sign in</title>", "zelm_admin_token", "/admin/console",
                                  "Set password &amp; continue", "Invalid username or password.",
                                  "Session expired — sign in again."}) {
    EXPECT_NE(page.body.find(needle), std::string::npos) << needle;
  }
}

TEST_F(LocalAdminTest, SignInAnswers) {
  auto wrong_user = login(login_body("Admin", "initial-pw"));
  EXPECT_EQ(wrong_user.status, 401u);
  EXPECT_EQ(wrong_user.body, R"({"error":"invalid credentials"})");
  EXPECT_EQ(wrong_user.headers.get("content-type"), "application/json");
  EXPECT_EQ(login(login_body("admin", "nope")).status, 401u);
  EXPECT_EQ(failures(), 2u);
  auto bad = login("{\"username\":\"admin\"}");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(bad.body.starts_with("invalid JSON: missing field `password`")) << bad.body;
  auto empty = login("");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_TRUE(empty.body.starts_with("invalid JSON: ")) << empty.body;
  EXPECT_TRUE(empty.body.ends_with("\n"));
  EXPECT_EQ(failures(), 2u) << "a bad body is not a failed check";
  auto ok = login(login_body("admin", "initial-pw"));
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_TRUE(ok.body.starts_with(R"({"result":"must_change","token":"zsess.change.)")) << ok.body;
  std::string token = token_of(ok);
  std::uint64_t expiry = std::stoull(token.substr(13, token.find('.', 13) - 13));
  EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(auth::unix_now() + 600), 5.0);
}

TEST_F(LocalAdminTest, TheEleventhAttemptIsRefused) {
  for (int i = 0; i < 10; ++i) EXPECT_NE(login(i % 2 ? "garbage" : login_body("admin", "x")).status, 429u) << i;
  auto refused = login(login_body("admin", "initial-pw"));
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "too many attempts\n");
  EXPECT_EQ(change(change_body("x", "y")).status, 429u) << "both routes share the table";
  EXPECT_EQ(login(login_body("admin", "initial-pw"), "10.0.0.2").status, 200u) << "another client";
}

TEST_F(LocalAdminTest, FirstPasswordChange) {
  std::string change_token = token_of(login(login_body("admin", "initial-pw")));
  auto short_one = change(change_body(change_token, "1234567"));
  EXPECT_EQ(short_one.status, 400u);
  EXPECT_EQ(short_one.body, R"J({"error":"password too short (minimum 8 characters)"})J");
  EXPECT_EQ(change(change_body(change_token, "ééééé")).status, 400u) << "4 characters in 8 bytes... 5 in 10";
  auto bad_token = change(change_body("zsess.full.1.2.3", "long-enough"));
  EXPECT_EQ(bad_token.status, 401u);
  EXPECT_EQ(bad_token.body, R"({"error":"session invalid or expired"})");
  auto done = change(change_body(change_token, "éééééééé"));  // 8 characters of two bytes
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_TRUE(done.body.starts_with(R"({"result":"session","token":"zsess.full.)"));
  EXPECT_EQ(auth::verify_session(*local_, token_of(done), auth::unix_now()), auth::SessionKind::Full);
  EXPECT_EQ(auth::verify_session(*local_, change_token, auth::unix_now()), std::nullopt) << "old tokens die";
  auto stored = auth::decode_creds(store::Bytes(std::string(std::istreambuf_iterator<char>(
      *std::make_unique<std::ifstream>(dir_.file("admin-auth.json"))), {})));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->must_change);
  EXPECT_EQ(*stored, *local_->current());
  EXPECT_EQ(login(login_body("admin", "initial-pw")).status, 401u);
  auto full = login(login_body("admin", "éééééééé"));
  EXPECT_TRUE(full.body.starts_with(R"({"result":"session")")) << full.body;
  // The chain: the sign-in, the change and its outcome, the failed sign-in
  // with the old password, then the last sign-in.
  EXPECT_EQ(log_->next_seq(), 6u);
}

// A full session changes the password only with the current one; the first
// sign-in's change session needs none (see FirstPasswordChange).
TEST_F(LocalAdminTest, AFullSessionNeedsTheCurrentPasswordToChangeIt) {
  std::string full = first_change("second-password");
  ASSERT_EQ(auth::verify_session(*local_, full, auth::unix_now()), auth::SessionKind::Full);
  auto missing = change(change_body(full, "third-password"));
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, R"({"error":"current_password is required to change the password of a full session"})");
  std::uint64_t before = failures();
  auto wrong = change(full_change_body(full, "initial-pw", "third-password"));
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.body, R"({"error":"invalid credentials"})");
  EXPECT_EQ(failures(), before + 1);
  EXPECT_EQ(auth::verify_session(*local_, full, auth::unix_now()), auth::SessionKind::Full) << "nothing changed";
  auto done = change(full_change_body(full, "second-password", "third-password"));
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(login(login_body("admin", "third-password")).status, 200u);
}

// Signing out ends that session and every other one; signing in again works.
TEST_F(LocalAdminTest, SignOutEndsEverySession) {
  std::string first = first_change("second-password");
  std::string second = token_of(login(login_body("admin", "second-password")));
  ASSERT_EQ(auth::verify_session(*local_, second, auth::unix_now()), auth::SessionKind::Full);
  const std::uint64_t events = log_->next_seq();
  auto out = logout(token_body(first));
  ASSERT_EQ(out.status, 200u) << out.body;
  EXPECT_EQ(out.body, R"({"result":"signed_out"})");
  EXPECT_EQ(out.headers.get("content-type"), "application/json");
  EXPECT_EQ(auth::verify_session(*local_, first, auth::unix_now()), std::nullopt);
  EXPECT_EQ(auth::verify_session(*local_, second, auth::unix_now()), std::nullopt);
  EXPECT_EQ(log_->next_seq(), events + 2) << "the sign-out and its outcome";
  auto stored = auth::decode_creds(store::Bytes(std::string(std::istreambuf_iterator<char>(
      *std::make_unique<std::ifstream>(dir_.file("admin-auth.json"))), {})));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *local_->current()) << "the new secret is stored";
  auto again = logout(token_body(first));
  EXPECT_EQ(again.status, 401u);
  EXPECT_EQ(again.body, R"({"error":"session invalid or expired"})");
  EXPECT_EQ(logout("{}").status, 400u);
  EXPECT_EQ(login(login_body("admin", "second-password")).status, 200u);
  // Without its audit event the sign-out does not happen.
  std::string third = token_of(login(login_body("admin", "second-password"), "10.0.0.4"));
  audit_failing_ = true;
  auto refused = logout(token_body(third), "10.0.0.4");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, "audit unavailable; mutation refused\n");
  EXPECT_EQ(auth::verify_session(*local_, third, auth::unix_now()), auth::SessionKind::Full);
}

// Each failed sign-in appends one AuthFailure. Names other than the
// account's share one budget, past which they are refused unhashed, while
// the account itself still signs in.
TEST_F(LocalAdminTest, FailedSignInsAreAuditedAndSprayedNamesRunOutOfBudget) {
  const std::uint64_t events = log_->next_seq();
  EXPECT_EQ(login(login_body("admin", "wrong")).status, 401u);
  EXPECT_EQ(log_->next_seq(), events + 1);
  for (std::uint32_t i = 0; i < SignInThrottle::kFailureBudget; ++i) {
    auto answer = login(login_body("user" + std::to_string(i), "initial-pw"), "10.1.0." + std::to_string(i));
    ASSERT_EQ(answer.status, 401u) << i;
  }
  EXPECT_EQ(log_->next_seq(), events + 1 + SignInThrottle::kFailureBudget);
  auto spent = login(login_body("root", "initial-pw"), "10.2.0.1");
  EXPECT_EQ(spent.status, 429u);
  EXPECT_EQ(spent.body, "too many attempts\n");
  EXPECT_EQ(log_->next_seq(), events + 1 + SignInThrottle::kFailureBudget) << "a refusal before the check is not audited";
  EXPECT_EQ(login(login_body("admin", "initial-pw"), "10.2.0.2").status, 200u);
}

TEST(SignInThrottle, TheAccountSlowsDownAndIsNeverLockedOut) {
  using namespace std::chrono_literals;
  SignInThrottle t;
  constexpr std::string_view kOne = "10.0.0.1";
  const auto start = SignInThrottle::Clock::time_point{} + 1h;
  for (std::uint32_t i = 0; i < SignInThrottle::kFreeFailures; ++i) {
    auto turn = t.admit(true, kOne, start);
    EXPECT_FALSE(turn.refused);
    EXPECT_EQ(turn.wait, SignInThrottle::Clock::duration::zero()) << i;
    t.record(false, kOne, start);
  }
  // Then turns, spaced 1 s and doubling with each failure: waits of 0, 1,
  // 3, 7 and 15 s for attempts that all arrive at once; the next turn
  // would be 31 s away, over the 30 s bound, so that attempt, from an
  // address that failed itself, is refused.
  for (auto want : {0s, 1s, 3s, 7s, 15s}) {
    auto turn = t.admit(true, kOne, start);
    EXPECT_FALSE(turn.refused);
    EXPECT_EQ(turn.wait, want);
    t.record(false, kOne, start);
  }
  EXPECT_TRUE(t.admit(true, kOne, start).refused);
  // The right password, once its turn has come, clears the count.
  auto turn = t.admit(true, kOne, start + 31s);
  EXPECT_FALSE(turn.refused);
  EXPECT_EQ(turn.wait, SignInThrottle::Clock::duration::zero());
  t.record(true, kOne, start + 31s);
  EXPECT_EQ(t.admit(true, kOne, start + 31s).wait, SignInThrottle::Clock::duration::zero());
  // Other names: one budget a window; the account never draws on it.
  for (std::uint32_t i = 0; i < SignInThrottle::kFailureBudget; ++i) EXPECT_FALSE(t.admit(false, kOne, start).refused);
  EXPECT_TRUE(t.admit(false, kOne, start).refused);
  EXPECT_FALSE(t.admit(true, kOne, start).refused);
  EXPECT_FALSE(t.admit(false, kOne, start + 60s).refused) << "a new window";
}

// Many addresses fill the account's line with wrong passwords; the owner,
// from an address of its own, still gets a turn within the bound, and its
// right password clears the count.
TEST(SignInThrottle, OthersFailuresNeverLockTheOwnerOut) {
  using namespace std::chrono_literals;
  using Clock = SignInThrottle::Clock;
  const auto start = Clock::time_point{} + 1h;
  auto attacker = [](int i) { return "10.9.0." + std::to_string(i % 20); };

  struct Case {
    const char* name;
    std::string owner;         // the address the owner signs in from
    bool owner_failed_before;  // its own wrong password a moment before
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a fresh address", "10.1.1.1", false, false},
      {"an attacker's address", "10.9.0.3", false, true},
      {"the owner's own earlier failure", "10.1.1.1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInThrottle t;
    auto now = start;
    // 80 wrong passwords from 20 addresses, each admitted attempt checked
    // when its turn comes; attempts past the bound are refused.
    int refused = 0;
    for (int i = 0; i < 80; ++i) {
      auto turn = t.admit(true, attacker(i), now);
      if (turn.refused) {
        ++refused;
      } else {
        t.record(false, attacker(i), now);
      }
      now += 100ms;
    }
    EXPECT_GT(refused, 0) << "the attackers' own line is full";
    if (c.owner_failed_before) {
      // Its turn in the second line, a wrong password: the address failed.
      auto own = t.admit(true, c.owner, now);
      ASSERT_FALSE(own.refused);
      t.record(false, c.owner, now + own.wait);
    }
    auto turn = t.admit(true, c.owner, now);
    EXPECT_EQ(turn.refused, c.refused);
    if (turn.refused) continue;
    EXPECT_LE(turn.wait, SignInThrottle::kBackoffMax);
    t.record(true, c.owner, now + turn.wait);
    // The count is cleared: the next attempt, from anywhere, goes at once.
    auto after = t.admit(true, attacker(1), now + turn.wait);
    EXPECT_FALSE(after.refused);
    EXPECT_EQ(after.wait, Clock::duration::zero());
  }
}

// The second line is for addresses that have not failed; it is spaced and
// bounded like the first, so fresh addresses cannot buy unlimited guesses.
TEST(SignInThrottle, TheSecondLineIsSpacedAndBounded) {
  using namespace std::chrono_literals;
  SignInThrottle t;
  const auto start = SignInThrottle::Clock::time_point{} + 1h;
  int shared = 0;
  for (; !t.admit(true, "10.9.9.9", start).refused; ++shared) t.record(false, "10.9.9.9", start);
  ASSERT_GT(shared, 0);
  std::vector<SignInThrottle::Clock::duration> waits;
  for (int i = 0;; ++i) {
    auto turn = t.admit(true, "10.2.0." + std::to_string(i), start);
    if (turn.refused) break;
    waits.push_back(turn.wait);
  }
  ASSERT_EQ(waits.size(), 31u) << "turns at 0, 1, ... 30 s";
  for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], std::chrono::seconds(i));
  // An address that failed itself has no place in it.
  EXPECT_TRUE(t.admit(true, "10.9.9.9", start).refused);
}

// The memory of failing addresses is bounded, whatever their number.
TEST(SignInThrottle, RemembersABoundedNumberOfAddresses) {
  using namespace std::chrono_literals;
  SignInThrottle t;
  auto now = SignInThrottle::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < SignInThrottle::kMaxTrackedAddresses + 500; ++i) {
    t.record(false, "fd00::" + std::to_string(i), now);
    now += 1ms;
  }
  EXPECT_EQ(t.tracked_addresses(), SignInThrottle::kMaxTrackedAddresses);
  t.record(true, "fd00::" + std::to_string(SignInThrottle::kMaxTrackedAddresses + 499), now);
  EXPECT_EQ(t.tracked_addresses(), SignInThrottle::kMaxTrackedAddresses - 1) << "a success forgets its address";
}

TEST_F(LocalAdminTest, AFailingAuditRefusesTheChangeButNotTheSignIn) {
  audit_failing_ = true;
  auto signed_in = login(login_body("admin", "initial-pw"));
  ASSERT_EQ(signed_in.status, 200u);
  auto refused = change(change_body(token_of(signed_in), "new-password"));
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, "audit unavailable; mutation refused\n");
  EXPECT_EQ(*local_->current(), creds_);
}

TEST_F(LocalAdminTest, AnUnwritableFileKeepsTheOldPassword) {
  // The credential file's directory is a regular file: every write fails,
  // whoever the process runs as.
  local_ = std::make_shared<auth::LocalAuth>(dir_.file("audit.redb") + "/admin-auth.json", creds_);
  state_.auth = std::make_shared<const auth::AuthContext>(auth::AuthContext{nullptr, nullptr, local_, &pool_});
  std::string token = token_of(login(login_body("admin", "initial-pw")));
  auto failed = change(change_body(token, "new-password"));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "password change failed\n");
  EXPECT_EQ(auth::verify_session(*local_, token, auth::unix_now()), auth::SessionKind::Change);
  EXPECT_EQ(login(login_body("admin", "initial-pw"), "10.0.0.3").status, 200u);
}

}  // namespace
}  // namespace zelm::ingress
