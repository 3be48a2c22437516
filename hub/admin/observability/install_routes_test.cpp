/*
 * Drives the install feed and the install reads by calling their coroutines directly and comparing
 * the answers, so neither the router nor the listener's own body limit takes part. The fixture
 * puts a tracker over an in-memory store. Rows reach that store through the feed or are written
 * straight into it, and come back through the read routes. Feed cases turn on the tracker's secret
 * and its counts per address, read cases on the caller's key. Output that follows the clock is
 * masked, or discarded when a minute boundary was crossed, before it is compared.
 */
#include "hub/admin/observability/install_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "base/time/clock.h"
#include "hub/admin/status.h"
#include "hub/admin/test_support.h"
#include "hub/audit/event.h"
#include "hub/observability/install_tracker.h"
#include "hub/admin/observability/test_support.h"
#include "hub/store/mem_kv.h"

namespace zelm::observability {
namespace {

using admin::testing::request;

// The refusal cases vary this value by letter case, by one added letter and by added non-ASCII
// bytes, and each variant must get 401.
constexpr std::string_view kSecret = "feed-secret-1";

// Builds a row whose fields agree with each other: one sighting, hence one session on one active
// day. Fields left at their defaults still show in the JSON, as `install_id_source` "header" and
// `last_source` "hub".
installs::InstallRow stored_row(std::string id, std::uint64_t last_seen, std::uint64_t requests) {
  installs::InstallRow r;
  r.install_id = std::move(id);
  r.principal = "key:alice";
  r.email = "Alice@Example.com";
  r.app_version = "1.4.2";
  r.build_sha = "9f8e7d6";
  r.channel = "stable";
  r.platform = {"macos", "14.4", "arm64"};
  r.first_seen_unix = last_seen;
  r.last_seen_unix = last_seen;
  r.requests = requests;
  r.active_minutes = 5;
  // Buckets are 300 seconds wide, rounded down: 100,000 / 300 gives the 333 that the expected JSON
  // holds.
  r.last_bucket = last_seen / 300;
  r.days_active = 1;
  r.sessions = 1;
  // The day is fixed, so `last_seen` has to lie from 86,400 to 172,799 for the row to stay
  // consistent; 90,000 and 100,000 both do.
  r.daily["1970-01-02"] = {5, requests};
  return r;
}

class InstallRoutes : public admin::testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    kv_ = std::make_shared<store::MemKv>();
    open_feed(std::string(kSecret));
  }
  // Replaces the tracker but keeps the store, so saved rows survive while the request counts start
  // again from zero. An empty optional closes the feed.
  void open_feed(std::optional<std::string> secret) {
    state_.installs = std::make_shared<installs::InstallTracker>(kv_, installs::kMaxCachedInstalls, std::move(secret));
  }
  // Writes past the tracker, in the encoding it reads back. The assertion needs a void function,
  // and a failure leaves only this helper, not the calling test.
  void seed(const installs::InstallRow& row) {
    ASSERT_TRUE(kv_->put(installs::kInstallsNamespace, row.install_id, installs::encode_install_row(row)));
  }
  // An absent `secret` sends no header at all, which differs from sending an empty one. `peer` is
  // the address that the budgets are counted against.
  net::Response feed(std::string body, std::optional<std::string> secret, std::string peer = "10.0.0.1") {
    ingress::RouteRequest r = request("POST", "/v1/installs/seen", std::move(body));
    r.request.peer.ip = std::move(peer);
    if (secret) r.request.headers.add("X-Zelm-Feed-Secret", *secret);
    return run(install_feed(state_, handles_, std::move(r)));
  }
  net::Response get(std::string path, std::string query, std::optional<std::string> bearer) {
    ingress::RouteRequest r = request("GET", path, {}, std::move(bearer));
    r.request.query = std::move(query);
    // No router fills the captures here, so the id is cut from the path by hand and stays
    // percent-encoded. The summary path shares the prefix and must be excluded, or "summary" would
    // be taken for an install id.
    if (path.starts_with("/admin/installs/") && path != "/admin/installs/summary") {
      r.captures["install_id"] = path.substr(std::string_view("/admin/installs/").size());
      return run(install_detail(state_, handles_, std::move(r)));
    }
    if (path == "/admin/installs/summary") return run(installs_summary(state_, handles_, std::move(r)));
    return run(list_installs(state_, handles_, std::move(r)));
  }
  // The answer's `now`, and its body with that figure replaced by N.
  static std::string without_now(const std::string& body) {
    // Six is the length of `"now":`, so the digits begin at `at + 6`. For example
    // `"now":1700,"ok"` becomes `"now":N,"ok"`; a body without the key comes back unchanged.
    std::string out = body;
    auto at = out.find("\"now\":");
    if (at == std::string::npos) return out;
    auto end = out.find_first_not_of("0123456789", at + 6);
    out.replace(at + 6, end - at - 6, "N");
    return out;
  }

