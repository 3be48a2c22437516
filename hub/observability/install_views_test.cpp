/*
 * Checks the install views with GoogleTest on hand-made rows: version parsing and order, the fleet
 * summary, the JSON of one row, list selection and the since parameter. row() builds a plain Linux
 * row and a test then overwrites the fields it is about; ids() reduces a page to its install ids,
 * so one comparison covers both membership and order. The tests share no state, and each passes
 * its own fixed now where one is needed, so results do not depend on the clock.
 */
#include "hub/observability/install_views.h"

#include <gtest/gtest.h>

namespace zelm::installs {
namespace {

// First seen is set equal to last seen, and fields not named here keep the defaults of InstallRow,
// which the exact JSON expected from view_row also relies on.
InstallRow row(std::string id, std::string version, std::string channel, std::uint64_t last_seen = 1000) {
  InstallRow r;
  r.install_id = std::move(id);
  r.app_version = std::move(version);
  r.channel = std::move(channel);
  r.platform = {"linux", "6.8", "x86_64"};
  r.last_seen_unix = last_seen;
  r.first_seen_unix = last_seen;
  r.last_source = ActivitySource::Hub;
  return r;
}

std::vector<std::string> ids(const InstallPage& page) {
  std::vector<std::string> out;
  for (const InstallRow& r : page.rows) out.push_back(r.install_id);
  return out;
}

TEST(InstallVersions, PartsAndOrder) {
  EXPECT_EQ(parse_version_parts("1.10.2-beta"), (std::vector<std::uint64_t>{1, 10, 2}));
  // A piece must be a number as a whole: 2a counts 0, not 2.
  EXPECT_EQ(parse_version_parts("2a.0"), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(parse_version_parts("unknown"), (std::vector<std::uint64_t>{0}));
  // The cut at '+' comes before the split, so 1..+3 becomes "1..", whose two empty pieces count 0
  // each; the 3 is never read.
  EXPECT_EQ(parse_version_parts("1..+3"), (std::vector<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(parse_version_parts(""), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(compare_versions("1.10", "1.9") > 0);
  EXPECT_TRUE(compare_versions("1.2.0", "1.2") > 0);
  // Both sides have the parts 1 and 2, so the whole text decides, and the longer one is greater
  // because the shorter is its prefix.
  EXPECT_TRUE(compare_versions("1.2-rc1", "1.2") > 0);
  EXPECT_TRUE(compare_versions("1.2", "1.2") == 0);
  EXPECT_TRUE(compare_versions("99999999999999999999999", "1") < 0) << "an overflowing piece counts 0";
}

TEST(InstallSummary, StableVersionsAndSkew) {
  const std::uint64_t now = 10'000'000;
  // The ages are 0 s, 700000 s, -50 s and 10000000 s. A last_seen ahead of now still counts as
  // active, so a and c fill the 24 h and 7 d counts; b is past 604800 s but within 30 days; b and
  // d are stale.
  std::vector<InstallRow> rows = {row("a", "1.9", "stable", now), row("b", "1.10", "stable", now - 700'000),
                                  row("c", "unknown", "stable", now + 50), row("d", "2.0", "beta", 0)};
  rows[3].install_id_source = InstallIdSource::Derived;
  InstallSummary s = summarise(rows, now);
  EXPECT_EQ(s.total, 4U);
  EXPECT_EQ(s.active_24h, 2U);
  EXPECT_EQ(s.active_7d, 2U);
  EXPECT_EQ(s.active_30d, 3U) << "700000 s counts in active_30d";
  EXPECT_EQ(s.stale_7d, 2U);
  EXPECT_EQ(s.derived_ids, 1U);
  // The beta row's 2.0 is higher but does not compete, as only stable rows do.
  EXPECT_EQ(s.newest_stable, "1.10");
  EXPECT_EQ(s.version_skew, 2U) << "1.9 and unknown";
  // Sorted keys make the object text fixed, while the arrays keep the summary's own order: with
  // one install each, by_version runs from newest to oldest and unknown, counting as 0, comes
  // last.
  EXPECT_EQ(json::to_string(summary_value(s), {.sort_keys = true}),
            R"({"active_24h":2,"active_30d":3,"active_7d":2,"by_channel":[{"installs":3,"key":"stable"},)"
            R"({"installs":1,"key":"beta"}],"by_platform":[{"installs":4,"key":"linux"}],"by_version":)"
            R"([{"app_version":"2.0","channel":"beta","installs":1},{"app_version":"1.10","channel":"stable",)"
            R"("installs":1},{"app_version":"1.9","channel":"stable","installs":1},{"app_version":"unknown",)"
            R"("channel":"stable","installs":1}],"derived_ids":1,"newest_stable":"1.10","stale_7d":2,"total":4,)"
            R"("version_skew":2})");
}

TEST(InstallSummary, NoStableAndVersionTies) {
  // Numeric order matters here: by text, 2.0 would come before 10.0.
  InstallSummary s = summarise({row("a", "2.0", "beta"), row("b", "10.0", "beta"), row("c", "10.0", "alpha")}, 1000);
  EXPECT_FALSE(s.newest_stable);
  EXPECT_EQ(s.version_skew, 0U);
  ASSERT_EQ(s.by_version.size(), 3U);
  EXPECT_EQ(s.by_version[0].app_version, "10.0");
  EXPECT_EQ(s.by_version[0].channel, "alpha") << "same version: channel ascending";
  EXPECT_EQ(s.by_version[1].channel, "beta");
  EXPECT_EQ(s.by_version[2].app_version, "2.0");
  // Without a stable row the member is left out, not written as null.
  EXPECT_FALSE(json::to_string(summary_value(s)).contains("newest_stable"));
}

TEST(InstallView, KeysSortedAndEmailLeftOut) {
  InstallRow r = row("inst-0001", "1.4.2", "stable", 1700000000);
  r.build_sha = "9f8e7d6";
  r.daily["2023-11-14"] = {5, 1};
  r.requests = 1;
  r.active_minutes = 5;
  r.sessions = 1;
  r.days_active = 1;
  r.last_bucket = 5666666;
  r.principal = "key:alice";
  EXPECT_EQ(json::to_string(view_row(r), {.sort_keys = true}),
            R"({"active_minutes":5,"app_version":"1.4.2","build_sha":"9f8e7d6","channel":"stable",)"
            R"("daily":{"2023-11-14":{"minutes":5,"requests":1}},"days_active":1,"first_seen_unix":1700000000,)"
            R"("install_id":"inst-0001","install_id_source":"header","last_bucket":5666666,)"
            R"("last_seen_unix":1700000000,"last_source":"hub","platform":{"arch":"x86_64","os":"linux",)"
            R"("os_version":"6.8"},"principal":"key:alice","requests":1,"sessions":1})");
  // The exact text above has no email member because the field was unset; once set, it appears.
  r.email = "a@example.com";
  EXPECT_TRUE(json::to_string(view_row(r)).contains(R"("email":"a@example.com")"));
}

TEST(InstallSelect, Filters) {
  const std::uint64_t now = 10'000'000;
  // Row a is exactly 7 days old and b one second older, so the since and stale_days cases meet at
  // the boundary from both sides.
  std::vector<InstallRow> rows = {row("a", "1.0", "Beta", now - 604'800), row("b", "1.0", "stable", now - 604'801),
                                  row("c", "1.0", "stable", now)};
  rows[0].principal = "key:Alice";
  rows[1].email = "Bob@Example.com";
  rows[2].platform.os = "macos";
  struct Case {
    InstallFilter filter;
    std::vector<std::string> want;
    const char* why;
  } cases[] = {
      {{}, {"c", "a", "b"}, "no filter, last seen descending"},
      {{.since = now - 604'800}, {"c", "a"}, "since keeps at or after"},
      {{.channel = "beta"}, {"a"}, "channel ignores ASCII case"},
      {{.principal = "key:Alice"}, {"a"}, "principal exact"},
      {{.principal = "key:alice"}, {}, "principal is case-sensitive"},
      {{.principal = "bob@example.COM"}, {"b"}, "an e-mail ignores ASCII case"},
      {{.platform = "MACOS"}, {"c"}, "platform ignores ASCII case"},
      {{.stale_days = 7}, {"b"}, "exactly 7 days is not stale"},
      {{.search = "MAC"}, {"c"}, "search lower-cases both sides"},
      {{.search = "alice beta"}, {}, "one substring, not words"},
      {{.search = "bob@"}, {"b"}, "search covers the e-mail"},
  };
  // select_installs takes the rows by value, so sorting or filtering in one case cannot disturb
  // the next.
  for (const Case& c : cases) EXPECT_EQ(ids(select_installs(rows, c.filter, now)), c.want) << c.why;
}

TEST(InstallSelect, SortTiesAndPaging) {
  std::vector<InstallRow> rows;
  // Ids id1000 to id1449 have equal width, so their byte order is also their numeric order, and
  // the equal last_seen leaves the id to decide.
  for (int i = 0; i < 450; ++i) rows.push_back(row("id" + std::to_string(1000 + i), "1", "stable", 5));
  rows[7].requests = 9;
  InstallPage first = select_installs(rows, {.sort = InstallSort::Requests}, 100);
  EXPECT_EQ(first.matched, 450U);
  ASSERT_EQ(first.rows.size(), 200U);
  EXPECT_EQ(first.rows[0].install_id, "id1007");
  EXPECT_EQ(first.rows[1].install_id, "id1000") << "ties by install id";
  EXPECT_EQ(first.next_cursor, 200U);
  // 400 + 50 reaches the 450 matches, so there is no next cursor.
  InstallPage last = select_installs(rows, {.cursor = 400}, 100);
  EXPECT_EQ(last.rows.size(), 50U);
  EXPECT_FALSE(last.next_cursor);
  EXPECT_TRUE(select_installs(rows, {.cursor = 450}, 100).rows.empty());
  EXPECT_EQ(select_installs(rows, {.limit = 5000}, 100).rows.size(), 450U);
  // 450 rows cannot show the cap of 1000, so 1500 copies are used; rows with the same id are not
  // merged.
  std::vector<InstallRow> many(1500, rows[0]);
  EXPECT_EQ(select_installs(many, {.limit = 5000}, 100).rows.size(), 1000U);
  // Cursor plus limit would wrap round to 2 in 64 bits; the page must still be empty.
  EXPECT_EQ(select_installs(rows, {.limit = 3, .cursor = UINT64_MAX}, 100).rows.size(), 0U);
}

TEST(InstallSince, Forms) {
  EXPECT_EQ(parse_since("0"), 0U);
  EXPECT_EQ(parse_since("+17"), 17U);
  EXPECT_EQ(parse_since("1970-01-01"), 0U);
  // 20804 days after 1970-01-01, times 86400 s.
  EXPECT_EQ(parse_since("2026-12-17"), 1797465600U);
  EXPECT_EQ(parse_since("2026-12-17T00:00:01Z"), 1797465601U);
  EXPECT_FALSE(parse_since("1969-12-31"));
  EXPECT_FALSE(parse_since("1969-12-31T23:59:59Z"));
  EXPECT_FALSE(parse_since("yesterday"));
  // Digits too large for 64 bits give none, unlike an overflowing version piece, which counts 0.
  EXPECT_FALSE(parse_since("99999999999999999999999"));
}

}  // namespace
}  // namespace zelm::installs
