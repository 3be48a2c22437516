/*
 * Checks the queue's contract first on one thread, then across threads. A table of scripted steps
 * covers order, capacity and closing through the calls that do not wait; the next tests cover
 * deadlines, wake-ups and the destruction of leftover items. The last one races eight producers
 * against a close and compares what each producer saw placed with what the consumer received.
 */
#include "hub/audit/mpsc_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelm::audit {
namespace {

using Queue = MpscQueue<std::string>;
using Pushed = Queue::Pushed;
using Got = Queue::Got;

// The 20 ms count from the call, so a fresh deadline is needed for each wait.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); }

// One step on a fresh queue, and what it must answer.
struct Step {
  // Selects which of the fields below matter: a Close step reads neither of them.
  enum Op : std::uint8_t { Push, Pop, Close } op;
  std::string value;     // pushed, or expected from a pop
  std::string_view expect;  // "placed" "full" "closed" "message" "empty"
};

// The answers become words so that one expect column serves both pushes and pops, and a failure
// prints a readable name.
std::string_view name(Pushed p) { return p == Pushed::Placed ? "placed" : p == Pushed::Full ? "full" : "closed"; }
std::string_view name(Got g) { return g == Got::Message ? "message" : g == Got::Empty ? "empty" : "closed"; }

// Each case gets its own queue and runs its steps in order, so a step's answer depends on the
// steps before it. A single thread makes the answers exact: no claimed but unfilled cell can turn
// a pop into Empty.
TEST(MpscQueue, SemanticsTable) {
  struct Case {
    std::string_view what;
    std::size_t capacity;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"capacity 0 holds one item", 0,
       {{Step::Push, "a", "placed"}, {Step::Push, "b", "full"}, {Step::Pop, "a", "message"},
        {Step::Push, "c", "placed"}}},
      {"full until the consumer frees a cell, in order", 2,
       {{Step::Push, "a", "placed"}, {Step::Push, "b", "placed"}, {Step::Push, "c", "full"},
        {Step::Pop, "a", "message"}, {Step::Push, "d", "placed"}, {Step::Pop, "b", "message"},
        {Step::Pop, "d", "message"}, {Step::Pop, "", "empty"}}},
      {"closed refuses pushes but delivers what it holds", 3,
       {{Step::Push, "a", "placed"}, {Step::Close, "", ""}, {Step::Push, "b", "closed"},
        {Step::Pop, "a", "message"}, {Step::Pop, "", "closed"}, {Step::Pop, "", "closed"}}},
      {"closed wins over full", 1, {{Step::Push, "a", "placed"}, {Step::Close, "", ""}, {Step::Push, "b", "closed"}}},
      {"wraps around many laps", 3,
       {{Step::Push, "1", "placed"}, {Step::Pop, "1", "message"}, {Step::Push, "2", "placed"},
        {Step::Push, "3", "placed"}, {Step::Pop, "2", "message"}, {Step::Push, "4", "placed"},
        {Step::Push, "5", "placed"}, {Step::Push, "6", "full"}, {Step::Pop, "3", "message"},
        {Step::Pop, "4", "message"}, {Step::Pop, "5", "message"}, {Step::Pop, "", "empty"}}},
  };
  for (const Case& c : cases) {
    Queue queue(c.capacity);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(i));
      switch (step.op) {
        case Step::Push: {
          // The push gets a copy, which leaves step.value intact for the comparison after a
          // refusal.
          std::string value = step.value;
          EXPECT_EQ(name(queue.try_push(std::move(value))), step.expect);
          if (step.expect != "placed") {
            EXPECT_EQ(value, step.value) << "a refused value is left untouched";
          }
          break;
        }
        case Step::Pop: {
          std::string out;
          EXPECT_EQ(name(queue.try_pop(out)), step.expect);
          // A pop that takes nothing must leave out as it was, so this check holds for the empty
          // and closed answers too.
          EXPECT_EQ(out, step.value);
          break;
        }
        case Step::Close:
          queue.close();
          break;
      }
    }
  }
}

TEST(MpscQueue, TimedWaitsEndEmptyOrRefused) {
  Queue queue(1);
  std::string out;
  EXPECT_EQ(queue.pop(out, soon()), Got::Empty) << "nothing arrives before the deadline";
  ASSERT_EQ(queue.try_push(std::string("a")), Pushed::Placed);
  std::string b = "b";
  EXPECT_FALSE(queue.push_wait(std::move(b), soon())) << "no room before the deadline";
  // std::move is only a cast here. The refused push left b whole, which lets the same string be
  // offered again below once the pop has made room.
  EXPECT_EQ(b, "b");
  EXPECT_EQ(queue.pop(out, soon()), Got::Message);
  EXPECT_EQ(out, "a");
  EXPECT_TRUE(queue.push_wait(std::move(b), soon()));
  queue.close();
  std::string c = "c";
  // Without a deadline a missed close would hang the test rather than fail it.
  EXPECT_FALSE(queue.push_wait(std::move(c), std::nullopt)) << "a closed queue refuses at once";
  // The item placed before the close still comes out first; Closed follows only when the queue is
  // drained.
  EXPECT_EQ(queue.pop(out, std::nullopt), Got::Message);
  EXPECT_EQ(out, "b");
  EXPECT_EQ(queue.pop(out, std::nullopt), Got::Closed);
}

