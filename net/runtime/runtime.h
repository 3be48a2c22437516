// net/runtime/runtime.h: the process's asynchronous runtime.
//
// One io_context per worker, each run by its own single thread (one worker
// per CPU the process may use), carries all network and timer work as C++20
// coroutines; one BlockingPool carries the blocking work (see
// run_blocking.h). The process entry builds exactly one Runtime and blocks
// its main thread on the root task with block_on().
//
// io() is the first worker's io_context: timers, tasks, signal handling and
// every piece of work that does not choose otherwise run there.
// connection_executors() answers every worker's executor, so a listener can
// spread its connections over all CPUs; a connection placed on one of them
// stays on that one thread and needs no strand.
//
// priority_executor() is one more io_context with a thread of its own,
// outside connection_executors(): the listeners accept there, and the few
// answers that must come at once while the workers are loaded (the health
// check, the admin listener) are served there, so they never wait behind a
// busy worker's queue. Nothing heavy may run on it.
//
// Because each io_context has exactly one thread, a handler that blocks
// stalls every other handler of its io_context: blocking work goes to the
// pool, always.
//
// Lifetime: stop() (or the destructor) stops every io_context, joins their
// threads, then gives the blocking pool a bounded time to finish running
// jobs. Coroutines still suspended at that point are destroyed with the
// io_contexts (all are shut down before any is freed, so objects of one that
// refer to another are safe); detached tasks therefore end with the runtime.
//
// Threads: io(), connection_executors() and blocking() may be used from any
// thread; block_on() and stop() from any thread but an io thread of this
// runtime (there they would deadlock).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per CPU available to the process
  std::size_t max_blocking_threads = kMaxBlockingThreads;
  // How long stop() waits for running blocking jobs before abandoning them.
  std::chrono::milliseconds blocking_drain{2000};
};

// The number of CPUs this process may run on (at least 1).
[[nodiscard]] std::size_t available_cpus();

class Runtime {
 public:
  // Starts the io threads. Errors: the system refused the event queue or a
  // thread, with its text ("Failed building the Runtime" is the caller's).
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> start(RuntimeOptions options = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's io_context (single-threaded).
  [[nodiscard]] boost::asio::io_context& io() { return *contexts_.front(); }
  [[nodiscard]] BlockingPool& blocking() { return *blocking_; }
  [[nodiscard]] std::size_t worker_count() const { return options_.worker_threads; }
  // One executor per worker, each run by one thread (io()'s first): a
  // listener takes them in turn for its accepted connections.
  [[nodiscard]] std::vector<boost::asio::any_io_executor> connection_executors();
  // The priority io_context's executor (see the file comment).
  [[nodiscard]] boost::asio::any_io_executor priority_executor() { return contexts_.back()->get_executor(); }

  // Runs `task` on the io_context and blocks the calling thread until it
  // completes; answers its value. An exception escaping the task is
  // rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    std::future<T> future = promise.get_future();
    boost::asio::co_spawn(io(), std::move(task), [&promise](std::exception_ptr error, auto... value) {
      if (error) {
        promise.set_exception(error);
      } else {
        promise.set_value(std::move(value)...);
      }
    });
    return future.get();
  }

  // Stops the io threads and the blocking pool. Idempotent.
  void stop();

  // An io_context whose handlers can be destroyed before it is freed.
  class Context : public boost::asio::io_context {
   public:
    explicit Context(int concurrency_hint) : boost::asio::io_context(concurrency_hint) {}
    void destroy_handlers() { shutdown(); }
  };

 private:
  explicit Runtime(RuntimeOptions options);
  void release_contexts();

  RuntimeOptions options_;
  // The workers' contexts, then the priority context; never empty once started.
  std::vector<std::unique_ptr<Context>> contexts_;
  std::unique_ptr<BlockingPool> blocking_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
  bool contexts_abandoned_ = false;  // blocking jobs outlived the drain
};

}  // namespace zelm::runtime
