// net/server/websocket.h: WebSocket connections as handlers see them.
//
// A handler of the HTTP/1.1 listener accepts a WebSocket upgrade by
// answering status 101 with `Response::upgrade` set: the listener then
// completes the opening handshake of RFC 6455 itself (Upgrade, Connection
// and the Sec-WebSocket-Accept derived from the client's key; no
// subprotocol, no extension), wraps the connection as a server-role
// WebSocket with the upgrade's limits and runs its task on the
// connection's executor until the task returns, then drops the
// connection. A failed handshake ends the connection without running the
// task. Only requests with `Request::upgradable` set (HTTP/1.1 through a
// listener) can be upgraded; elsewhere a 101 answer is never sent.
//
// The same WebSocket interface serves the client role (net/wsclient).
//
// Frames: read() gives whole data messages (fragments are reassembled, in
// time linear in the message's size); Ping frames are answered by the layer
// and, like Pong frames, never reach the reader.
//
// Bounds of incoming messages (WsLimits), each a read error that ends the
// connection with the Close status given:
//   - a message over `max_message_bytes`: 1009, as soon as a frame header
//     announces it;
//   - `message_budget` (one per process, apart from the request-body
//     budget): every message's bytes are counted there before they are
//     read, a piece ahead of what has arrived, and stay counted until the
//     WsMessage (its `held` share) is dropped. While the budget is full the
//     socket is not read; a message that finds no room within
//     `budget_wait` ends with 1013;
//   - a message that has begun and then gets no payload byte for
//     `idle_timeout` (a trickle kept alive by pongs): 1008;
//   - more Ping frames than `max_pings_per_second` (a bucket of that many,
//     refilled at that rate; 0: no bound): 1008.
//
// Time limits: the opening handshake and the close handshake must finish
// within `handshake_timeout`. A connection from which nothing arrives for
// `idle_timeout` while a read is pending is pinged at half that time and
// dropped at the full time. Each write must be taken by the peer within
// `write_timeout`, or the connection is dropped (a peer that stops reading
// cannot hold a writer for ever).
//
// Threads: a WebSocket belongs to the executor it was made on (for a
// server connection, the connection's own); all its calls are made there.
// At most one read may be under way at once; writes and closes may be
// started by several coroutines and are taken one at a time; abort() may be
// called at any time on that executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "net/server/body_budget.h"
#include "net/server/http.h"

