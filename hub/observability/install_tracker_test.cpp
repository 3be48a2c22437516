/*
 * Exercises the install tracker against an in-memory key-value store, with the time passed in as a
 * number so that no test has to wait. Most tests send reports through record_activity at chosen
 * offsets from kT and then read the row back from the store, which shows what was flushed and
 * leaves out what is still cached. A later report of the same id therefore has to come at least 60
 * seconds after the last write to show up in the row. Store failures are injected by call number,
 * so those tests depend on the order of reads and writes within one report. Row parsing, day texts
 * and the feed limiter are tested without a tracker.
 */
#include "hub/observability/install_tracker.h"

#include <gtest/gtest.h>

#include "base/log/captured_log.h"
#include "hub/observability/usage.h"
#include "hub/store/mem_kv.h"

namespace zelm::installs {
namespace {

// 2026-12-17T00:00:00Z, the start of a five-minute bucket.
constexpr std::uint64_t kT = 1'797'465'600;

// The id source and the activity source keep the defaults of ActivityReport, Header and Hub. Tests
// that need a derived id or a feed report change the returned copy.
ActivityReport beacon(std::string id = "inst-1") {
  ActivityReport r;
  r.install_id = std::move(id);
  r.principal = "key:app";
  r.email = "a@example.com";
  r.app_version = "1.2.3";
  r.build_sha = "abc";
  r.channel = "stable";
  r.platform = {"linux", "6.1", "x86_64"};
  return r;
}

class InstallTrackerTest : public ::testing::Test {
 protected:
  // Must stay declared before tracker_, which is initialised from it; members are initialised in
  // declaration order.
  std::shared_ptr<store::MemKv> kv_ = std::make_shared<store::MemKv>();
  InstallTracker tracker_{kv_};

