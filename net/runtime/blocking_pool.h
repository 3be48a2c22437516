// net/runtime/blocking_pool.h: the bounded pool for blocking work.
//
// Work that blocks a thread (password hashing, store commits, database
// calls, file reads, child-process waits) never runs on an io thread; it is
// handed to this pool. The pool starts threads on demand, up to a fixed
// bound (512 for the hub), and lets a thread end after it has been idle for
// the keep-alive time. Jobs beyond the bound wait in an unbounded FIFO queue.
//
// Coroutines do not call submit() directly: they use run_blocking()
// (net/runtime/run_blocking.h), which suspends them until the job is done.
//
// Threads: submit() and shutdown() may be called from any thread. Workers
// share the pool's state, so a job that outlives shutdown() never touches
// freed memory. Workers that end are joined (at the next submit() or at
// shutdown()), so when shutdown() answers true every worker has fully exited,
// its thread-local state destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zelm::runtime {

inline constexpr std::size_t kMaxBlockingThreads = 512;
inline constexpr std::chrono::seconds kBlockingKeepAlive{10};

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t max_threads = kMaxBlockingThreads,
                        std::chrono::milliseconds keep_alive = kBlockingKeepAlive);
  // Shuts down without waiting for running jobs.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; starts a thread when every thread is busy and the bound
  // allows. After shutdown() the job is destroyed without running. Aborts
  // the process when no thread exists and none can be started.
  void submit(Job job);

  // Refuses further jobs, destroys the queued ones, and waits up to
  // `timeout` for running jobs to end. Answers true when every thread ended
  // and was joined; threads still running after `timeout` are detached.
  bool shutdown(std::chrono::milliseconds timeout);

  // Threads alive right now (running or idle); for tests and diagnostics.
  [[nodiscard]] std::size_t thread_count() const;

  struct Shared;  // state shared with the detached worker threads

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelm::runtime
