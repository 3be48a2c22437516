/*
 * Keeps one read of a WebSocket running ahead of its consumer, so that the end of the connection
 * can be noticed while nobody is asking for a message. A spawned coroutine stores the result in
 * shared state and cancels a timer to wake the waiters, which then look at the state again. At
 * most one untaken result is held, and the next read starts once it has been taken. The flags have
 * no lock, so all calls belong on the socket's executor.
 */
#include "net/server/ws_read_ahead.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelm::net {

namespace asio = boost::asio;

// Owned jointly by the WsReadAhead and the running read, so the read can finish after the object
// is gone. The socket is only referenced and must outlive that read; waiting for stop() ensures
// this.
struct WsReadAhead::Shared {
  Shared(WebSocket& s, asio::any_io_executor e) : socket(s), executor(std::move(e)), wake(executor) {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
  WebSocket& socket;
  asio::any_io_executor executor;
  // What the last read delivered and nobody has taken yet; an end stays.
  std::optional<std::expected<WsMessage, WsReadEnd>> item;
  // True from start() until the result is stored; it keeps two reads from overlapping, which
  // WebSocket does not permit.
  bool reading = false;
  // Never expires; cancelled to wake every waiter.
  asio::steady_timer wake;
};

namespace {

constexpr std::string_view kReadFailed = "the read failed";

// Waits for the next wake-up; a caller that was cancelled meanwhile gets
// the cancellation as an exception.
asio::awaitable<void> woken(asio::steady_timer& wake) {
  (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  // The wait ends with an error both on an ordinary wake-up and when the caller is cancelled, so
  // the coroutine's own cancellation state has to tell them apart.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

WsReadAhead::WsReadAhead(WebSocket& socket, asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>(socket, std::move(executor))) {}

WsReadAhead::~WsReadAhead() = default;

void WsReadAhead::start() {
  // A stored message blocks further reading until it is taken, and a stored end blocks it for
  // good.
  if (shared_->reading || shared_->item) return;
  shared_->reading = true;
  asio::co_spawn(
      shared_->executor,
      [s = shared_]() -> asio::awaitable<void> {
        try {
          s->item = co_await s->socket.read();
        } catch (...) {
          // An exception becomes an ordinary end, so waiters always find a result instead of
          // sleeping for ever.
          s->item = std::unexpected(WsReadEnd{.end = WsEnd::Failed, .text = std::string(kReadFailed)});
        }
        // Both the result and the flag are set before the wake-up, because the waiters test them
        // as soon as they resume.
        s->reading = false;
        s->wake.cancel();
      },
      asio::detached);
}

asio::awaitable<std::expected<WsMessage, WsReadEnd>> WsReadAhead::next() {
  start();
  while (!shared_->item) co_await woken(shared_->wake);
  // The end is copied and left in place, so later calls to next() and ended() report the same one.
  if (!*shared_->item) co_return std::unexpected(shared_->item->error());
  std::expected<WsMessage, WsReadEnd> got = std::move(*shared_->item);
  // Emptied before start(), which would otherwise see a stored item and do nothing.
  shared_->item.reset();
  start();
  co_return got;
}

// Starts no read itself, and cannot see an end that lies behind an untaken message; next() has to
// take that message first.
asio::awaitable<WsReadEnd> WsReadAhead::ended() {
  for (;;) {
    if (shared_->item && !*shared_->item) co_return shared_->item->error();
    co_await woken(shared_->wake);
  }
}

// The abort makes a pending read finish with an error. After the wait no coroutine uses the socket
// any more, so its owner may destroy it.
asio::awaitable<void> WsReadAhead::stop() {
  shared_->socket.abort();
  while (shared_->reading) (void)co_await shared_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelm::net
