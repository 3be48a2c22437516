/*
 * Exercises the key builder and the two bounded tables. A manual clock moves time by exact steps,
 * so expiry can be checked one second before its limit and right on it without waiting. Small
 * limits given at construction make a bound take effect after few entries, and `size` and
 * `total_bytes` show what eviction left behind.
 */
#include "hub/agents/memory.h"

#include <gtest/gtest.h>

namespace zelm::agents {
namespace {

using namespace std::chrono_literals;

// Both unequal pairs join to the same plain text, "abcd" and "abc"; the length prefixes tell them
// apart, as in "2:ab1:c1:d" against "1:a2:bc1:d".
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
  // Now 7198 s after the store but 3599 s after the last recall, so the entry lives only if recall
  // refreshed it.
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
  EXPECT_EQ(memory.total_bytes(), 4u);  // the key and the transcript
}

TEST(AgentMemory, BoundsEvictTheLongestIdle) {
  time::ManualClock clock;
  // Keys count towards the 10 bytes, so an entry such as "a" with "1" takes 2.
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
  // With keys, e took 7 bytes and pushed out a (11 is over 10). f brings the total from 9 to 16,
  // so d and e go and 7 bytes remain.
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
  // At 299 s the entry is still there and spent. Had the refusal below counted as a use, the call
  // one second later would be refused too.
  clock.advance(299s);
  EXPECT_FALSE(budget.admit("t"));  // a refusal does not refresh
  clock.advance(1s);
  EXPECT_TRUE(budget.admit("t"));  // 300 s since the last accepted run
}

TEST(FederationBudget, BoundedUnderAFlood) {
  time::ManualClock clock;
  FederationBudget budget({.max_traces = 1000}, &clock);
  // The clock stands still, so nothing expires and the order of insertion decides who leaves. New
  // traces are admitted by evicting old ones, not refused.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(budget.admit("t" + std::to_string(i)));
  EXPECT_EQ(budget.size(), 1000u);
}

TEST(AgentMemory, KeysCountAgainstTheByteBound) {
  time::ManualClock clock;
  AgentMemory memory({.max_sessions = 1000, .max_total_bytes = 1000, .max_entry_bytes = 100}, &clock);
  // Long keys with empty transcripts: only the keys take room.
  for (int i = 0; i < 100; ++i) memory.store(compound_key("p", "a", std::string(90, 'k') + std::to_string(i)), "");
  EXPECT_LE(memory.total_bytes(), 1000u);
  EXPECT_LT(memory.size(), 11u);
  EXPECT_GT(memory.size(), 0u);
}

TEST(AgentMemory, EachPrincipalHasItsShare) {
  time::ManualClock clock;
  // Without the share of 4, the flood would fill all 10 places and evict the victim as the idlest.
  AgentMemory memory({.max_sessions = 10, .max_sessions_per_principal = 4}, &clock);
  const std::string victim = compound_key("victim", "agent", "s");
  memory.store(victim, "mine");
  for (int i = 0; i < 300; ++i) {
    clock.advance(1s);
    memory.store(compound_key("flood", "agent", std::to_string(i)), "t");
  }
  EXPECT_EQ(memory.recall(victim), "mine") << "another principal's runs evicted this session";
  // The victim's session and the flooder's four, numbers 296 to 299.
  EXPECT_EQ(memory.size(), 5u);
  // The flooder keeps its most recent sessions.
  EXPECT_EQ(memory.recall(compound_key("flood", "agent", "299")), "t");
  EXPECT_EQ(memory.recall(compound_key("flood", "agent", "296")), "t");
  EXPECT_FALSE(memory.recall(compound_key("flood", "agent", "295")));
  // A principal whose name holds the separator is still one principal.
  const std::string odd = compound_key("9:x", "a", "s");
  // The key is "3:9:x1:a1:s"; the length 3 takes in the inner colon, so the principal is "9:x".
  memory.store(odd, "odd");
  EXPECT_EQ(memory.recall(odd), "odd");
}

TEST(FederationBudget, KeysCountAgainstTheByteBound) {
  time::ManualClock clock;
  FederationBudget budget({.max_traces = 100'000, .max_total_bytes = 10'000}, &clock);
  // The last keys are 128 + 3 = 131 bytes long, and 76 of them (9956 bytes) fit in the bound.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(budget.admit(std::string(128, 't') + std::to_string(i)));
  EXPECT_LE(budget.total_bytes(), 10'000u);
  EXPECT_GE(budget.size(), 70u);
  EXPECT_LE(budget.size(), 78u);
}

}  // namespace
}  // namespace zelm::agents
