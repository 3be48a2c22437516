#include "base/time/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelm::time {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Rfc3339, FormatsEachPrecision) {
  struct Case {
    std::int64_t micros;
    Precision precision;
    std::string_view text;
  };
  const Case cases[] = {
      {0, Precision::Seconds, "1970-01-01T00:00:00Z"},
      {0, Precision::Millis, "1970-01-01T00:00:00.000Z"},
      {0, Precision::Micros, "1970-01-01T00:00:00.000000Z"},
      // 2026-12-15T19:43:46.123456Z
      {1797363826123456, Precision::Micros, "2026-12-15T19:43:46.123456Z"},
      {1797363826123456, Precision::Millis, "2026-12-15T19:43:46.123Z"},
      {1797363826999999, Precision::Millis, "2026-12-15T19:43:46.999Z"},  // truncated
      {1797363826999999, Precision::Seconds, "2026-12-15T19:43:46Z"},
      // Leap day and the last microsecond of a year.
      {951782400000000, Precision::Micros, "2000-02-29T00:00:00.000000Z"},
      {946684799999999, Precision::Micros, "1999-12-31T23:59:59.999999Z"},
      // Before the epoch: the day and the time of day still count forwards.
      {-1, Precision::Micros, "1969-12-31T23:59:59.999999Z"},
      {-1000, Precision::Millis, "1969-12-31T23:59:59.999Z"},
      {-62135596800000000, Precision::Seconds, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(WallTime{microseconds(c.micros)}, c.precision), c.text) << c.micros;
  }
}

TEST(Rfc3339, ParsesWhatItFormats) {
  for (std::int64_t micros : {std::int64_t{0}, std::int64_t{1797363826123456}, std::int64_t{-1},
                              std::int64_t{951782400000000}, std::int64_t{253402300799999999}}) {
    const WallTime t{microseconds(micros)};
    for (Precision p : {Precision::Seconds, Precision::Millis, Precision::Micros}) {
      const std::string text = format_rfc3339(t, p);
      auto back = parse_rfc3339(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(format_rfc3339(*back, p), text);
    }
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t, Precision::Micros)).value(), t);
  }
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    std::string_view text;
    std::int64_t micros;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:00z", 0},
      {"1970-01-01 00:00:00Z", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T23:30:00-00:30", 0},
      {"1970-01-01T00:00:00.5Z", 500000},
      {"1970-01-01T00:00:00.123456789Z", 123456},  // truncated past micros
      {"2026-12-15T19:43:46.123456Z", 1797363826123456},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->time_since_epoch().count(), c.micros) << c.text;
  }
}

TEST(Rfc3339, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty"},
      {"2026-12-15", "date only"},
      {"2026-12-15T19:43:46", "no zone"},
      {"2026-12-15T19:43:46.Z", "empty fraction"},
      {"2026-13-01T00:00:00Z", "month 13"},
      {"2026-02-29T00:00:00Z", "no leap day in 2026"},
      {"2026-12-15T24:00:00Z", "hour 24"},
      {"2026-12-15T23:59:60Z", "leap second"},
      {"2026-12-15T19:43:46+0100", "offset without colon"},
      {"2026-12-15T19:43:46Zjunk", "trailing text"},
      {"26-12-15T19:43:46Z", "two-digit year"},
      {"2026-12-15X19:43:46Z", "bad separator"},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.why;
    EXPECT_EQ(t.error().message, "invalid RFC 3339 timestamp \"" + std::string(c.text) + "\"")
        << c.why;
  }
}

TEST(ManualClock, StartsWhereToldAndMovesOnlyWhenTold) {
  ManualClock clock(wall_from_ms(1'000));
  EXPECT_EQ(clock.wall_ms(), 1'000);
  const auto m0 = clock.monotonic_now();
  EXPECT_EQ(clock.monotonic_now(), m0);

  clock.advance(milliseconds(1'500));
  EXPECT_EQ(clock.wall_ms(), 2'500);
  EXPECT_EQ(clock.monotonic_now() - m0, milliseconds(1'500));

  clock.set_wall_ms(500);  // the wall clock may be set back
  EXPECT_EQ(clock.wall_ms(), 500);
  EXPECT_EQ(clock.monotonic_now() - m0, milliseconds(1'500));

  clock.set_wall(WallTime{seconds(10) + microseconds(7)});
  EXPECT_EQ(clock.wall_now().time_since_epoch(), seconds(10) + microseconds(7));
}

TEST(ManualClock, WallMsRoundsDownBeforeTheEpoch) {
  ManualClock clock(WallTime{microseconds(-1)});
  EXPECT_EQ(clock.wall_ms(), -1);
}

TEST(ManualClock, AdvancesFromAnotherThreadAreAllSeen) {
  ManualClock clock;
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) clock.advance(microseconds(1));
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) clock.advance(microseconds(1));
  });
  a.join();
  b.join();
  EXPECT_EQ(clock.wall_now().time_since_epoch(), microseconds(2000));
}

TEST(SystemClock, WallTimeIsRecentAndMonotonicDoesNotGoBack) {
  Clock& clock = system_clock();
  EXPECT_GT(clock.wall_ms(), 1'700'000'000'000);  // after November 2023
  const auto a = clock.monotonic_now();
  const auto b = clock.monotonic_now();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace zelm::time
