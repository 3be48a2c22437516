// net/wsclient/ws_client.h: outgoing WebSocket connections (client role).
//
// connect_websocket dials a target that the caller has already parsed (and
// checked: this layer knows nothing of allow-lists) and runs the opening
// handshake of RFC 6455: a GET of the target's path and query with exactly
// the headers Host, Upgrade, Connection, Sec-WebSocket-Key and
// Sec-WebSocket-Version; no subprotocol, no extension, no user agent, no
// credential. Every resolved address is tried in turn until one connects.
// With `tls` the connection is TLS: the peer's certificate must chain to
// the context's trusted roots and name the target's host (SNI is sent for
// names, not for address literals).
//
// The whole connect (resolution, TCP, TLS and the handshake) must finish
// within `connect_timeout`. The answer must be 101 with the upgrade headers
// and the right Sec-WebSocket-Accept, and must not select a subprotocol.
//
// Failures are one line naming the kind, then the cause:
//   "address resolution failed: …", "connection failed: …",
//   "TLS handshake failed: …", "handshake refused: HTTP status <n>",
//   "handshake failed: …", "timed out after <n> ms (<phase>)",
//   "TLS trust store unavailable: …".
//
// Threads: the connection is made on, and belongs to, the calling
// coroutine's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/server/websocket.h"

namespace boost::asio::ssl {
class context;
}

namespace zelm::net {

inline constexpr std::chrono::seconds kWsConnectTimeout{10};

struct WsTarget {
  bool tls = false;
  // As dialled: a name, a dotted IPv4 address or a bracketed IPv6 literal.
  std::string host;
  std::uint16_t port = 0;
  // The Host header: the host, and ":port" when the URL named a port.
  std::string host_header;
  // Path and query; "/" at least.
  std::string path;
};

struct WsClientOptions {
  std::chrono::steady_clock::duration connect_timeout = kWsConnectTimeout;
  WsLimits limits;
  // The TLS client context; null: system_tls_context().
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// A client context that verifies peers against the operating system's
// trusted roots (OpenSSL's default paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR), TLS 1.2 or later; built once and shared.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> system_tls_context();

[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<WebSocket>, std::string>> connect_websocket(
    WsTarget target, WsClientOptions options = {});

}  // namespace zelm::net
