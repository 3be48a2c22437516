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
// Frames: read() gives whole data messages (fragments are reassembled);
// Ping frames are answered by the layer and, like Pong frames, never reach
// the reader. A message over `max_message_bytes` is a read error.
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
// At most one read and one write (or close) may be under way at once;
// abort() may be called at any time on that executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/server/http.h"

namespace zelm::net {

enum class WsKind : std::uint8_t { Text, Binary };

struct WsMessage {
  WsKind kind = WsKind::Text;
  std::string payload;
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
};

// The largest message either role accepts, unless told otherwise.
inline constexpr std::uint64_t kWsMaxMessageBytes = 64ULL << 20;
// Outgoing messages are framed in pieces of this size at most.
inline constexpr std::size_t kWsWriteBufferBytes = 128 * 1024;
inline constexpr std::chrono::seconds kWsHandshakeTimeout{30};
inline constexpr std::chrono::seconds kWsIdleTimeout{300};
inline constexpr std::chrono::seconds kWsWriteTimeout{60};

struct WsLimits {
  std::uint64_t max_message_bytes = kWsMaxMessageBytes;
  std::chrono::steady_clock::duration handshake_timeout = kWsHandshakeTimeout;
  std::chrono::steady_clock::duration idle_timeout = kWsIdleTimeout;
  std::chrono::steady_clock::duration write_timeout = kWsWriteTimeout;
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
  // Sends a Close frame without status code or reason and waits (at most
  // the handshake timeout) for the peer's; the outcome is not reported.
  [[nodiscard]] virtual boost::asio::awaitable<void> close() = 0;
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
