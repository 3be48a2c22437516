// net/runtime/run_blocking.h: the one way a coroutine runs blocking work.
//
//   Result<Config> config = co_await runtime::run_blocking(pool, [path] {
//     return read_config_file(path);
//   });
//
// run_blocking() suspends the calling coroutine, runs `fn` on the blocking
// pool, and resumes the coroutine on its own executor with fn's result. The
// io thread is free meanwhile. `fn` is moved to the pool thread: it must own
// what it uses (capture by value) or use objects that outlive the call.
// An exception thrown by `fn` is rethrown in the coroutine.
//
// Pass a named callable (`auto job = [...] {...}; co_await run_blocking(pool,
// std::move(job));`) when it captures anything with a destructor: g++ 12
// destroys some temporaries of a co_await expression twice.
//
// While the job runs, and until the coroutine has resumed, the coroutine's
// executor counts outstanding work, so its io_context does not run out of
// work; the pool thread lets go of the context as soon as it has posted. If
// the pool has shut down, the job never runs and the coroutine is destroyed
// with its io_context.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/runtime/blocking_pool.h"

namespace zelm::runtime {

namespace internal {

struct Unit {};

template <class R>
using Boxed = std::optional<std::conditional_t<std::is_void_v<R>, Unit, R>>;

template <class F>
auto call_boxed(F& fn) -> Boxed<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    fn();
    return Unit{};
  } else {
    return fn();
  }
}

}  // namespace internal

template <class F>
  requires std::is_move_constructible_v<F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Box = internal::Boxed<R>;
  auto initiate = [&pool](auto handler, F job) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    pool.submit([handler = std::move(handler), work = std::move(work), job = std::move(job)]() mutable {
      std::exception_ptr error;
      Box box;
      try {
        box = internal::call_boxed(job);
      } catch (...) {
        error = std::current_exception();
      }
      // The hold on the io context travels with the result and is let go on
      // the io thread, after the coroutine has resumed: once post() returns,
      // this thread no longer touches the context, which may then be gone.
      auto executor = work.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), work = std::move(work), error,
                                   box = std::move(box)]() mutable {
        auto hold = std::move(work);
        std::move(handler)(error, std::move(box));
      });
    });
  };
  Box result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(std::exception_ptr, Box)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace zelm::runtime