  // The tracker holds the same store, which lets a test plant an unreadable value or make every
  // store call fail behind its back.
  std::shared_ptr<store::MemKv> kv_;
  Handles handles_;
};

TEST_F(InstallRoutes, FeedRefusalsAndAnswers) {
  const std::string long_id(65, 'a');
  // The text around the padding is 34 bytes, 32 before it and 2 after, so 990 letters bring the
  // body to exactly 1024. One more space then makes the shortest body that is too long.
  const std::string padded = R"({"install_id":"abcdefgh","pad":")" + std::string(1024 - 34, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 1024U);
  // In this table `query` carries the request body and `bearer` the feed secret. An empty body
  // gets 401 with a wrong secret and 400 with the right one, which shows that the secret is
  // checked before the body.
  const testing::RouteCase cases[] = {
      {"", std::nullopt, 401, "unauthorized\n"},
      {"", "FEED-SECRET-1", 401, "unauthorized\n"},
      {"", std::string(kSecret) + "x", 401, "unauthorized\n"},
      {"", "feed-secret-1\xC3\xA9", 401, "unauthorized\n"},
      {"", std::string(kSecret), 400, "invalid body: EOF while parsing a value at line 1 column 0\n"},
      {"nope", std::string(kSecret), 400, "invalid body: expected ident at line 1 column 2\n"},
      {R"({"install_id":"abcdefg"})", std::string(kSecret), 400, "install_id must be 8-64 chars of [A-Za-z0-9._-]\n"},
      {R"({"install_id":")" + long_id + "\"}", std::string(kSecret), 400,
       "install_id must be 8-64 chars of [A-Za-z0-9._-]\n"},
      {R"({"install_id":"abcdefgh","source":"Bug-Report"})", std::string(kSecret), 400,
       "source must be update-check or bug-report\n"},
      {padded + " ", std::string(kSecret), 413, "body too large\n"},
  };
  for (const auto& c : cases) {
    net::Response answer = feed(c.query, c.bearer);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
    EXPECT_EQ(answer.headers.get("content-type").value_or(""), "text/plain; charset=utf-8") << c.query;
  }
  // Checked before the first accepted report, while the store must still be empty.
  EXPECT_EQ(installs::load_rows(*state_.installs)->size(), 0U) << "no refusal writes a row";

  // The body may also be an array of id, version and platform in that order. Spaces around the id
  // and the secret are dropped, the build in parentheses is split from the version, and the
  // platform is lowercased.
  net::Response accepted = feed(R"j(["  abcdefgh ","1.4.0-beta.2 (9f8e7d6c)","Linux/6.8/X86_64"])j", "  feed-secret-1 ");
  ASSERT_EQ(accepted.status, 200U) << accepted.body;
  EXPECT_EQ(accepted.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(without_now(accepted.body), R"({"install_id":"abcdefgh","now":N,"ok":true})"
                                        "\n");
  net::Response padded_ok = feed(padded, std::string(kSecret));
  EXPECT_EQ(padded_ok.status, 200U) << "exactly 1024 bytes is read: " << padded_ok.body;

  // Read after the second report, which named only the id: version, channel and platform from the
  // first one must have survived it. With no source given, the row records an update check.
  auto row = installs::read_row(*state_.installs, "abcdefgh");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->app_version, "1.4.0-beta.2");
  EXPECT_EQ((*row)->channel, "beta");
  EXPECT_EQ((*row)->platform, (installs::Platform{"linux", "6.8", "x86_64"}));
  EXPECT_EQ((*row)->last_source, installs::ActivitySource::UpdateCheck);
  EXPECT_EQ((*row)->principal, "");
}

TEST_F(InstallRoutes, ClosedFeedLooksAbsent) {
  // With no secret configured, a missing header and an empty one both get 404 instead of 401, so
  // an empty header never matches an unset secret.
  for (std::optional<std::string> secret : {std::optional<std::string>(), std::optional<std::string>("")}) {
    open_feed(std::nullopt);
    net::Response answer = feed(R"({"install_id":"abcdefgh"})", secret);
    EXPECT_EQ(answer.status, 404U);
    EXPECT_EQ(answer.body, "not found\n");
  }
  // A hub without any tracker must answer the same way, even to the right secret, and must not
  // dereference the null pointer.
  state_.installs.reset();
  EXPECT_EQ(feed(R"({"install_id":"abcdefgh"})", std::string(kSecret)).status, 404U);
}

