/*
 * Checks the pure rule next_tick() against a table of delays, from a fixed time point and without
 * a clock or timer.
 */
#include "net/runtime/periodic.h"

#include <gtest/gtest.h>

namespace zelm::runtime {
namespace {

using namespace std::chrono_literals;

TEST(NextTick, Table) {
  const SteadyClock::time_point t0{};
  struct Row {
    SteadyClock::duration fired_after_schedule;
    SteadyClock::time_point expected;
    const char* why;
  } rows[] = {
      {0ms, t0 + 10s, "on time: one period after the scheduled tick"},
      {5ms, t0 + 10s, "within the tolerance: still on schedule"},
      {6ms, t0 + 6ms + 10s, "late: one full period after the late tick"},
      {25s, t0 + 35s, "several periods late: no burst of missed ticks"},
  };
  // The period is 10s in each row; 5ms and 6ms sit on either side of the late limit.
  for (const auto& row : rows) {
    EXPECT_EQ(next_tick(t0, t0 + row.fired_after_schedule, 10s), row.expected) << row.why;
  }
}

}  // namespace
}  // namespace zelm::runtime
