// net/server/beast_websocket.h: internal to net/. The WebSocket interface
// (websocket.h) over a Beast websocket stream, for both roles.
//
// NextLayer is what the Beast stream reads and writes: a reference to the
// listener's socket or TLS stream (server role: the connection keeps
// owning it), or an owned stream (client role). The limits are applied at
// construction; the opening handshake is accept() or handshake().
//
// Threads: as WebSocket says; everything runs on the stream's executor.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "net/server/body_budget.h"
#include "net/server/budget_wait.h"
#include "net/server/websocket.h"

namespace zelm::net::internal {

template <class NextLayer>
class BeastWebSocket final : public WebSocket {
 public:
  using Stream = boost::beast::websocket::stream<NextLayer>;

  template <class... Args>
  explicit BeastWebSocket(WsLimits limits, Args&&... args)
      : ws_(std::forward<Args>(args)...), limits_(limits), timer_(ws_.get_executor()),
        watch_(std::make_shared<Watch>(Watch{this, 0})) {
    namespace websocket = boost::beast::websocket;
    ws_.read_message_max(limits_.max_message_bytes);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kWsWriteBufferBytes);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = limits_.handshake_timeout;
    t.idle_timeout = limits_.idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
  }
  ~BeastWebSocket() override { watch_->self = nullptr; }
  BeastWebSocket(const BeastWebSocket&) = delete;
  BeastWebSocket& operator=(const BeastWebSocket&) = delete;

  Stream& stream() { return ws_; }

  // Counts each message against `budget` while it is read (server role:
  // the listener's process-wide body budget). While the budget has no room
  // the socket is not read; a wait longer than the idle timeout ends the
  // connection. REQUIRES: `budget` outlives this socket.
  void count_messages_against(BodyBudget* budget) { budget_ = budget; }

  // Server role: answers the upgrade request `request` (already checked by
  // websocket_upgrade_refusal) with 101. The answer selects no
  // subprotocol and no extension, and its Server header names the hub, not
  // the library (which would add its own version otherwise). False: the
  // handshake failed.
  template <class Body, class Fields>
  boost::asio::awaitable<bool> accept(const boost::beast::http::request<Body, Fields>& request) {
    namespace websocket = boost::beast::websocket;
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& answer) { answer.set(boost::beast::http::field::server, kServerName); }));
    auto [ec] = co_await ws_.async_accept(request, kTuple);
    co_return !ec;
  }

  boost::asio::awaitable<std::expected<WsMessage, WsReadEnd>> read() override {
    namespace websocket = boost::beast::websocket;
    if (ended_) co_return std::unexpected(*ended_);
    buffer_.clear();
    BodyReservation held(budget_);
    if (budget_ == nullptr) {
      auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
      if (ec) co_return std::unexpected(end_with(ec));
    } else {
      // Piece by piece, each counted before it is read.
      do {
        std::uint64_t want = std::min<std::uint64_t>(limits_.max_message_bytes, buffer_.size() + kReadPiece);
        if (want > held.bytes() &&
            !co_await grow_when_room(budget_, held, want - held.bytes(), budget_wake_,
                                     std::chrono::steady_clock::now() + limits_.idle_timeout, aborted_)) {
          ended_ = WsReadEnd{WsEnd::Failed, std::string(kNoBudgetRoom)};
          buffer_ = {};
          co_return std::unexpected(*ended_);
        }
        auto [ec, n] = co_await ws_.async_read_some(buffer_, kReadPiece, kTuple);
        if (ec) co_return std::unexpected(end_with(ec));
      } while (!ws_.is_message_done());
    }
    WsMessage message{ws_.got_text() ? WsKind::Text : WsKind::Binary,
                      boost::beast::buffers_to_string(buffer_.data())};
    // A large message's buffer is not kept for the connection's life.
    if (buffer_.capacity() > kKeptBuffer) buffer_ = {};
    co_return message;
  }

  boost::asio::awaitable<std::expected<void, std::string>> write(WsKind kind, std::string_view payload) override {
    ws_.binary(kind == WsKind::Binary);
    guard(limits_.write_timeout);
    auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(payload.data(), payload.size()), kTuple);
    unguard();
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  boost::asio::awaitable<void> close() override {
    guard(limits_.handshake_timeout);
    (void)co_await ws_.async_close(boost::beast::websocket::close_reason{}, kTuple);
    unguard();
  }

  void abort() override {
    aborted_ = true;
    budget_wake_->cancel();
    boost::system::error_code ignored;
    auto& lowest = boost::beast::get_lowest_layer(ws_);
    if constexpr (requires { lowest.socket(); }) {
      lowest.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
      lowest.socket().close(ignored);
    } else {
      lowest.shutdown(boost::asio::socket_base::shutdown_both, ignored);
      lowest.close(ignored);
    }
  }

 private:
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  static constexpr std::size_t kKeptBuffer = 64 * 1024;
  static constexpr std::size_t kReadPiece = 64 * 1024;
  static constexpr std::string_view kNoBudgetRoom = "no room in the process body budget for the message";

  WsReadEnd end_with(const boost::system::error_code& ec) {
    ended_ = WsReadEnd{ec == boost::beast::websocket::error::closed ? WsEnd::Closed : WsEnd::Failed, ec.message()};
    buffer_ = {};
    return *ended_;
  }
  static constexpr std::string_view kServerName = "zelm-hub";

  // What a pending timer wait may touch: the socket while it lives, and
  // only for the operation it was armed for.
  struct Watch {
    BeastWebSocket* self;
    std::uint64_t generation;
  };

  // The write or close under way must finish within `limit`, or the
  // connection is dropped.
  void guard(std::chrono::steady_clock::duration limit) {
    std::uint64_t generation = ++watch_->generation;
    timer_.expires_after(limit);
    timer_.async_wait([weak = std::weak_ptr<Watch>(watch_), generation](const boost::system::error_code& ec) {
      auto watch = weak.lock();
      if (ec || !watch || watch->self == nullptr || watch->generation != generation) return;
      watch->self->abort();
    });
  }
  void unguard() {
    ++watch_->generation;
    timer_.cancel();
  }

  Stream ws_;
  WsLimits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<WsReadEnd> ended_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Watch> watch_;
  BodyBudget* budget_ = nullptr;
  bool aborted_ = false;
  std::shared_ptr<boost::asio::steady_timer> budget_wake_ =
      std::make_shared<boost::asio::steady_timer>(ws_.get_executor());
};

}  // namespace zelm::net::internal
