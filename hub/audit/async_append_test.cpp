#include "hub/audit/async_append.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hub/audit/reads.h"
#include "hub/audit/startup.h"
#include "hub/audit/test_support.h"

namespace zelm::audit {
namespace {

namespace asio = boost::asio;

// A log over a new, empty store in `dir`; null when the store cannot open.
std::shared_ptr<AuditLog> empty_log(const testing::ScratchDir& dir) {
  auto store = AuditStore::open(dir.file("audit.redb"));
  if (!store) return nullptr;
  return AuditLog::start(std::move(*store), ChainState{}, {});
}

TEST(AsyncAppendTest, CoroutinesAwaitTheirSeq) {
  testing::ScratchDir dir;
  auto log = empty_log(dir);
  ASSERT_TRUE(log);
  asio::io_context io;
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 16; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          AppendResult r = co_await async_append(*log, testing::event("e"));
          if (r) seqs.push_back(*r);
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        AppendResult r = co_await append_admin_mutation(*log, "key:root", "admin.keys.create.attempt", "{}");
        EXPECT_TRUE(r);
        co_await append_auth_failure(*log, "admin.metrics", std::nullopt);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seqs.size(), 16u);
  EXPECT_EQ(highest_seq(*log), 18u);
  auto rows = read_range(*log, 1, 18, 100);
  ASSERT_EQ(rows->size(), 18u);
  EXPECT_NE(rows->at(17).find("\"message\":\"auth rejected at admin.metrics\""), std::string::npos);
}

// Coroutines on two io_contexts, each run by its own thread, await appends
// together: each resumes on its own context's thread with its own seq, and
// each run() returns once its coroutines are done.
TEST(AsyncAppendTest, EachCoroutineResumesOnItsOwnContext) {
  testing::ScratchDir dir;
  // Declared before the log, so they outlive it: the writer drops a
  // completion (and its executor) only after the coroutine has resumed.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  auto log = empty_log(dir);
  ASSERT_TRUE(log);
  constexpr int kContexts = 2, kEach = 40, kRounds = 3;
  std::vector<std::thread::id> threads(kContexts);
  std::atomic<int> wrong_thread{0}, failed{0};
  std::mutex mutex;
  std::set<std::uint64_t> seqs;
  for (int c = 0; c < kContexts; ++c) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < kEach; ++i) {
      asio::co_spawn(
          *contexts.back(),
          [&, c]() -> asio::awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
              AppendResult r = co_await async_append(*log, testing::event("e"));
              if (std::this_thread::get_id() != threads[c]) ++wrong_thread;
              if (!r) {
                ++failed;
                continue;
              }
              std::lock_guard lock(mutex);
              seqs.insert(*r);
            }
          },
          asio::detached);
    }
  }
  std::vector<std::thread> runners;
  std::atomic<int> started{0};
  for (int c = 0; c < kContexts; ++c) {
    runners.emplace_back([&, c] {
      threads[c] = std::this_thread::get_id();
      ++started;
      while (started.load() < kContexts) std::this_thread::yield();
      contexts[c]->run();
    });
  }
  for (auto& t : runners) t.join();
  EXPECT_EQ(wrong_thread.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(seqs.size(), std::size_t{kContexts * kEach * kRounds});
  EXPECT_EQ(*seqs.rbegin(), std::uint64_t{kContexts * kEach * kRounds});
}

// Holds the writer in its first commit until released.
class CommitHold {
 public:
  FaultHook hook() {
    return [this](std::string_view step) {
      if (step != "commit") return false;
      std::unique_lock lock(mutex_);
      if (commits_++ == 0) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      }
      return false;
    };
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
  int commits_ = 0;
};

// Coroutines of two contexts whose appends share one commit: each
// context's waiters are all resumed by one handler of that context, each
// exactly once, with its own seq.
TEST(AsyncAppendTest, OneHandlerResumesEveryWaiterOfItsContextInACommit) {
  testing::ScratchDir dir;
  asio::io_context first_io(1), second_io(1);  // outlive the log
  CommitHold hold;
  auto store = AuditStore::open(dir.file("audit.redb"));
  ASSERT_TRUE(store);
  AuditLogOptions options;
  options.fault = hold.hook();
  auto log = AuditLog::start(std::move(*store), ChainState{}, std::move(options));
  std::promise<AppendResult> held_result;
  log->append(testing::event("held"), [&](AppendResult r) { held_result.set_value(std::move(r)); });
  hold.wait_held();

  constexpr int kEach = 8;
  asio::io_context* contexts[] = {&first_io, &second_io};
  int resumed[2] = {0, 0};
  std::vector<std::uint64_t> seqs[2];
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kEach; ++i) {
      asio::co_spawn(
          *contexts[c],
          [&, c]() -> asio::awaitable<void> {
            AppendResult r = co_await async_append(*log, testing::event("w"));
            ++resumed[c];
            if (r) seqs[c].push_back(*r);
          },
          asio::detached);
    }
    // Runs each coroutine up to its append.
    contexts[c]->poll();
    contexts[c]->restart();
  }
  hold.release();
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(contexts[c]->run_one(), 1u);
    EXPECT_EQ(resumed[c], kEach);
    ASSERT_EQ(seqs[c].size(), std::size_t{kEach});
    EXPECT_TRUE(std::is_sorted(seqs[c].begin(), seqs[c].end()));
    // Nothing is left for the context: no second resumption.
    EXPECT_EQ(contexts[c]->poll(), 0u);
    EXPECT_EQ(resumed[c], kEach);
  }
  EXPECT_EQ(*held_result.get_future().get(), 1u);
  std::set<std::uint64_t> all(seqs[0].begin(), seqs[0].end());
  all.insert(seqs[1].begin(), seqs[1].end());
  EXPECT_EQ(all.size(), std::size_t{2 * kEach});
  EXPECT_EQ(*all.rbegin(), std::uint64_t{2 * kEach + 1});
}

