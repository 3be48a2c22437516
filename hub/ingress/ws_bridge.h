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
// with their kind, one at a time: a direction reads its next message only
// after the previous one was written, so a slow receiver stops reading
// from its sender and nothing queues up. Pings are answered by each
// connection's own layer and never cross.
//
// Guards: each client message that is text (a Text message, or a Binary
// one that is valid UTF-8, which the vault would read the same way) passes
// the principal's content policy and the vault in the principal's
// effective mode before it goes upstream: a deny pattern or a block-mode
// match refuses it and ends the bridge with Close 1008 ("content denied",
// "vault blocked"); mask mode sends the masked text (the upstream's
// answers pass as they come, unmasked). Every client message leaves one
// audit event "stream.message connector=<id> bytes=<n> verdict=<v>" (kind
// Dispatch, Error when refused) with its size and the vault verdict
// ("content_denied", "binary" for bytes that are not text). A relayed
// message's event is appended while the message goes upstream, and the
// next message is relayed only after that append has ended, so at most one
// relayed message is not yet in the log; a refused message's event is
// appended before the Close. The session's standing and time bounds are
// watched as stream_watch.h says.
//
// When a pump stops (Close, end, error, failed send) it sends its target
// one Close frame without status or reason, and the other pump is
// abandoned: both connections are dropped. Then INFO "ws_bridge: session
// closed" (fields connector, upstream, bytes_up, bytes_down, duration_ms)
// and the stream-close record, counting the data messages relayed in both
// directions.
//
// The upstream URL in log fields has user information and key-like query
// values redacted: a URL is the only place an upstream credential can be.
//
// Threads: runs on the connection's executor; the upstream connection is
// made there too, so both pumps share one executor and need no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/ingress/stream_route.h"
#include "net/server/websocket.h"
#include "net/wsclient/ws_client.h"

namespace zelm::ingress {

inline constexpr std::string_view kBridgeConnectFailed = "ws_bridge: upstream connect failed";
inline constexpr std::string_view kBridgeClosed = "ws_bridge: session closed";
inline constexpr std::string_view kUpstreamUnreachable = "upstream unreachable: ";
inline constexpr std::string_view kBridgeMessagePrefix = "stream.message connector=";
inline constexpr std::string_view kRefusedContent = "content denied";
inline constexpr std::string_view kRefusedVault = "vault blocked";
inline constexpr std::string_view kVerdictContentDenied = "content_denied";
inline constexpr std::string_view kVerdictBinary = "binary";

// What the guards made of one client message.
struct MessageVerdict {
  std::optional<std::string> refusal;  // the Close reason of a refused message
  std::optional<std::string> masked;   // mask mode: the text to send instead
  std::string verdict = std::string(kVerdictBinary);  // the audit event's verdict
};

// The content policy, then the vault, over one text message.
[[nodiscard]] boost::asio::awaitable<MessageVerdict> guard_bridge_message(const StreamSession& session,
                                                                         std::string_view text);

struct BridgeOptions {
  // Connect time limit, message limits and TLS context of the upstream
  // connection.
  net::WsClientOptions upstream;
};

[[nodiscard]] boost::asio::awaitable<void> ws_bridge(net::WebSocket& client, StreamSession session,
                                                     std::string upstream_url, BridgeOptions options = {});

}  // namespace zelm::ingress
