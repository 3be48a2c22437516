#include "hub/agents/memory.h"

#include <gtest/gtest.h>

namespace zelm::agents {
namespace {

using namespace std::chrono_literals;

TEST(CompoundKey, TuplesNeverCollide) {
  EXPECT_NE(compound_key("ab", "c", "d"), compound_key("a", "bc", "d"));
  EXPECT_NE(compound_key("a", "", "bc"), compound_key("a", "b", "c"));
  EXPECT_EQ(compound_key("p", "a", "s"), compound_key("p", "a", "s"));
}

TEST(AgentMemory, RecallRefreshesAndExpiresAtTheHour) {
  time::ManualClock clock;
  AgentMemory memory({}, &clock);
  memory.store("k", "t1");
  clock.advance(3599s);
  EXPECT_EQ(memory.recall("k"), "t1");  // refreshed now
  clock.advance(3599s);
  EXPECT_EQ(memory.recall("k"), "t1");
  clock.advance(3600s);
  EXPECT_EQ(memory.recall("k"), std::nullopt);
  EXPECT_EQ(memory.size(), 0u);
  memory.store("", "empty id is a key");
  EXPECT_EQ(memory.recall(""), "empty id is a key");
}

TEST(AgentMemory, PurgesExpiredOnAnyAccess) {
  time::ManualClock clock;
  AgentMemory memory({}, &clock);
  for (int i = 0; i < 100; ++i) memory.store("old" + std::to_string(i), "x");
  clock.advance(3600s);
  memory.store("new", "y");
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory.total_bytes(), 1u);
}

TEST(AgentMemory, BoundsEvictTheLongestIdle) {
  time::ManualClock clock;
  AgentMemory memory({.max_sessions = 3, .max_total_bytes = 10, .max_entry_bytes = 6}, &clock);
  memory.store("a", "1");
  clock.advance(1s);
  memory.store("b", "2");
  clock.advance(1s);
  memory.store("c", "3");
  clock.advance(1s);
  EXPECT_TRUE(memory.recall("a"));  // a is now the most recent
  memory.store("d", "4");           // evicts b
  EXPECT_FALSE(memory.recall("b"));
  EXPECT_TRUE(memory.recall("c"));

  memory.store("c", "1234567");  // over the entry bound: not stored, old entry dropped
  EXPECT_FALSE(memory.recall("c"));
  memory.store("e", "123456");
  memory.store("f", "123456");  // 12 bytes would pass the total: the longest idle go
  EXPECT_LE(memory.total_bytes(), 10u);
  EXPECT_EQ(memory.recall("f"), "123456");
}

TEST(FederationBudget, SixteenPerTraceThenRefusedUntilIdle) {
  time::ManualClock clock;
  FederationBudget budget({}, &clock);
  for (int i = 0; i < 16; ++i) {
    if (i > 0) clock.advance(10s);
    EXPECT_TRUE(budget.admit("t")) << i;
  }
  EXPECT_FALSE(budget.admit("t"));
  EXPECT_TRUE(budget.admit("other"));
  clock.advance(299s);
  EXPECT_FALSE(budget.admit("t"));  // a refusal does not refresh
  clock.advance(1s);
  EXPECT_TRUE(budget.admit("t"));  // 300 s since the last accepted run
}

TEST(FederationBudget, BoundedUnderAFlood) {
  time::ManualClock clock;
  FederationBudget budget({.max_traces = 1000}, &clock);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(budget.admit("t" + std::to_string(i)));
  EXPECT_EQ(budget.size(), 1000u);
}

}  // namespace
}  // namespace zelm::agents
