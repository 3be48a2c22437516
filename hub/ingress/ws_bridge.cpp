#include "hub/ingress/ws_bridge.h"

#include <chrono>
#include <memory>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "hub/audit/async_append.h"
#include "hub/egress/egress.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/vault/vault_stage.h"
#include "hub/ingress/stream_watch.h"
#include "hub/pipeline/admission.h"
#include "hub/pipeline/contract.h"
#include "hub/pipeline/vault_parts.h"
#include "hub/upstream/proxy_call.h"
#include "net/runtime/event.h"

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
  const StreamSession& session;
  net::WebSocket& client;
  net::WebSocket& upstream;
  StreamActivity activity{};
  std::optional<StreamEnding> ending{};
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::uint64_t messages = 0;
};

asio::awaitable<void> end_relay(Relay& relay, StreamEnding why) {
  relay.activity.closing = true;
  relay.ending = std::move(why);
  net::WsClose how(relay.ending->code, relay.ending->reason);
  co_await relay.client.close(std::move(how));
}

// The audit event of one message from the client.
audit::AuditEvent message_event(const StreamSession& session, std::uint64_t bytes, const MessageVerdict& v) {
  audit::AuditEvent event;
  event.request_id = pipeline::next_pipeline_request_id();
  event.kind = v.refusal ? audit::EventKind::Error : audit::EventKind::Dispatch;
  event.fields.principal = session.principal;
  event.fields.source_ip = session.source_ip;
  event.fields.connector_id = session.connector_id;
  event.fields.request_bytes = bytes;
  event.fields.vault_verdict = v.verdict;
  event.fields.message = std::string(kBridgeMessagePrefix) + session.connector_id + " bytes=" + std::to_string(bytes) +
                         " verdict=" + v.verdict;
  return event;
}

// One message's append under way while the message is relayed: set once
// the append has ended. The outcome is not looked at: a failed append is
// the audit log's to report.
using PendingAppend = std::shared_ptr<runtime::OneShotEvent>;

// Starts the append of `event` (none without an audit log).
PendingAppend start_append(const StreamSession& session, audit::AuditEvent event,
                           const asio::any_io_executor& executor) {
  if (!session.state.audit) return nullptr;
  auto ended = std::make_shared<runtime::OneShotEvent>();
  audit::async_append(*session.state.audit, std::move(event),
                      asio::bind_executor(executor, [ended](const audit::AppendResult&) { ended->set(); }));
  return ended;
}

// Waits for the previous message's append, if one is under way.
asio::awaitable<void> settle(PendingAppend& pending) {
  if (pending) (void)co_await pending->wait();
  pending.reset();
}

// Client to upstream: each text message passes the guards first; a refused
// one ends the bridge with 1008. A message's event is appended while it is
// relayed, and the next message waits for that append before it is
// recorded or relayed: at most one relayed message is not yet in the log.
asio::awaitable<void> pump_up(Relay& relay) {
  auto executor = co_await asio::this_coro::executor;
  PendingAppend appending;
  for (;;) {
    auto message = co_await relay.client.read();
    if (!message) break;
    relay.activity.last = std::chrono::steady_clock::now();
    relay.bytes_up += message->payload.size();
    ++relay.messages;
    std::string_view payload = message->payload;
    MessageVerdict verdict;
    if (message->kind == net::WsKind::Text || text::is_valid_utf8(payload)) {
      verdict = co_await guard_bridge_message(relay.session, payload);
    }
    co_await settle(appending);
    appending = start_append(relay.session, message_event(relay.session, message->payload.size(), verdict), executor);
    if (verdict.refusal) {
      co_await settle(appending);
      if (!relay.activity.closing) {
        StreamEnding end(net::kWsClosePolicy, *verdict.refusal, false);
        co_await end_relay(relay, std::move(end));
      }
      break;
    }
    if (verdict.masked) payload = *verdict.masked;
    if (!co_await relay.upstream.write(message->kind, payload)) break;
  }
  co_await settle(appending);
  co_await relay.upstream.close();
  relay.client.abort();
  relay.upstream.abort();
}

// Upstream to client, as it comes.
asio::awaitable<void> pump_down(Relay& relay) {
  for (;;) {
    auto message = co_await relay.upstream.read();
    if (!message) break;
    relay.activity.last = std::chrono::steady_clock::now();
    relay.bytes_down += message->payload.size();
    ++relay.messages;
    if (!co_await relay.client.write(message->kind, message->payload)) break;
  }
  if (!relay.activity.closing) co_await relay.client.close();
  relay.client.abort();
  relay.upstream.abort();
}

}  // namespace

asio::awaitable<MessageVerdict> guard_bridge_message(const StreamSession& session, std::string_view text) {
  const state::HubState& state = session.state;
  MessageVerdict verdict;
  verdict.verdict = "off";
  if (state.policy && guards::content_denied(*state.policy, session.principal, session.groups, text)) {
    log::warn(kIngressTarget, pipeline::admission::kContentDeny, {{"principal", session.principal}, {"connector", session.connector_id}});
    verdict.refusal = std::string(kRefusedContent);
    verdict.verdict = std::string(kVerdictContentDenied);
    co_return verdict;
  }
  if (!state.vault || !state.vault_tokens) co_return verdict;
  vault::VaultStage stage(pipeline::vault_stage_parts(state));
  // The upstream's answers are relayed as they come, so the tokens of a
  // masking are not kept for an unmasking.
  // Named first: g++ 12 may destroy a braced temporary of a co_await twice.
  vault::VaultCall vault_call{.principal = session.principal, .groups = session.groups, .body = text, .mark = {}};
  vault::VaultOutcome outcome = co_await stage.run(std::move(vault_call));
  verdict.verdict = vault::verdict_label(outcome.facts, outcome.blocked.has_value());
  if (outcome.blocked) {
    verdict.refusal = std::string(kRefusedVault);
  } else {
    verdict.masked = std::move(outcome.body);
  }
  co_return verdict;
}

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

  Relay relay{.session = session, .client = client, .upstream = **upstream};
  // The watch closes both sides and then waits: the pumps see their reads
  // end and finish by themselves, so no read is ever cut off mid-way.
  auto watch = [&]() -> asio::awaitable<void> {
    StreamEnding end = co_await watch_stream(session, relay.activity, session.bounds);
    co_await end_relay(relay, std::move(end));
    co_await relay.upstream.close();
    asio::steady_timer forever(co_await asio::this_coro::executor);
    forever.expires_at(std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  };
  const auto start = std::chrono::steady_clock::now();
  co_await ((pump_up(relay) && pump_down(relay)) || watch());
  client.abort();
  relay.upstream.abort();
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log::info(kIngressTarget, kBridgeClosed,
            {{"connector", session.requested},
             {"upstream", shown_url},
             {"bytes_up", relay.bytes_up},
             {"bytes_down", relay.bytes_down},
             {"duration_ms", static_cast<std::uint64_t>(ms > 0 ? ms : 0)}});
  if (relay.ending && relay.ending->standing) co_await record_stream_ended(session, *relay.ending);
  co_await record_stream_close(session, relay.messages);
}

}  // namespace zelm::ingress