namespace zelm::net {

enum class WsKind : std::uint8_t { Text, Binary };

struct WsMessage {
  WsKind kind = WsKind::Text;
  std::string payload;
  // The message's bytes in the message budget (null: not counted); given
  // back when the last copy of the message is dropped, so a holder keeps
  // it until the payload has been sent on.
  std::shared_ptr<BodyReservation> held{};
};

// Why read() gave no message.
enum class WsEnd : std::uint8_t {
  // The peer sent a Close frame.
  Closed,
  // The connection ended, failed, timed out, or a message broke a limit or
  // the protocol.
  Failed,
};

struct WsReadEnd {
  WsEnd end = WsEnd::Failed;
  std::string text;  // the cause, for logs
  // Closed: the status and reason of the peer's Close frame (0: none).
  std::uint16_t peer_code = 0;
  std::string peer_reason{};
};

// A Close frame's status and reason; status 0 sends a Close frame with
// neither. Not an aggregate on purpose: this compiler destroys a
// brace-initialised aggregate temporary twice when it appears in a
// co_await expression, and closes are mostly written that way.
struct WsClose {
  WsClose() = default;
  WsClose(std::uint16_t status, std::string text) : code(status), reason(std::move(text)) {}
  std::uint16_t code = 0;
  std::string reason;
};

// Close statuses of RFC 6455 that the hub sends.
inline constexpr std::uint16_t kWsCloseNormal = 1000;
inline constexpr std::uint16_t kWsCloseGoingAway = 1001;
inline constexpr std::uint16_t kWsClosePolicy = 1008;
inline constexpr std::uint16_t kWsCloseTooBig = 1009;
inline constexpr std::uint16_t kWsCloseTryAgain = 1013;

// The largest message either role accepts, unless told otherwise.
inline constexpr std::uint64_t kWsMaxMessageBytes = 64ULL << 20;
// Outgoing messages go out in frames of this size at most (one frame for
// most messages); each frame leaves in one gathered write of its header
// and payload, and pongs, pings or a Close may go between two frames of a
// message. The payload is sent from the writer's own buffer: the server
// role holds no copy of it.
inline constexpr std::size_t kWsFrameBytes = 4 << 20;
// The client role masks what it sends through a buffer of this size (one
// per connection), so a frame larger than it is written in pieces of it.
inline constexpr std::size_t kWsWriteBufferBytes = 128 * 1024;
inline constexpr std::chrono::seconds kWsHandshakeTimeout{30};
inline constexpr std::chrono::seconds kWsIdleTimeout{300};
inline constexpr std::chrono::seconds kWsWriteTimeout{60};
inline constexpr std::chrono::seconds kWsBudgetWait{10};

// Reasons of the Close frames the layer sends itself.
inline constexpr std::string_view kWsNoBudgetRoom = "no room for the message";
inline constexpr std::string_view kWsMessageStalled = "message stalled";
inline constexpr std::string_view kWsPingFlood = "ping rate exceeded";

struct WsLimits {
  std::uint64_t max_message_bytes = kWsMaxMessageBytes;
  std::chrono::steady_clock::duration handshake_timeout = kWsHandshakeTimeout;
  std::chrono::steady_clock::duration idle_timeout = kWsIdleTimeout;
  std::chrono::steady_clock::duration write_timeout = kWsWriteTimeout;
  // Null: messages are not counted. REQUIRES: outlives the connection.
  std::shared_ptr<BodyBudget> message_budget;
  std::chrono::steady_clock::duration budget_wait = kWsBudgetWait;
  std::uint32_t max_pings_per_second = 0;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next Text or Binary message, or why there is none. After an end,
  // every later read ends the same way.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<WsMessage, WsReadEnd>> read() = 0;
  // Sends one message and waits until it is written to the connection.
  // Error: the cause.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> write(WsKind kind,
                                                                                      std::string_view payload) = 0;
  // Sends a Close frame (by default without status code or reason) after
  // any write under way, and waits (at most the handshake timeout) for the
  // peer's; a pending read then ends Closed. The outcome is not reported;
  // a second close, or one after the connection ended, does nothing.
  [[nodiscard]] boost::asio::awaitable<void> close(WsClose how = {}) { return close_with(std::move(how)); }
  // What close() runs.
  [[nodiscard]] virtual boost::asio::awaitable<void> close_with(WsClose how) = 0;
  // Drops the connection now; pending and later calls end with an error.
  virtual void abort() = 0;
};

// What runs on an accepted WebSocket connection.
using WebSocketTask = std::function<boost::asio::awaitable<void>(WebSocket&)>;

struct WebSocketUpgrade {
  WebSocketTask task;
  WsLimits limits;
};

// Fixed texts of the refusals of an upgrade request.
inline constexpr std::string_view kWsMethodNotGet = "Request method must be `GET`";
inline constexpr std::string_view kWsMethodNotConnect = "Request method must be `CONNECT`";
inline constexpr std::string_view kWsNoConnectionUpgrade = "Connection header did not include 'upgrade'";
inline constexpr std::string_view kWsNoUpgradeWebsocket = "`Upgrade` header did not include 'websocket'";
inline constexpr std::string_view kWsNoKey = "`Sec-WebSocket-Key` header missing";
inline constexpr std::string_view kWsBadVersion = "`Sec-WebSocket-Version` header did not include '13'";
inline constexpr std::string_view kWsNotUpgradable =
    "WebSocket request couldn't be upgraded since no upgrade state was present";

// Checks that `request` is a WebSocket upgrade request this connection can
// take, in this order, and answers the first refusal (plain text) or
// nullopt:
//   HTTP/1.1 method not GET                       405 kWsMethodNotGet
//   HTTP/2 method not CONNECT                     405 kWsMethodNotConnect
//   Connection lacks the token "upgrade"          400 kWsNoConnectionUpgrade
//   Upgrade is not "websocket"                    400 kWsNoUpgradeWebsocket
//   no Sec-WebSocket-Key (HTTP/1.1)               400 kWsNoKey
//   Sec-WebSocket-Version is not "13"             400 kWsBadVersion
//   the request is not `upgradable`               426 kWsNotUpgradable
// Tokens and "websocket" compare ASCII case-insensitively.
[[nodiscard]] std::optional<Response> websocket_upgrade_refusal(const Request& request);

// The answer that accepts the upgrade and runs `task` on the connection.
[[nodiscard]] Response accept_websocket(WebSocketTask task, WsLimits limits = {});

}  // namespace zelm::net
