// net/server/ws_read_ahead.h: one read of a WebSocket kept pending while
// its owner works on the message before.
//
// A session that reads the next message only after answering the last
// would leave the connection unread during a long call: pings unanswered,
// a Close or a lost peer unnoticed until the call ends. WsReadAhead starts
// the next read as soon as a message is taken, so control frames are
// handled throughout, and ended() tells the owner when the peer is gone so
// it can drop the call. At most one message waits: once a read has
// delivered one, no further read starts until next() takes it (the peer is
// then held back by TCP flow control).
//
// Ownership: borrows the WebSocket, which must outlive the read-ahead's
// last read: the owner calls stop() (or sees an end from next()) before it
// drops either.
//
// Threads: everything on the executor of the WebSocket; the read runs as a
// coroutine of its own there.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/server/websocket.h"

namespace zelm::net {

class WsReadAhead {
 public:
  WsReadAhead(WebSocket& socket, boost::asio::any_io_executor executor);
  WsReadAhead(const WsReadAhead&) = delete;
  WsReadAhead& operator=(const WsReadAhead&) = delete;
  ~WsReadAhead();

  // The next message (the one that waits, or the one the pending read
  // delivers), starting the read after it; or the end, which every later
  // call repeats.
  [[nodiscard]] boost::asio::awaitable<std::expected<WsMessage, WsReadEnd>> next();

  // Completes with the end once the connection has ended (Close, loss, a
  // broken limit) while no message waits; never while one does. Meant to
  // be raced against the work on the last message; cancellable.
  [[nodiscard]] boost::asio::awaitable<WsReadEnd> ended();

  // Aborts the connection and waits until the pending read has finished.
  [[nodiscard]] boost::asio::awaitable<void> stop();

  struct Shared;

 private:
  void start();

  std::shared_ptr<Shared> shared_;
};

}  // namespace zelm::net