// Wrong secrets spend a budget of their own per address: past 60 a minute
// a guess is refused unread, and the feed with the right secret still runs.
TEST_F(InstallRoutes, FeedBudgetPerAddressCountsWrongSecretsApart) {
  // The budget is per minute of the wall clock: a run that crossed a
  // minute boundary is run again on a fresh limiter.
  auto minute = [] { return admin::wall_secs(time::system_clock()) / 60; };
  for (int attempt = 0; attempt < 2; ++attempt) {
    open_feed(std::string(kSecret));
    const std::uint64_t started = minute();
    std::vector<unsigned> statuses;
    for (int i = 0; i < 60; ++i) statuses.push_back(feed("", "wrong").status);
    net::Response guess = feed("", "wrong");
    net::Response real = feed(R"({"install_id":"abcdefgh"})", std::string(kSecret));
    std::vector<unsigned> fed;
    // `real` was the first right request, so the first 59 here are numbers 2 to 60 and the last is
    // number 61, the first to be refused.
    for (int i = 0; i < 60; ++i) fed.push_back(feed(R"({"install_id":"abcdefgh"})", std::string(kSecret)).status);
    net::Response over = feed(R"({"install_id":"abcdefgh"})", std::string(kSecret));
    unsigned other = feed(R"({"install_id":"abcdefgh"})", std::string(kSecret), "10.0.0.2").status;
    // The check comes after all requests and before any expectation, so a run split over two
    // minutes is dropped without reporting a failure.
    if (minute() != started) continue;
    EXPECT_EQ(statuses, std::vector<unsigned>(60, 401U));
    EXPECT_EQ(guess.status, 429U);
    EXPECT_EQ(guess.body, "rate limited\n");
    EXPECT_EQ(real.status, 200U) << "wrong guesses shut the feed out";
    std::vector<unsigned> budget(59, 200U);  // the 60th right request of the minute was `real`
    budget.push_back(429U);
    EXPECT_EQ(fed, budget);
    EXPECT_EQ(over.status, 429U);
    EXPECT_EQ(other, 200U) << "another address keeps its budget";
    return;
  }
  FAIL() << "two runs crossed a minute boundary";
}

TEST_F(InstallRoutes, ListRefusalsInTheirOrder) {
  std::string reader = key_for("reader");
  std::string nobody = key_for("nobody");
  // The first two rows carry no key and still get 400, so an unreadable query is refused ahead of
  // the guard. The values of `since` and `sort` are judged only after it, hence the reader key. A
  // date before 1970 is refused although it is well formed, and sort names are case-sensitive.
  const testing::RouteCase cases[] = {
      {"limit=1&limit=2", std::nullopt, 400, "Failed to deserialize query string: duplicate field `limit`"},
      {"stale_days=x", std::nullopt, 400, "Failed to deserialize query string: invalid digit found in `stale_days`"},
      {"", std::nullopt, 401, "unauthorized\n"},
      {"", nobody, 403, ""},
      {"since=yesterday", reader, 400,
       "invalid `since`: \"yesterday\"; expected unix seconds, RFC 3339 or YYYY-MM-DD\n"},
      {"since=1969-12-31", reader, 400,
       "invalid `since`: \"1969-12-31\"; expected unix seconds, RFC 3339 or YYYY-MM-DD\n"},
      {"sort=Requests", reader, 400,
       "invalid `sort`; expected last_seen | active_minutes | requests | first_seen\n"},
  };
  for (const auto& c : cases) {
    net::Response answer = get("/admin/installs", c.query, c.bearer);
    EXPECT_EQ(answer.status, c.status) << c.query;
    // An empty expected body means that only the status is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.query;
    }
  }
  EXPECT_EQ(get("/admin/installs/summary", "", nobody).status, 403U);
  EXPECT_EQ(get("/admin/installs/abcdefgh", "", std::nullopt).status, 401U);
}