TEST(MpscQueue, BlockedCallsWakeOnTheOtherSide) {
  Queue queue(1);
  // A consumer asleep without deadline wakes for an item, then for the close.
  std::thread consumer([&] {
    std::string out;
    EXPECT_EQ(queue.pop(out, std::nullopt), Got::Message);
    EXPECT_EQ(out, "x");
    EXPECT_EQ(queue.pop(out, std::nullopt), Got::Message);
    EXPECT_EQ(out, "y");
    EXPECT_EQ(queue.pop(out, std::nullopt), Got::Closed);
  });
  // The consumer may be asleep or not yet started; both orders must deliver the item.
  ASSERT_EQ(queue.try_push(std::string("x")), Pushed::Placed);
  // With one cell, y may have to wait until x is taken, so this also exercises the consumer waking
  // a producer.
  EXPECT_TRUE(queue.push_wait(std::string("y"), std::nullopt));
  queue.close();
  consumer.join();

  // A producer waiting for room wakes when the queue closes.
  Queue full(1);
  ASSERT_EQ(full.try_push(std::string("a")), Pushed::Placed);
  // Nobody pops from this queue, so only the close can end the wait. If the close comes before the
  // push, the push is refused at once, with the same result.
  std::thread producer([&] { EXPECT_FALSE(full.push_wait(std::string("b"), std::nullopt)); });
  full.close();
  producer.join();
}

TEST(MpscQueue, ItemsLeftAtDestructionAreDestroyed) {
  auto held = std::make_shared<int>(1);
  {
    MpscQueue<std::shared_ptr<int>> queue(4);
    // Passing held as an lvalue copies it, so each placed item adds one reference.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.try_push(held), MpscQueue<std::shared_ptr<int>>::Pushed::Placed);
    std::shared_ptr<int> out;
    ASSERT_EQ(queue.try_pop(out), MpscQueue<std::shared_ptr<int>>::Got::Message);
    // The pop moves its reference into out: held, out and the two queued items make 4.
    EXPECT_EQ(held.use_count(), 4);
  }
  // Leaving the scope releases out and the two items the queue still held, leaving only held.
  EXPECT_EQ(held.use_count(), 1);
}

// Many producers against one consumer that sleeps whenever it runs dry:
// every placed item arrives exactly once, in each producer's order, and
// nothing is lost to a missed wake-up. A close in the middle of the pushes
// splits each producer's values into placed ones (all delivered) and
// refused ones (none delivered).
TEST(MpscQueue, ManyProducersWithACloseRaceLoseNothing) {
  constexpr int kProducers = 8;
  constexpr std::uint64_t kEach = 5000;
  for (int round = 0; round < 4; ++round) {
    // Even rounds use 64 cells; odd rounds use one, where producers collide on the same cell and
    // it is reused for every item.
    MpscQueue<std::uint64_t> queue(round % 2 == 0 ? 64 : 1);
    std::atomic<std::uint64_t> placed_total{0};
    std::vector<std::vector<std::uint64_t>> placed(kProducers);
    // Producers spin on this until all threads exist, so that their pushes overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        while (!go.load()) std::this_thread::yield();
        for (std::uint64_t i = 0; i < kEach; ++i) {
          // The producer's number sits in the high 32 bits and its counter in the low ones:
          // producer 2's sixth value is (2 << 32) | 5, and shifting right by 32 gives 2 back.
          std::uint64_t value = (static_cast<std::uint64_t>(p) << 32) | i;
          // One value in three waits for room; the others are simply skipped when the queue is
          // full.
          bool ok = (i % 3 == 0) ? queue.push_wait(std::uint64_t{value}, std::nullopt)
                                 : queue.try_push(std::uint64_t{value}) == MpscQueue<std::uint64_t>::Pushed::Placed;
          if (ok) placed[p].push_back(value);
          // A refusal for a full queue alone does not stop the producer; once the queue is closed,
          // later pushes cannot succeed either.
          if (queue.closed() && !ok) break;
        }
        placed_total.fetch_add(placed[p].size());
      });
    }
    std::vector<std::vector<std::uint64_t>> seen(kProducers);
    std::uint64_t received = 0;
    std::thread consumer([&] {
      std::uint64_t value = 0;
      while (true) {
        // Alternates between waits without and with a deadline, to cover both wake-up paths.
        auto deadline = received % 2 == 0 ? MpscQueue<std::uint64_t>::Deadline(std::nullopt)
                                          : MpscQueue<std::uint64_t>::Deadline(soon());
        auto got = queue.pop(value, deadline);
        if (got == MpscQueue<std::uint64_t>::Got::Closed) return;
        if (got == MpscQueue<std::uint64_t>::Got::Empty) continue;
        seen[value >> 32].push_back(value);
        ++received;
        // Every producer places at least a third of its values (the waiting
        // pushes), so this close always lands while pushes go on.
        if (received == kProducers * kEach / 4) queue.close();
      }
    });
    go = true;
    for (auto& t : producers) t.join();
    queue.close();  // in case the consumer's own close never came (many pushes found the queue full)
    consumer.join();
    // Both threads' sides are joined by now, so the totals are final.
    EXPECT_EQ(received, placed_total.load());
    // Comparing whole vectors catches a lost, repeated or reordered value, which the totals alone
    // could miss.
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(seen[p], placed[p]) << "producer " << p;
  }
}

}  // namespace
}  // namespace zelm::audit
