#include "hub/ingress/ws_bridge.h"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log/log.h"
#include "hub/egress/egress.h"
#include "hub/upstream/proxy_call.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kIngressTarget = "zelm_hub::ingress";

// The connect's target from the configured URL, or why there is none.
std::expected<net::WsTarget, std::string> target_of(const state::HubState& state, std::string_view url) {
  auto parsed = pipeline::egress::parse_ws_target(url);
  if (!parsed) return std::unexpected("invalid upstream URL: " + parsed.error().message());
  static const pipeline::egress::EgressState kNone;
  if (!pipeline::egress::host_allowed(state.egress ? *state.egress : kNone, parsed->host)) {
    return std::unexpected("upstream host " + parsed->host + " is not admitted by the egress allow-list");
  }
  net::WsTarget target;
  target.tls = parsed->scheme == "wss";
  target.host = parsed->host;
  target.port = parsed->port;
  target.host_header = parsed->host;
  if (parsed->explicit_port) target.host_header += ":" + std::to_string(parsed->port);
  // The rebuilt URL is scheme "://" authority, then the path (at least
  // "/") and the query.
  std::string_view rebuilt = parsed->url;
  std::size_t authority = rebuilt.find("://") + 3;
  target.path = std::string(rebuilt.substr(rebuilt.find('/', authority)));
  return target;
}

struct Relay {
  net::WebSocket& client;
  net::WebSocket& upstream;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::uint64_t messages = 0;
};

// Forwards from `from` to `to` until either side stops, then closes `to`
// and drops both, which ends the other direction's pump wherever it is.
asio::awaitable<void> pump(Relay& relay, net::WebSocket& from, net::WebSocket& to, std::uint64_t& bytes) {
  for (;;) {
    auto message = co_await from.read();
    if (!message) break;
    bytes += message->payload.size();
    ++relay.messages;
    if (!co_await to.write(message->kind, message->payload)) break;
  }
  co_await to.close();
  relay.client.abort();
  relay.upstream.abort();
}

}  // namespace

asio::awaitable<void> ws_bridge(net::WebSocket& client, StreamSession session, std::string upstream_url,
                                BridgeOptions options) {
  const std::string shown_url = pipeline::proxy::redact_url(upstream_url);
  std::expected<std::unique_ptr<net::WebSocket>, std::string> upstream =
      std::unexpected(std::string());
  if (auto target = target_of(session.state, upstream_url)) {
    upstream = co_await net::connect_websocket(std::move(*target), options.upstream);
  } else {
    upstream = std::unexpected(std::move(target.error()));
  }
  if (!upstream) {
    log::warn(kIngressTarget, kBridgeConnectFailed,
              {{"connector", session.requested}, {"upstream", shown_url}, {"error", upstream.error()}});
    (void)co_await client.write(net::WsKind::Text, std::string(kUpstreamUnreachable) + upstream.error());
    co_await record_stream_close(session, 0);
    co_return;
  }

  Relay relay{.client = client, .upstream = **upstream};
  const auto start = std::chrono::steady_clock::now();
  co_await (pump(relay, client, **upstream, relay.bytes_up) && pump(relay, **upstream, client, relay.bytes_down));
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log::info(kIngressTarget, kBridgeClosed,
            {{"connector", session.requested},
             {"upstream", shown_url},
             {"bytes_up", relay.bytes_up},
             {"bytes_down", relay.bytes_down},
             {"duration_ms", static_cast<std::uint64_t>(ms > 0 ? ms : 0)}});
  co_await record_stream_close(session, relay.messages);
}

}  // namespace zelm::ingress
