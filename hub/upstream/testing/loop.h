// hub/upstream/testing/loop.h: an io_context with two threads for the
// pipeline's coroutine tests; run() blocks the test until a coroutine ends.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zelm::pipeline::testing {

class Loop {
 public:
  Loop() : guard_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Lets work still queued finish (a dropped transfer's clean-up, say) for
  // up to 5 s before stopping, so nothing is left half released.
  ~Loop() {
    guard_.reset();
    for (int i = 0; i < 1000 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future).get();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace zelm::pipeline::testing
