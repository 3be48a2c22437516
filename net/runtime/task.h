// net/runtime/task.h: a background coroutine with a handle to stop it.
//
// Task::spawn() starts a coroutine on an executor and answers a handle: on
// the executor itself when it is a context's own and that context has one
// thread (see own_thread.h), else on a strand of its own. Dropping the
// handle does not stop the task (it is then detached). abort() asks the task to stop: its current wait is cancelled
// and it ends at that suspension point (or its next one). join() waits,
// with a bound, until the coroutine has ended.
//
// A task's failure (an exception escaping the coroutine) ends only that
// task; `on_error` receives the text, so the owner can log it.
//
// Threads: every member may be called from any thread. Copies of a handle
// refer to the same task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelm::runtime {

class Task {
 public:
  using ErrorHandler = std::function<void(const std::string& what)>;

  Task() = default;  // an empty handle: abort() and join() do nothing

  [[nodiscard]] static Task spawn(const boost::asio::any_io_executor& executor,
                                  boost::asio::awaitable<void> body, ErrorHandler on_error = {});

  // Requests terminal cancellation. Idempotent; harmless after the end.
  void abort() const;

  // Completes when the task has ended (true) or `bound` has passed (false).
  [[nodiscard]] boost::asio::awaitable<bool> join(std::chrono::steady_clock::duration bound) const;

  [[nodiscard]] bool finished() const;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelm::runtime