// A coroutine on a strand of a context that two threads run resumes inside
// its strand.
TEST(AsyncAppendTest, StrandCoroutinesResumeInTheirStrand) {
  testing::ScratchDir dir;
  asio::io_context io;  // outlives the log, as above
  auto log = empty_log(dir);
  ASSERT_TRUE(log);
  auto strand = asio::make_strand(io);
  std::atomic<int> outside{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          AppendResult r = co_await async_append(*log, testing::event("s"));
          if (!r || !strand.running_in_this_thread()) ++outside;
          ++done;
        },
        asio::detached);
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(outside.load(), 0);
}

// Where each commit ran, in chain order: on the appending coroutine's
// thread (inline) or on the writer. Commits are serialised by the log, the
// lock only keeps the record sound.
class CommitPlaces {
 public:
  void record(bool inline_commit) {
    std::lock_guard lock(mutex_);
    places_.push_back(inline_commit);
  }
  int inline_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(places_.begin(), places_.end(), true));
  }
  int total() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(places_.size());
  }
  // Whether every commit after the first inline one was inline too: an
  // inline commit leaves the writer parked, so it can take no later event.
  // Which appends before that go to the writer depends on how soon the
  // writer parks after a commit, a matter of scheduling.
  bool inline_once_begun() const {
    std::lock_guard lock(mutex_);
    auto first = std::find(places_.begin(), places_.end(), true);
    return std::find(first, places_.end(), false) == places_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> places_;
};

// With inline commits, a coroutine awaiting appends one after another on a
// context of its own has them stored on its thread (the writer stays
// parked), resumes there, and is resumed from the context's run loop each
// time, not from inside the append: its stack does not grow.
TEST(AsyncAppendTest, InlineCommitsResumeOnTheCoroutinesThreadFromItsRunLoop) {
  testing::ScratchDir dir;
  asio::io_context io(1);  // outlives the log
  std::atomic<std::thread::id> io_thread{};
  CommitPlaces places;
  auto store = AuditStore::open(dir.file("audit.redb"));
  ASSERT_TRUE(store);
  AuditLogOptions options;
  options.inline_commit = true;
  // The test store sits on whatever disk TMPDIR is: its syncs may be slow.
  options.inline_sync_limit = std::chrono::nanoseconds::max();
  options.fault = [&](std::string_view step) {
    if (step == "commit") places.record(std::this_thread::get_id() == io_thread.load());
    return false;
  };
  auto log = AuditLog::start(std::move(*store), ChainState{}, std::move(options));
  constexpr int kRounds = 2000;
  int wrong_thread = 0, failed = 0;
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  std::uint64_t last = 0;
  bool ordered = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < kRounds; ++round) {
          AppendResult r = co_await async_append(*log, testing::event("e"));
          if (std::this_thread::get_id() != io_thread.load()) ++wrong_thread;
          if (!r) {
            ++failed;
            continue;
          }
          if (*r <= last) ordered = false;
          last = *r;
          if (round >= 10) {
            auto at = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
            low = std::min(low, at);
            high = std::max(high, at);
          }
        }
      },
      asio::detached);
  std::thread runner([&] {
    io_thread = std::this_thread::get_id();
    io.run();
  });
  runner.join();
  EXPECT_EQ(wrong_thread, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, std::uint64_t{kRounds});
  EXPECT_EQ(places.total(), kRounds);
  // Appends reach the writer only until it first parks between two of them.
  EXPECT_TRUE(places.inline_once_begun());
  EXPECT_GE(places.inline_count(), kRounds / 2);
  // Resumed at one depth each time, give or take a frame or two.
  EXPECT_LT(high - low, std::uintptr_t{16} << 10);
}