TEST_F(InstallRoutes, ListSummaryAndDetailOfASeededStore) {
  std::string reader = key_for("reader");
  seed(stored_row("inst-aaaa", 100'000, 7));
  seed(stored_row("inst-bbbb", 100'000, 9));
  seed(stored_row("inst-cccc", 90'000, 9));
  // This value is not a readable row: the list and summary must skip it, so the total stays 3, and
  // asking for it by id gives 404.
  ASSERT_TRUE(kv_->put(installs::kInstallsNamespace, "inst-bad0", "{not a row"));

  const std::string view_b =
      R"({"active_minutes":5,"app_version":"1.4.2","build_sha":"9f8e7d6","channel":"stable",)"
      R"("daily":{"1970-01-02":{"minutes":5,"requests":9}},"days_active":1,"email":"Alice@Example.com",)"
      R"("first_seen_unix":100000,"install_id":"inst-bbbb","install_id_source":"header","last_bucket":333,)"
      R"("last_seen_unix":100000,"last_source":"hub","platform":{"arch":"arm64","os":"macos","os_version":"14.4"},)"
      R"("principal":"key:alice","requests":9,"sessions":1})";
  // The seeded times lie in January 1970, so no row counts as active in any window and all three
  // count as stale.
  const std::string summary =
      R"({"active_24h":0,"active_30d":0,"active_7d":0,"by_channel":[{"installs":3,"key":"stable"}],)"
      R"("by_platform":[{"installs":3,"key":"macos"}],"by_version":[{"app_version":"1.4.2","channel":"stable",)"
      R"("installs":3}],"derived_ids":0,"newest_stable":"1.4.2","stale_7d":3,"total":3,"version_skew":0})";

  // Sorted by requests the order is bbbb (9), cccc (9), aaaa (7). A page of one therefore holds
  // bbbb, and the cursor "1" is the offset of the next row.
  net::Response page = get("/admin/installs", "sort=requests&limit=1&principal=alice%40EXAMPLE.com", reader);
  ASSERT_EQ(page.status, 200U) << page.body;
  EXPECT_EQ(page.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(without_now(page.body), R"({"enabled":true,"installs":[)" + view_b +
                                        R"(],"matched":3,"next_cursor":"1","now":N,"summary":)" + summary + "}\n")
      << "sort=requests, ties by id; the e-mail filter ignores letter case";

  // Offset 2 leaves only aaaa, and the last page omits `next_cursor` instead of sending null.
  json::Value last = *json::parse(get("/admin/installs", "sort=requests&cursor=2", reader).body);
  ASSERT_EQ(last["installs"].size(), 1U);
  EXPECT_EQ(last["installs"].at(0)["install_id"], json::Value("inst-aaaa"));
  EXPECT_EQ(last.as_object().find("next_cursor"), nullptr);
  // The search ignores letter case and matches the platform of all three rows; `since` then drops
  // cccc, last seen at 90,000.
  json::Value searched = *json::parse(get("/admin/installs", "search=MACOS&since=95000", reader).body);
  EXPECT_EQ(searched["matched"], json::Value(2));

  net::Response summary_only = get("/admin/installs/summary", "", reader);
  EXPECT_EQ(without_now(summary_only.body), R"({"enabled":true,"now":N,"summary":)" + summary + "}\n");

  net::Response unknown = get("/admin/installs/inst-bad0", "", reader);
  EXPECT_EQ(unknown.status, 404U);
  EXPECT_EQ(unknown.body, R"({"error":"unknown install_id","install_id":"inst-bad0"})"
                          "\n");
  EXPECT_EQ(get("/admin/installs/%20inst-bbbb", "", reader).status, 404U) << "the id is looked up as given";

  audit::AuditEvent event;
  event.fields.principal = "key:alice";
  event.fields.message = "ingress";
  event.fields.install_id = "inst-bbbb";
  event.fields.latency_ms = 5;  // a request's event: the search's default kind
  ASSERT_TRUE(log_->append_wait(event));
  // The second event differs only in its install id and shares the principal, so finding exactly
  // one event proves that the search goes by install.
  event.fields.install_id = "inst-cccc";
  ASSERT_TRUE(log_->append_wait(event));
  net::Response detail = get("/admin/installs/inst-bbbb", "", reader);
  ASSERT_EQ(detail.status, 200U) << detail.body;
  json::Value body = *json::parse(detail.body);
  EXPECT_EQ(json::to_string(body["install"], {.sort_keys = true}), view_b);
  ASSERT_EQ(body["recent_events"].size(), 1U) << detail.body;
  EXPECT_EQ(body["recent_events"].at(0)["install_id"], json::Value("inst-bbbb"));
  EXPECT_TRUE(body["coverage"].is_object());

  // The same three paths were answered a moment ago, so a 500 now shows that they go back to the
  // store and do not pass off a failed read as an empty list or an unknown id.
  kv_->fail_all(true);
  for (std::string path : {"/admin/installs", "/admin/installs/summary", "/admin/installs/inst-bbbb"}) {
    net::Response failed = get(path, "", reader);
    EXPECT_EQ(failed.status, 500U) << path;
    EXPECT_EQ(failed.body, "installs read failed\n") << path;
  }
}

}  // namespace
}  // namespace zelm::observability
