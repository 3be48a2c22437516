/*
 * Both tests follow one signal number from its arrival to the waiting coroutines, sent once by
 * trigger() and once by a real raise(). They then send a second signal and check that the first
 * number still stands.
 */
#include "net/runtime/shutdown_signal.h"

#include <csignal>

#include <gtest/gtest.h>

#include "net/runtime/task.h"
#include "net/runtime/test_support.h"

namespace zelm::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ShutdownSignal, TriggerCompletesEveryWaiterWithTheFirstSignal) {
  auto runtime = testing::start_runtime(2);
  auto signal = ShutdownSignal::install(runtime->io());
  ASSERT_TRUE(signal.has_value());
  auto seen = std::make_shared<std::array<std::atomic<int>, 2>>();
  std::vector<Task> waiters;
  for (auto& slot : *seen) {
    // The shared_ptr and the slot are parameters, so they live in the coroutine's frame; captures
    // would end with the temporary lambda.
    waiters.push_back(Task::spawn(runtime->io().get_executor(),
                                  [](std::shared_ptr<ShutdownSignal> s, std::atomic<int>& out) -> asio::awaitable<void> {
                                    out = co_await s->wait();
                                  }(*signal, slot)));
  }
  (*signal)->trigger(SIGTERM);
  (*signal)->trigger(SIGINT);  // a second signal changes nothing
  for (auto& waiter : waiters) EXPECT_TRUE(runtime->block_on(waiter.join(30s)));
  for (auto& number : *seen) EXPECT_EQ(number.load(), SIGTERM);
  EXPECT_EQ((*signal)->received(), SIGTERM);
  // A wait that starts after the signal completes at once.
  EXPECT_EQ(runtime->block_on((*signal)->wait()), SIGTERM);
}

TEST(ShutdownSignal, RealSignalIsCaughtNotFatal) {
  auto runtime = testing::start_runtime(2);
  auto signal = ShutdownSignal::install(runtime->io());
  ASSERT_TRUE(signal.has_value());
  // raise() only queues the signal for the io thread, so received() may still be empty on return;
  // the wait below must finish before it is read.
  ASSERT_EQ(::raise(SIGINT), 0);  // would end the test binary if not caught
  EXPECT_EQ(runtime->block_on((*signal)->wait()), SIGINT);
  ASSERT_EQ(::raise(SIGINT), 0);  // swallowed too
  EXPECT_EQ((*signal)->received(), SIGINT);
}

}  // namespace
}  // namespace zelm::runtime
