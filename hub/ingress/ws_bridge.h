// hub/ingress/ws_bridge.h: the WebSocket bridge, a transparent pipe between
// a client's upgraded connection and the upstream WebSocket that the
// stream-upstream table names for the path's connector.
//
// Connect: the upstream URL (ws or wss) is parsed once; its host must be
// admitted by the egress allow-list, like every outbound connection; the
// client of net/wsclient then connects within the connect time limit and
// sends no credential and none of the client's headers (wss: certificate
// checked against the system's trusted roots). On any failure: WARN
// "ws_bridge: upstream connect failed" (fields connector, upstream,
// error), one Text message "upstream unreachable: <error>" to the client,
// the stream-close record with count 0, and the connection is dropped
// without a Close frame.
//
// Relay: two pumps, one per direction, forward Text and Binary messages
// with their kind and payload unchanged, one at a time: a direction reads
// its next message only after the previous one was written, so a slow
// receiver stops reading from its sender and nothing queues up. Pings are
// answered by each connection's own layer and never cross. When a pump
// stops (Close, end, error, failed send) it sends its target one Close
// frame without status or reason, and the other pump is abandoned: both
// connections are dropped. Then INFO "ws_bridge: session closed" (fields
// connector, upstream, bytes_up, bytes_down, duration_ms) and the
// stream-close record, counting the data messages relayed in both
// directions.
//
// The upstream URL in log fields has user information and key-like query
// values redacted: a URL is the only place an upstream credential can be.
//
// Threads: runs on the connection's executor; the upstream connection is
// made there too, so both pumps share one executor and need no lock.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/ingress/stream_route.h"
#include "net/server/websocket.h"
#include "net/wsclient/ws_client.h"

namespace zelm::ingress {

inline constexpr std::string_view kBridgeConnectFailed = "ws_bridge: upstream connect failed";
inline constexpr std::string_view kBridgeClosed = "ws_bridge: session closed";
inline constexpr std::string_view kUpstreamUnreachable = "upstream unreachable: ";

struct BridgeOptions {
  // Connect time limit, message limits and TLS context of the upstream
  // connection.
  net::WsClientOptions upstream;
};

[[nodiscard]] boost::asio::awaitable<void> ws_bridge(net::WebSocket& client, StreamSession session,
                                                     std::string upstream_url, BridgeOptions options = {});

}  // namespace zelm::ingress
