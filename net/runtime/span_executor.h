// net/runtime/span_executor.h: an executor that carries a log span.
//
// with_log_span() wraps an executor so that every handler it runs (the
// first run of a coroutine spawned on it, and every resumption after an
// asynchronous wait) runs with `span` as the thread's current log span
// (base/log/log.h). A coroutine spawned on the wrapped executor therefore
// logs inside the span on whichever thread resumes it, and so does every
// timer, socket and task created from its `this_coro::executor`.
//
// The span is shared: work that outlives the spawning scope (a background
// recording task, a streamed relay) keeps it alive. The thread's previous
// span is restored after each handler, so nothing else on that thread ever
// logs inside it.
//
// in_log_span() runs one awaitable inside a span and resumes its caller in
// the caller's own span (Asio resumes a waiting caller inline, inside the
// handler that finished the work; without the second wrapper the caller
// would go on logging in the callee's span until its next wait).
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"

namespace zelm::runtime {

[[nodiscard]] boost::asio::any_io_executor with_log_span(const boost::asio::any_io_executor& inner,
                                                         std::shared_ptr<const log::Span> span);

// REQUIRES: T is default-constructible (Asio's co_spawn needs it).
template <typename T>
boost::asio::awaitable<T> in_log_span(std::shared_ptr<const log::Span> span, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  asio::any_io_executor outer = co_await asio::this_coro::executor;
  // The caller's span is alive while the caller waits here; borrowed.
  std::shared_ptr<const log::Span> callers(std::shared_ptr<const log::Span>(), log::current_span());
  co_return co_await asio::co_spawn(with_log_span(outer, std::move(span)), std::move(work),
                                    asio::bind_executor(with_log_span(outer, std::move(callers)),
                                                        asio::use_awaitable));
}

}  // namespace zelm::runtime
