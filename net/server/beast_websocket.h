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

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
      : ws_(std::forward<Args>(args)...), limits_(std::move(limits)), timer_(ws_.get_executor()),
        stall_(ws_.get_executor()), signal_(ws_.get_executor()), watch_(std::make_shared<Watch>(Watch{this, 0})),
        ping_tokens_(static_cast<double>(limits_.max_pings_per_second)) {
    namespace websocket = boost::beast::websocket;
    ws_.read_message_max(limits_.max_message_bytes);
    // write() frames messages itself; the write buffer is only used (and
    // allocated) by the client role, which masks through it.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWsWriteBufferBytes);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = limits_.handshake_timeout;
    t.idle_timeout = limits_.idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    signal_.expires_at(std::chrono::steady_clock::time_point::max());
    if (limits_.max_pings_per_second > 0) {
      ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::ping) count_ping();
      });
    }
  }
  ~BeastWebSocket() override { watch_->self = nullptr; }
  BeastWebSocket(const BeastWebSocket&) = delete;
  BeastWebSocket& operator=(const BeastWebSocket&) = delete;

  Stream& stream() { return ws_; }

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
    if (ended_) co_return std::unexpected(*ended_);
    reading_ = true;
    std::expected<WsMessage, WsReadEnd> result = co_await read_message();
    reading_ = false;
    // A close the layer started during the read (ping flood, stall) is
    // finished before the reader hears of the end, so nothing of this
    // socket runs once its owner has seen the end.
    while (background_ > 0) (void)co_await signal_.async_wait(kTuple);
    if (!result && layer_end_) {
      ended_ = WsReadEnd{.end = WsEnd::Failed, .text = *layer_end_};
      co_return std::unexpected(*ended_);
    }
    co_return result;
  }

  boost::asio::awaitable<std::expected<void, std::string>> write(WsKind kind, std::string_view payload) override {
    WriteTurn turn = co_await take_write_turn();
    if (close_started_ || aborted_) co_return std::unexpected(std::string(kClosing));
    ws_.binary(kind == WsKind::Binary);
    guard(limits_.write_timeout);
    // One frame per piece: the stream writes its header and payload in one
    // gathered write (masked through its buffer in the client role), and
    // control frames may go between two pieces.
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(kWsFrameBytes, payload.size() - at);
      const bool last = at + n == payload.size();
      auto [ec, wrote] = co_await ws_.async_write_some(last, boost::asio::buffer(payload.data() + at, n), kTuple);
      if (ec) {
        unguard();
        co_return std::unexpected(ec.message());
      }
      at += n;
    } while (at < payload.size());
    unguard();
    co_return std::expected<void, std::string>{};
  }

  boost::asio::awaitable<void> close_with(WsClose how) override {
    if (close_started_ || aborted_) co_return;
    close_started_ = true;
    WriteTurn turn = co_await take_write_turn();
    if (aborted_) co_return;
    boost::beast::websocket::close_reason reason;
    if (how.code != 0) {
      reason.code = how.code;
      reason.reason.assign(how.reason.data(), std::min(how.reason.size(), reason.reason.max_size()));
    }
    guard(limits_.handshake_timeout);
    (void)co_await ws_.async_close(reason, kTuple);
    unguard();
  }

  void abort() override {
    aborted_ = true;
    budget_wake_->cancel();
    stall_.cancel();
    signal_.cancel();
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
  // A message's first read takes at most this much (an idle connection
  // holds no more of the budget); later reads a piece at a time.
  static constexpr std::size_t kFirstPiece = 1024;
  static constexpr std::size_t kReadPiece = 256 * 1024;
  static constexpr std::string_view kServerName = "zelm-hub";
  static constexpr std::string_view kClosing = "the connection is closing";
  static constexpr std::string_view kNoBudgetText = "no room in the message budget for the message";

  // One message: each piece counted in the budget before it is read into
  // the payload, whose room for a frame of known length is made once.
  boost::asio::awaitable<std::expected<WsMessage, WsReadEnd>> read_message() {
    std::shared_ptr<BodyReservation> held;
    if (limits_.message_budget) held = std::make_shared<BodyReservation>(limits_.message_budget.get());
    BodyReservation unheld;
    BodyReservation& count = held ? *held : unheld;
    std::string payload;
    bool first = true;
    do {
      // What is left of the current frame (at least 1), once its header is
      // known; the hint is exact for the last frame of a message.
      std::uint64_t left = first ? kFirstPiece : ws_.read_size_hint(1);
      left = std::min<std::uint64_t>(left, limits_.max_message_bytes - std::min<std::uint64_t>(
                                                                        limits_.max_message_bytes, payload.size()));
      std::size_t piece = static_cast<std::size_t>(std::clamp<std::uint64_t>(left, 1, kReadPiece));
      // Making more room copies what has arrived into a new buffer while
      // the old one is still held (fragments of unknown total grow it
      // geometrically): the copy is counted until the old buffer is gone.
      const bool regrow = payload.capacity() < payload.size() + left;
      std::uint64_t want = payload.size() + piece + (regrow ? payload.size() : 0);
      if (want > count.bytes() &&
          !co_await grow_when_room(limits_.message_budget.get(), count, want - count.bytes(), budget_wake_,
                                   std::chrono::steady_clock::now() + limits_.budget_wait, aborted_)) {
        payload = {};
        count.reset();
        if (!aborted_) co_await close(WsClose{kWsCloseTryAgain, std::string(kWsNoBudgetRoom)});
        ended_ = WsReadEnd{.end = WsEnd::Failed, .text = std::string(kNoBudgetText)};
        co_return std::unexpected(*ended_);
      }
      if (regrow) {
        payload.reserve(payload.size() + left);
        count.shrink_to(payload.size() + piece);
      }
      if (!first) arm_stall();
      std::size_t at = payload.size();
      payload.resize(at + piece);
      auto [ec, n] = co_await ws_.async_read_some(boost::asio::buffer(payload.data() + at, piece), kTuple);
      payload.resize(at + n);
      if (!first) disarm_stall();
      if (ec) co_return std::unexpected(end_with(ec));
      first = false;
    } while (!ws_.is_message_done());
    count.shrink_to(payload.size());
    co_return WsMessage{ws_.got_text() ? WsKind::Text : WsKind::Binary, std::move(payload), std::move(held)};
  }

  WsReadEnd end_with(const boost::system::error_code& ec) {
    ended_ = WsReadEnd{.end = ec == boost::beast::websocket::error::closed ? WsEnd::Closed : WsEnd::Failed,
                       .text = ec.message()};
    if (ended_->end == WsEnd::Closed) {
      ended_->peer_code = ws_.reason().code;
      ended_->peer_reason = std::string(ws_.reason().reason.c_str());
    }
    return *ended_;
  }

  // What a pending timer wait may touch: the socket while it lives, and
  // only for the operation it was armed for.
  struct Watch {
    BeastWebSocket* self;
    std::uint64_t generation;
    std::uint64_t stall_generation = 0;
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

  // A message under way must go on arriving: no payload byte for the idle
  // timeout closes the connection.
  void arm_stall() {
    std::uint64_t generation = ++watch_->stall_generation;
    stall_.expires_after(limits_.idle_timeout);
    stall_.async_wait([weak = std::weak_ptr<Watch>(watch_), generation](const boost::system::error_code& ec) {
      auto watch = weak.lock();
      if (ec || !watch || watch->self == nullptr || watch->stall_generation != generation) return;
      watch->self->close_in_background(WsClose{kWsClosePolicy, std::string(kWsMessageStalled)});
    });
  }
  void disarm_stall() {
    ++watch_->stall_generation;
    stall_.cancel();
  }

  // Called by the stream for each Ping it reads (inside a read).
  void count_ping() {
    const double rate = static_cast<double>(limits_.max_pings_per_second);
    auto now = std::chrono::steady_clock::now();
    if (ping_seen_) {
      ping_tokens_ = std::min(rate, ping_tokens_ + rate * std::chrono::duration<double>(now - *ping_seen_).count());
    }
    ping_seen_ = now;
    if (ping_tokens_ >= 1.0) {
      ping_tokens_ -= 1.0;
      return;
    }
    // Not from inside the stream's own operation: posted to the executor.
    boost::asio::post(ws_.get_executor(), [weak = std::weak_ptr<Watch>(watch_)] {
      auto watch = weak.lock();
      if (watch && watch->self != nullptr) {
        watch->self->close_in_background(WsClose{kWsClosePolicy, std::string(kWsPingFlood)});
      }
    });
  }

  // Starts a close while a read is pending; read() waits for it to finish
  // before it reports the end.
  void close_in_background(WsClose how) {
    if (!reading_ || close_started_ || aborted_) return;
    layer_end_ = how.reason;
    ++background_;
    boost::asio::co_spawn(
        ws_.get_executor(), [this, how = std::move(how)]() -> boost::asio::awaitable<void> { co_await close(how); },
        [this](const std::exception_ptr&) {
          --background_;
          signal_.cancel();
        });
  }

  // Writes and closes take turns; a turn ends when its holder is dropped.
  class WriteTurn {
   public:
    explicit WriteTurn(BeastWebSocket* self) : self_(self) {}
    WriteTurn(WriteTurn&& o) noexcept : self_(std::exchange(o.self_, nullptr)) {}
    WriteTurn& operator=(WriteTurn&&) = delete;
    ~WriteTurn() {
      if (self_ == nullptr) return;
      self_->writing_ = false;
      self_->signal_.cancel();
    }

   private:
    BeastWebSocket* self_;
  };
  boost::asio::awaitable<WriteTurn> take_write_turn() {
    while (writing_) {
      (void)co_await signal_.async_wait(kTuple);
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
    writing_ = true;
    co_return WriteTurn(this);
  }

  Stream ws_;
  WsLimits limits_;
  std::optional<WsReadEnd> ended_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer stall_;
  // Never expires; cancelled to wake every waiter of a turn or of a
  // background close.
  boost::asio::steady_timer signal_;
  std::shared_ptr<Watch> watch_;
  bool aborted_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool close_started_ = false;
  int background_ = 0;
  std::optional<std::string> layer_end_;
  double ping_tokens_;
  std::optional<std::chrono::steady_clock::time_point> ping_seen_;
  std::shared_ptr<boost::asio::steady_timer> budget_wake_ =
      std::make_shared<boost::asio::steady_timer>(ws_.get_executor());
};

}  // namespace zelm::net::internal