  // Bypasses the tracker's cache, so counts not yet flushed are missing from the result. The row
  // has to exist and parse, since value() is called on the parse result.
  InstallRow stored(std::string_view id = "inst-1") {
    auto got = kv_->get("installs", id);
    EXPECT_TRUE(got && got->has_value());
    return parse_install_row(got->value_or("")).value();
  }
  std::string raw(std::string_view id = "inst-1") { return kv_->get("installs", id)->value_or(""); }
};

TEST_F(InstallTrackerTest, FirstReportIsWrittenAtOnce) {
  // The one request counts a whole five-minute bucket: (kT + 7) / 300 is 5991552, the expected
  // last_bucket, and active_minutes becomes 5. The comparison is on the exact text, so it also
  // pins the member order of the encoder.
  record_activity(tracker_, beacon(), kT + 7);
  EXPECT_EQ(raw(), "{\"install_id\":\"inst-1\",\"install_id_source\":\"header\",\"principal\":\"key:app\","
                   "\"email\":\"a@example.com\",\"app_version\":\"1.2.3\",\"build_sha\":\"abc\",\"channel\":\"stable\","
                   "\"platform\":{\"os\":\"linux\",\"os_version\":\"6.1\",\"arch\":\"x86_64\"},"
                   "\"first_seen_unix\":1797465607,\"last_seen_unix\":1797465607,\"last_source\":\"hub\","
                   "\"requests\":1,\"active_minutes\":5,\"last_bucket\":5991552,\"days_active\":1,\"sessions\":1,"
                   "\"daily\":{\"2026-12-17\":{\"minutes\":5,\"requests\":1}}}");
  EXPECT_EQ(parse_install_row(raw()).value(), stored());
}

TEST(InstallTrackerNewRows, APrincipalMakesAtMostItsDaysNewRows) {
  struct Case {
    std::uint64_t per_day;
    std::size_t rows_of_app;  // of 8 fresh ids on day one
  };
  // Each case gets its own store and tracker, so no admitted rows carry over. The 0 case shows
  // that zero means no bound rather than no rows.
  for (const Case& c : {Case{3, 3}, Case{0, 8}, Case{1000, 8}}) {
    auto kv = std::make_shared<store::MemKv>();
    InstallTracker tracker(kv, kMaxCachedInstalls, std::nullopt, c.per_day);
    // With a limit of 3, flood-0 to flood-2 get rows and flood-3 to flood-7 are dropped, all
    // within the first eight seconds of the day.
    for (int i = 0; i < 8; ++i) record_activity(tracker, beacon("flood-" + std::to_string(i)), kT + i);
    ActivityReport other = beacon("other-1");
    other.principal = "key:other";
    record_activity(tracker, other, kT + 9);
    ActivityReport feed = beacon("feed-1");
    // An empty principal, as feed reports have, still gets its row after key:app has used up its
    // three.
    feed.principal.clear();
    record_activity(tracker, feed, kT + 10);
    // Counts rows in the store, not ids in the cache.
    auto count = [&](std::string_view prefix) {
      std::size_t n = 0;
      auto scanned = kv->scan("installs");
      for (const auto& pair : scanned.value()) n += pair.key.starts_with(prefix) ? 1 : 0;
      return n;
    };
    EXPECT_EQ(count("flood-"), c.rows_of_app) << c.per_day;
    EXPECT_EQ(count("other-"), 1u) << "another principal has its own day";
    EXPECT_EQ(count("feed-"), 1u) << "the feed carries its secret";
    // A known id keeps being counted; the next day brings new rows.
    record_activity(tracker, beacon("flood-0"), kT + 120);
    // Holds in the case of 3 as well, where the day's rows are used up: only making a row is
    // limited, not adding to one.
    EXPECT_EQ(parse_install_row(kv->get("installs", "flood-0")->value_or("")).value().requests, 2u);
    // kT is midnight UTC, so adding 86,400 seconds lands exactly on the next day and the count of
    // new rows starts again.
    record_activity(tracker, beacon("flood-next-day"), kT + 86'400);
    EXPECT_EQ(count("flood-next-day"), 1u) << c.per_day;
  }
}

TEST_F(InstallTrackerTest, WritesAtMostOncePerMinute) {
  record_activity(tracker_, beacon(), kT);
  record_activity(tracker_, beacon(), kT + 10);
  record_activity(tracker_, beacon(), kT + 20);
  // The reports at 10 and 20 seconds are still in the cache, because the first one was written at
  // kT.
  EXPECT_EQ(stored().requests, 1u);
  record_activity(tracker_, beacon(), kT + 60);
  InstallRow row = stored();
  // The report at 60 seconds makes the flush due and goes out with the two held ones: 1 stored + 2
  // cached + 1 new = 4. All four fall in the same five-minute bucket, so the active minutes stay
  // at 5.
  EXPECT_EQ(row.requests, 4u);
  EXPECT_EQ(row.active_minutes, 5u);
  EXPECT_EQ(row.daily.at("2026-12-17"), (DayActivity{5, 4}));
}

TEST_F(InstallTrackerTest, SessionsStartAfterAGapOverHalfAnHour) {
  struct Case {
    std::uint64_t gap;
    std::uint32_t sessions;
  };
  // A gap of exactly 1800 seconds continues the session; one second more starts another.
  for (Case c : {Case{1800, 1}, Case{1801, 2}}) {
    std::string id = "gap-" + std::to_string(c.gap);
    record_activity(tracker_, beacon(id), kT);
    record_activity(tracker_, beacon(id), kT + c.gap);
    EXPECT_EQ(stored(id).sessions, c.sessions) << c.gap;
    // Two different buckets were touched, giving 2 * 5 minutes. The quiet time between them adds
    // nothing.
    EXPECT_EQ(stored(id).active_minutes, 10u);
  }
}

TEST_F(InstallTrackerTest, KeepsTheThirtyNewestDays) {
  // Days 0 to 30 are 31 distinct UTC days, one more than kMaxDays, so the oldest, 2026-12-17, has
  // to leave the map.
  for (std::uint64_t day = 0; day < 31; ++day) record_activity(tracker_, beacon(), kT + day * 86'400);
  InstallRow row = stored();
  EXPECT_EQ(row.daily.size(), 30u);
  // Counted separately from the map, so the total outlives the days that were trimmed.
  EXPECT_EQ(row.days_active, 31u);
  EXPECT_EQ(row.daily.begin()->first, "2026-12-18");
}

TEST_F(InstallTrackerTest, FeedReportClearsThePrincipalAndKeepsAKnownVersion) {
  record_activity(tracker_, beacon(), kT);
  ActivityReport feed;
  feed.install_id = "inst-1";
  feed.app_version = "unknown";
  feed.build_sha = "unknown";
  feed.channel = "unknown";
  feed.platform = {"unknown", "unknown", "unknown"};
  feed.last_source = ActivitySource::UpdateCheck;
  // Sent 60 seconds after the first write so that it is flushed at once and the merged row can be
  // read.
  record_activity(tracker_, feed, kT + 60);
  InstallRow row = stored();
  EXPECT_EQ(row.principal, "");
  EXPECT_FALSE(row.email.has_value());
  // An absent email is left out of the JSON altogether, not written as null.
  EXPECT_EQ(raw().find("\"email\""), std::string::npos);
  // The text "unknown" does not replace a value the row already has, for the version as for the
  // platform.
  EXPECT_EQ(row.app_version, "1.2.3");
  EXPECT_EQ(row.platform.os, "linux");
  EXPECT_EQ(row.last_source, ActivitySource::UpdateCheck);
}

TEST_F(InstallTrackerTest, HeaderIdReplacesADerivedOneButNotTheOtherWay) {
  ActivityReport derived = beacon();
  derived.install_id_source = InstallIdSource::Derived;
  // Reports are a minute apart so that each one is merged into the stored row before the next
  // check.
  record_activity(tracker_, derived, kT);
  EXPECT_EQ(stored().install_id_source, InstallIdSource::Derived);
  record_activity(tracker_, beacon(), kT + 60);
  EXPECT_EQ(stored().install_id_source, InstallIdSource::Header);
  record_activity(tracker_, derived, kT + 120);
  EXPECT_EQ(stored().install_id_source, InstallIdSource::Header);
}

TEST_F(InstallTrackerTest, UnparseableRowIsNeverOverwritten) {
  // Valid JSON, but the other required members are missing, so the row does not parse.
  ASSERT_TRUE(kv_->put("installs", "inst-1", "{\"install_id\":\"inst-1\"}").has_value());
  log::CapturedLog log;
  record_activity(tracker_, beacon(), kT);
  record_activity(tracker_, beacon(), kT + 60);
  EXPECT_EQ(raw(), "{\"install_id\":\"inst-1\"}");
  // Two reports met the bad row, yet the warning is logged once per id.
  EXPECT_EQ(log.count("unparseable install row; skipping"), 1);
}

TEST_F(InstallTrackerTest, FailedReadKeepsTheCountsForTheNextFlush) {
  log::CapturedLog log;
  // The failure hits after the report has been counted in the cache, so its counts have to be put
  // back rather than lost.
  kv_->fail_nth(2);  // the flush's read; the first read found nothing
  record_activity(tracker_, beacon(), kT);
  EXPECT_FALSE(kv_->get("installs", "inst-1")->has_value());
  EXPECT_EQ(log.count("install row read failed"), 1);
  record_activity(tracker_, beacon(), kT + 60);
  // The restored request and the new one are written together. The session that was restored is
  // not counted a second time.
  EXPECT_EQ(stored().requests, 2u);
  EXPECT_EQ(stored().sessions, 1u);
}

TEST_F(InstallTrackerTest, FailedWriteIsLoggedAndDropped) {
  log::CapturedLog log;
  // Both reads succeed and the put fails, which is a separate path from the failed read above.
  kv_->fail_nth(3);  // read, flush read, put
  record_activity(tracker_, beacon(), kT);
  EXPECT_EQ(log.count("install row write failed"), 1);
  EXPECT_EQ(log.count("\"install_id\":\"inst-1\""), 1);
}

TEST_F(InstallTrackerTest, CacheIsBoundedAndIdleInstallsLeaveIt) {
  InstallTracker small(kv_, 2);
  record_activity(small, beacon("a"), kT);
  record_activity(small, beacon("b"), kT);
  record_activity(small, beacon("c"), kT);
  EXPECT_EQ(small.cached(), 2u);
  // With two ids cached, the third is dropped before anything is stored for it.
  EXPECT_FALSE(kv_->get("installs", "c")->has_value());
  // Two hours later a sweep writes nothing new and evicts the idle ones.
  record_activity(small, beacon("a"), kT + 7200);
  // "b" was last seen at kT and has been idle for exactly 7200 seconds, which is enough to be
  // evicted. "a" reports at that very second and stays.
  EXPECT_EQ(small.cached(), 1u);
  EXPECT_EQ(stored("a").requests, 2u);
}

TEST_F(InstallTrackerTest, SweepWritesQuietInstalls) {
  record_activity(tracker_, beacon("a"), kT);
  record_activity(tracker_, beacon("a"), kT + 10);
  // "a" sends nothing more. The report of "b" comes over a minute after the previous sweep, so it
  // runs one, and that writes the request of "a" held since 10 seconds.
  record_activity(tracker_, beacon("b"), kT + 70);
  EXPECT_EQ(stored("a").requests, 2u);
}

TEST_F(InstallTrackerTest, NoStoreRecordsNothing) {
  InstallTracker none(nullptr);
  record_activity(none, beacon(), kT);
  EXPECT_EQ(none.cached(), 0u);
  // Without a store the result is a success holding no rows, not an error.
  EXPECT_TRUE(load_rows(none)->empty());
}

TEST(InstallRow, ReadsDefaultsAndRefusesBadRows) {
  // The members that every row must have except last_source, which each case below adds or leaves
  // out.
  const std::string base = R"("install_id":"i","principal":"p","app_version":"v","build_sha":"b","channel":"c",)"
                           R"("platform":{"os":"o","os_version":"1","arch":"a"},"first_seen_unix":1,"last_seen_unix":2)";
  // The null email and the unknown member "x" are both accepted, and the missing counters and id
  // source take their defaults.
  auto minimal = parse_install_row("{" + base + R"(,"last_source":"bug-report","email":null,"x":1})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().one_line();
  EXPECT_EQ(minimal->install_id_source, InstallIdSource::Header);
  EXPECT_EQ(minimal->requests, 0u);
  EXPECT_TRUE(minimal->daily.empty());
  EXPECT_FALSE(minimal->email.has_value());
  // Covers a missing and an unknown last_source, a negative counter, a sessions value of 2^32, one
  // above what its 32 bits hold, and a day without its requests.
  const std::string bad[] = {
      "{" + base + "}",
      "{" + base + R"(,"last_source":"cli"})",
      "{" + base + R"(,"last_source":"hub","requests":-1})",
      "{" + base + R"(,"last_source":"hub","sessions":4294967296})",
      "{" + base + R"(,"last_source":"hub","daily":{"2026-01-01":{"minutes":1}}})",
      "{" + base + R"(,"last_source":"hub","platform":{"os":"o"}})",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_install_row(text).has_value()) << text;
}

TEST_F(InstallTrackerTest, CountersSaturate) {
  InstallRow row;
  row.install_id = "inst-1";
  // One more request would wrap the counter round to 0; it has to stay at the maximum instead.
  row.requests = UINT64_MAX;
  row.first_seen_unix = row.last_seen_unix = kT - 100'000;
  ASSERT_TRUE(kv_->put("installs", "inst-1", encode_install_row(row)).has_value());
  record_activity(tracker_, beacon(), kT);
  EXPECT_EQ(stored().requests, UINT64_MAX);
}

TEST(InstallDay, YearTenThousandHasNoDay) {
  // The last second whose year fits in four digits; the next one gets the placeholder text.
  EXPECT_EQ(day_of(253'402'300'799), "9999-12-31");
  EXPECT_EQ(day_of(253'402'300'800), "0000-00-00");
}

// The tracker and the usage code each format days, and their texts have to agree for the same
// instant.
TEST(InstallDay, TheUsageDayText) {
  // The epoch, a leap day and the day after, a day's last second, years of
  // one to four digits' worth of change, the last day before year 10000.
  const std::uint64_t times[] = {0,           951'782'400,     951'868'799,     951'868'800,    1'798'761'599,
                                 1'798'761'600, 4'102'444'800, 32'503'680'000, 253'402'214'400};
  for (std::uint64_t t : times) {
    EXPECT_EQ(day_of(t), usage::day_text(std::chrono::sys_time<std::chrono::microseconds>(
                             std::chrono::seconds(static_cast<std::int64_t>(t)))))
        << t;
  }
  EXPECT_EQ(day_of(951'782'400), "2000-02-29");
}

TEST_F(InstallTrackerTest, LoadRowsSkipsUnparseable) {
  record_activity(tracker_, beacon("b"), kT);
  // Key "a" sorts before "b", so the bad row is met first and must not end the load.
  ASSERT_TRUE(kv_->put("installs", "a", "nope").has_value());
  log::CapturedLog log;
  auto rows = load_rows(tracker_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].install_id, "b");
  EXPECT_EQ(log.count("unparseable install row; skipping"), 1);
}

TEST(FeedLimiter, SixtyPerAddressPerMinute) {
  FeedLimiter limiter;
  const std::uint64_t minute = 1'797'465'600;
  // The budget belongs to the calendar minute, not to the last 60 seconds: all requests come in
  // its final second, and one second later the count starts over.
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1", minute + 59)) << i;
  EXPECT_FALSE(limiter.allow("10.0.0.1", minute + 59));
  EXPECT_TRUE(limiter.allow("10.0.0.2", minute + 59)) << "each address has its own budget";
  EXPECT_TRUE(limiter.allow("10.0.0.1", minute + 60)) << "a new minute starts over";
}

TEST(FeedLimiter, AtMostTenThousandAddresses) {
  FeedLimiter limiter;
  const std::uint64_t now = 1'797'465'600;
  for (std::size_t i = 0; i < kFeedAddresses; ++i) ASSERT_TRUE(limiter.allow(std::to_string(i), now));
  EXPECT_FALSE(limiter.allow("new", now));
  // The second request of "7" in this minute. A full table refuses addresses it has not seen, not
  // those it already counts.
  EXPECT_TRUE(limiter.allow("7", now)) << "counted addresses keep their allowance";
  EXPECT_TRUE(limiter.allow("new", now + 60));
}

}  // namespace
}  // namespace zelm::installs
