/*
 * Checks the channel and its keepalive wrapper from outside: coroutines on the loop send or
 * receive, while the test body reads the other end through loop.run() and compares the results as
 * text. Producers that own their sender by value end the stream simply by returning, because the
 * sender's destructor closes the channel; tests that keep the sender outside choose the moment of
 * closing. Keepalive intervals are 5 ms where silence is wanted and an hour where it must not
 * interfere.
 */
#include "hub/stream/chunk_stream.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "hub/upstream/testing/loop.h"
#include "net/runtime/task.h"

namespace zelm::pipeline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::Loop;

// Flattens the outcomes into one string, so a single EXPECT_EQ can tell the end, an error and
// bytes apart. The three stars go through the optional, the expected and the shared pointer.
std::string text_of(const std::optional<StreamItem>& item) {
  if (!item) return "<end>";
  if (!item->has_value()) return "<error " + item->error() + ">";
  return std::string(***item);
}

TEST(ChunkChannel, ItemsArriveInOrderThenTheEnd) {
  Loop loop;
  // With room for 2, the 51 items cannot all be queued ahead, so sends have to wait for reads
  // along the way.
  auto [tx, rx] = make_chunk_channel(2);
  // The sender is a parameter and not a capture: a coroutine keeps its parameters in its frame,
  // while captures would die with the lambda object.
  auto producer = [](ChunkSender tx) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      bool sent = co_await tx.send(make_chunk(std::to_string(i)));
      if (!sent) co_return;
    }
    (void)co_await tx.send(std::unexpected(std::string("upstream closed")));
  };
  asio::co_spawn(loop.io(), producer(std::move(tx)), asio::detached);
  auto got = loop.run([](ChunkReceiver& rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await rx.next()) out.push_back(text_of(item));
    co_return out;
  }(*rx));
  // 50 numbers plus the error item; the end itself stops the loop and adds no entry.
  ASSERT_EQ(got.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(got[50], "<error upstream closed>");
}

TEST(ChunkChannel, FullChannelMakesTheProducerWait) {
  Loop loop;
  auto [tx, rx] = make_chunk_channel(3);
  std::atomic<int> sent{0};
  std::promise<void> stuck;
  auto producer = [](ChunkSender tx, std::atomic<int>& sent, std::promise<void>& stuck) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      // By i == 3 three sends have returned and been counted, so `sent` is 3 once the promise is
      // set.
      if (i == 3) stuck.set_value();  // the next send has no room
      if (!co_await tx.send(make_chunk("x"))) co_return;
      ++sent;
    }
  };
  asio::co_spawn(loop.io(), producer(std::move(tx), sent, stuck), asio::detached);
  stuck.get_future().wait();
  // Nobody reads: the producer cannot get past the capacity.
  for (int i = 0; i < 20; ++i) std::this_thread::yield();
  EXPECT_EQ(sent.load(), 3);
  auto first = loop.run(rx->next());
  EXPECT_EQ(text_of(first), "x");
  auto count = loop.run([](ChunkReceiver& rx) -> asio::awaitable<int> {
    int n = 0;
    while (co_await rx.next()) ++n;
    co_return n;
  }(*rx));
  EXPECT_EQ(count, 9);
  // The reader saw the end only after the producer returned and its sender closed the channel, so
  // all ten increments are done.
  EXPECT_EQ(sent.load(), 10);
}

TEST(ChunkChannel, DroppedReceiverStopsTheProducer) {
  Loop loop;
  auto [tx, rx] = make_chunk_channel(1);
  std::promise<int> done;
  auto producer = [](ChunkSender tx, std::promise<int>& done) -> asio::awaitable<void> {
    int n = 0;
    while (co_await tx.send(make_chunk("x"))) ++n;
    EXPECT_TRUE(tx.receiver_gone());
    done.set_value(n);
  };
  asio::co_spawn(loop.io(), producer(std::move(tx), done), asio::detached);
  EXPECT_EQ(text_of(loop.run(rx->next())), "x");
  rx.reset();  // the client went away while the producer waits on a full channel
  int n = done.get_future().get();
  // One item was read and the queue holds at most one more, so n is 1 or 2, within these bounds.
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 3);
}