// Awaits `rounds` appends one after another from a coroutine on a context
// of its own; answers how many failed, the log's next seq and how many
// commits ran on the coroutine's thread. `slow_syncs` makes every sync take
// twice the limit.
struct InlineRun {
  int failed = 0;
  std::uint64_t next_seq = 0;
  int commits_on_io = 0;
};
InlineRun run_on_own_context(AuditLogOptions options, int rounds, bool slow_syncs) {
  testing::ScratchDir dir;
  asio::io_context io(1);  // outlives the log
  std::atomic<std::thread::id> io_thread{};
  CommitPlaces places;
  auto store = AuditStore::open(dir.file("audit.redb"));
  if (!store) return InlineRun{.failed = rounds};
  options.inline_commit = true;
  options.fault = [&](std::string_view step) {
    if (step == "commit") places.record(std::this_thread::get_id() == io_thread.load());
    if (step == "sync" && slow_syncs) std::this_thread::sleep_for(kInlineSyncLimit * 2);
    return false;
  };
  auto log = AuditLog::start(std::move(*store), ChainState{}, std::move(options));
  InlineRun run;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < rounds; ++round) {
          if (!co_await async_append(*log, testing::event("e"))) ++run.failed;
        }
      },
      asio::detached);
  std::thread runner([&] {
    io_thread = std::this_thread::get_id();
    io.run();
  });
  runner.join();
  run.next_seq = log->next_seq();
  run.commits_on_io = places.inline_count();
  return run;
}

// A store whose syncs are slow (a disk) keeps commits on the writer: only
// an append before the first sync was timed may be stored inline.
TEST(AsyncAppendTest, SlowSyncsKeepCommitsOnTheWriter) {
  constexpr int kRounds = 20;
  InlineRun run = run_on_own_context(AuditLogOptions{}, kRounds, true);
  EXPECT_EQ(run.failed, 0);
  EXPECT_EQ(run.next_seq, std::uint64_t{kRounds + 1});
  EXPECT_LE(run.commits_on_io, 1);
}

// Coroutines on two contexts with inline commits on, and plain appends
// from a third thread: every coroutine resumes on its own thread and the
// chain is dense.
TEST(AsyncAppendTest, InlineAndQueuedAppendsFromSeveralThreadsKeepTheChainDense) {
  testing::ScratchDir dir;
  std::vector<std::unique_ptr<asio::io_context>> contexts;  // outlive the log
  auto store = AuditStore::open(dir.file("audit.redb"));
  ASSERT_TRUE(store);
  AuditLogOptions options;
  options.inline_commit = true;
  // The test store sits on whatever disk TMPDIR is: its syncs may be slow.
  options.inline_sync_limit = std::chrono::nanoseconds::max();
  auto log = AuditLog::start(std::move(*store), ChainState{}, std::move(options));
  constexpr int kContexts = 2, kEach = 10, kRounds = 20, kPlain = 200;
  std::vector<std::thread::id> threads(kContexts);
  std::atomic<int> wrong_thread{0}, failed{0};
  std::mutex mutex;
  std::set<std::uint64_t> seqs;
  for (int c = 0; c < kContexts; ++c) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < kEach; ++i) {
      asio::co_spawn(
          *contexts.back(),
          [&, c]() -> asio::awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
              AppendResult r = co_await async_append(*log, testing::event("e"));
              if (std::this_thread::get_id() != threads[c]) ++wrong_thread;
              if (!r) {
                ++failed;
                continue;
              }
              std::lock_guard lock(mutex);
              if (!seqs.insert(*r).second) ++failed;
            }
          },
          asio::detached);
    }
  }
  std::atomic<int> started{0};
  std::vector<std::thread> runners;
  for (int c = 0; c < kContexts; ++c) {
    runners.emplace_back([&, c] {
      threads[c] = std::this_thread::get_id();
      ++started;
      while (started.load() < kContexts + 1) std::this_thread::yield();
      contexts[c]->run();
    });
  }
  runners.emplace_back([&] {
    ++started;
    while (started.load() < kContexts + 1) std::this_thread::yield();
    for (int i = 0; i < kPlain; ++i) {
      std::promise<AppendResult> p;
      log->append(testing::event("plain"), [&](AppendResult r) { p.set_value(std::move(r)); });
      AppendResult r = p.get_future().get();
      if (!r) {
        ++failed;
        continue;
      }
      std::lock_guard lock(mutex);
      if (!seqs.insert(*r).second) ++failed;
    }
  });
  for (auto& t : runners) t.join();
  EXPECT_EQ(wrong_thread.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  constexpr std::size_t kTotal = kContexts * kEach * kRounds + kPlain;
  ASSERT_EQ(seqs.size(), kTotal);
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), std::uint64_t{kTotal});
  log->shutdown();
  auto verified = verify_chain(*log->store());
  ASSERT_TRUE(verified) << verified.error().one_line();
  EXPECT_EQ(verified->events, kTotal);
}

}  // namespace
}  // namespace zelm::audit