TEST(ChunkChannel, ClosedSenderEndsAfterQueuedItems) {
  Loop loop;
  auto [tx, rx] = make_chunk_channel(4);
  auto fill = [](ChunkSender& tx) -> asio::awaitable<void> {
    (void)co_await tx.send(make_chunk("a"));
    (void)co_await tx.send(make_chunk("b"));
  };
  // `fill` borrows the sender, so the channel stays open after it returns; four slots take both
  // items without a wait.
  loop.run(fill(tx));
  { ChunkSender gone = std::move(tx); }
  EXPECT_EQ(text_of(loop.run(rx->next())), "a");
  EXPECT_EQ(text_of(loop.run(rx->next())), "b");
  EXPECT_EQ(text_of(loop.run(rx->next())), "<end>");
  // Asking past the end gives the end again: `closed` stays set and the queue stays empty.
  EXPECT_EQ(text_of(loop.run(rx->next())), "<end>");
}

// ready() says next() would answer at once: an item is queued or the
// sender is done; a quiet keepalive stream is not ready until its
// interval passes (next() would wait).
TEST(ChunkChannel, ReadyOnlyWhenAnItemOrTheEndIsThere) {
  Loop loop;
  auto [tx, rx] = make_chunk_channel(4);
  EXPECT_FALSE(rx->ready());
  auto send = [](ChunkSender& tx, std::string s) -> asio::awaitable<bool> { co_return co_await tx.send(make_chunk(s)); };
  EXPECT_TRUE(loop.run(send(tx, "a")));
  EXPECT_TRUE(rx->ready());
  EXPECT_EQ(text_of(loop.run(rx->next())), "a");
  EXPECT_FALSE(rx->ready());
  // Nothing is queued now, so only the close can turn ready() true.
  tx.close();
  EXPECT_TRUE(rx->ready());
  EXPECT_EQ(text_of(loop.run(rx->next())), "<end>");

  auto [tx2, rx2] = make_chunk_channel(4);
  auto stream = keepalive_stream(std::move(rx2), 1h);
  EXPECT_TRUE(stream->ready()) << "the first comment is there at once";
  EXPECT_EQ(text_of(loop.run(stream->next())), ": keepalive\n\n");
  EXPECT_FALSE(stream->ready());
  EXPECT_TRUE(loop.run(send(tx2, "b")));
  EXPECT_TRUE(stream->ready());
  EXPECT_EQ(text_of(loop.run(stream->next())), "b");
}

TEST(ChunkChannel, AbortedWaitEndsTheConsumer) {
  Loop loop;
  auto [tx, rx] = make_chunk_channel(1);
  std::promise<std::string> out;
  auto consumer = [](ChunkReceiver& rx, std::promise<std::string>& out) -> asio::awaitable<void> {
    auto item = co_await rx.next();
    out.set_value(text_of(item));
  };
  auto task = runtime::Task::spawn(loop.io().get_executor(), consumer(*rx, out));
  // Nothing is sent and `tx` stays open, so the abort alone can end the wait; park() then answers
  // false and next() yields nullopt.
  task.abort();
  EXPECT_EQ(out.get_future().get(), "<end>");
  EXPECT_TRUE(loop.run(task.join(5s)));
}

TEST(KeepaliveStream, CommentFirstThenItemsThenCommentWhenQuiet) {
  Loop loop;
  auto [tx, rx] = make_chunk_channel(16);
  auto stream = keepalive_stream(std::move(rx), 5ms);
  // The comment comes at once, before any data exists.
  EXPECT_EQ(text_of(loop.run(stream->next())), ": keepalive\n\n");
  EXPECT_EQ(kKeepaliveComment.size(), 13u);
  // Nothing is sent: after a quiet interval the comment comes again.
  EXPECT_EQ(text_of(loop.run(stream->next())), ": keepalive\n\n");
  auto send = [](ChunkSender& tx, std::string s) -> asio::awaitable<bool> { co_return co_await tx.send(make_chunk(s)); };
  // Queued before the next call, so next_for() finds it before it looks at the deadline, however
  // short the interval.
  EXPECT_TRUE(loop.run(send(tx, "data: 1\n\n")));
  EXPECT_EQ(text_of(loop.run(stream->next())), "data: 1\n\n");
  tx.close();
  EXPECT_EQ(text_of(loop.run(stream->next())), "<end>");
}

TEST(KeepaliveStream, WithoutTheFirstFlagDataComesFirst) {
  Loop loop;
  auto [tx, rx] = make_chunk_channel(16);
  auto send = [](ChunkSender& tx, std::string s) -> asio::awaitable<bool> { co_return co_await tx.send(make_chunk(s)); };
  EXPECT_TRUE(loop.run(send(tx, "a")));
  // With an hour-long interval, an early comment could come only from the first-comment flag,
  // which is off.
  auto stream = keepalive_stream(std::move(rx), 1h, false);
  EXPECT_EQ(text_of(loop.run(stream->next())), "a");
}

}  // namespace
}  // namespace zelm::pipeline
