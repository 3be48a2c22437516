#include "hub/ingress/stream_route.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "hub/audit/async_append.h"
#include "hub/audit/records.h"
#include "hub/audit/refusal_events.h"
#include "hub/guards/calls_in_flight.h"
#include "hub/guards/policy_state.h"
#include "hub/pipeline/admission.h"
#include "hub/ingress/caller.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/infer_routes.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/request_info.h"
#include "hub/ingress/ws_bridge.h"
#include "hub/ingress/ws_infer_session.h"
#include "hub/pipeline/contract.h"
#include "hub/registry/aliases.h"
#include "hub/state/sink_fanout.h"
#include "hub/stream/stream_tee.h"
#include "net/server/websocket.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPipelineTarget = "zelm_hub::pipeline";
constexpr std::string_view kDuplicateToken = "duplicate field `token`";


std::uint64_t unix_now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(time::system_clock().wall_now().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// A setting in seconds as a clock duration; past a century it is a century
// (the clock's range is about three).
std::chrono::steady_clock::duration bounded_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t kCentury = 100ULL * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kCentury)));
}

// A throttled open: counted and audited like a throttled call (coalesced).
pipeline::PipelineError throttled_open(const state::HubState& state, const auth::AuthenticatedPrincipal& who,
                                       const net::Request& upgrade, std::string_view why,
                                       std::chrono::nanoseconds wait) {
  if (state.metrics) state.metrics->rate_limit_throttles.inc();
  if (state.audit) {
    audit::AuditEvent event;
    event.request_id = audit::next_request_id();
    event.kind = audit::EventKind::Error;
    event.fields.principal = who.principal;
    event.fields.message = std::string(why);
    event.fields.source_ip = client_ip(upgrade.peer, upgrade.headers, state.trust_proxy_hops);
    event.fields.http_status = 429;
    audit::append_refusal(state.audit, std::move(event));
  }
  if (wait < std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds::zero();
  const auto ns = static_cast<std::uint64_t>(wait.count());
  return pipeline::Throttled{pipeline::RetryAfter{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)}};
}

// Each open is one call to the QoS limiter, and takes one of the
// principal's session places for the session's life: a key cannot open
// sessions faster than it may call, nor hold more than its share open.
std::expected<std::shared_ptr<guards::CallsInFlight::Slot>, pipeline::PipelineError> admit_session(
    const state::HubState& state, const auth::AuthenticatedPrincipal& who, const std::string& connector_id,
    const net::Request& upgrade) {
  if (state.qos &&
      state.qos->admit(who.principal, who.groups, connector_id) == guards::Admission::Throttled) {
    return std::unexpected(throttled_open(state, who, upgrade, pipeline::admission::kThrottledEvent,
                                          state.qos->retry_after(who.principal, connector_id)));
  }
  if (!state.ws_sessions) return std::make_shared<guards::CallsInFlight::Slot>();
  auto slot = state.ws_sessions->try_enter(who.principal);
  if (!slot) {
    return std::unexpected(throttled_open(state, who, upgrade, kTooManySessionsEvent, std::chrono::seconds(1)));
  }
  return std::make_shared<guards::CallsInFlight::Slot>(std::move(*slot));
}

// The steps between extraction and the upgrade; answers the refusal or the
// 101 that starts the session.
asio::awaitable<net::Response> open_stream(const state::HubState& state, std::string requested,
                                           std::optional<std::string> token, const net::Request& upgrade,
                                           installs::InstallContext* install) {
  std::shared_ptr<const registry::AliasMap> aliases =
      state.model_aliases ? state.model_aliases->load() : std::make_shared<const registry::AliasMap>();
  std::string connector_id = registry::resolve_alias(*aliases, requested);

  std::optional<std::string> credential = stream_credential(std::move(token), upgrade.headers);
  auto who = co_await authenticate_caller(state, credential, BanLine{kPipelineTarget, kStreamBanned}, install);
  if (!who) {
    if (who.error() == CallerRefusal::Banned) co_return pipeline_error_response(pipeline::Forbidden{});
    pipeline::auth_failure_audit_task(state.audit, kStreamAuthLabel, std::nullopt);
    co_return pipeline_error_response(pipeline::Unauthorized{});
  }

  if (state.directory) {
    co_await state.directory->note_principal(who->principal, who->email, registry::tier_for_groups(who->groups),
                                             unix_now());
  }
  const audit::RequestId request_id = pipeline::next_pipeline_request_id();

  const bool granted =
      state.policy != nullptr && guards::acl_allows(*state.policy, who->principal, who->groups, connector_id);
  if (!granted) co_return pipeline_error_response(pipeline::Forbidden{});

  auto place = admit_session(state, *who, connector_id, upgrade);
  if (!place) co_return pipeline_error_response(std::move(place.error()));

  if (state.audit) {
    audit::AuditEvent open;
    open.request_id = request_id;
    open.kind = audit::EventKind::Dispatch;
    open.fields.principal = who->principal;
    open.fields.message = std::string(kStreamOpenPrefix) + connector_id;
    (void)co_await state::append_to_chain_and_sinks(state, std::move(open));  // a failure is the audit's to log
  }

  StreamSession session{.state = state,
                        .principal = std::move(who->principal),
                        .groups = std::move(who->groups),
                        .email = std::move(who->email),
                        .connector_id = std::move(connector_id),
                        .requested = std::move(requested),
                        .credential = std::move(credential),
                        .source_ip = client_ip(upgrade.peer, upgrade.headers, state.trust_proxy_hops),
                        .bounds = stream_bounds(state)};
  net::WsLimits limits = stream_limits(state);
  // The table is read under the id the grant was checked for: an alias
  // reaches the bridge of the connector it names, and only when that
  // connector is granted.
  const auto& upstreams = state.stream_upstreams;
  if (upstreams) {
    if (auto found = upstreams->find(session.connector_id); found != upstreams->end()) {
      std::string url = found->second;
      BridgeOptions options;
      options.upstream.limits = limits;
      options.upstream.limits.max_pings_per_second = 0;  // the upstream is no client
      co_return net::accept_websocket(
          [session = std::move(session), url = std::move(url), options = std::move(options),
           place = *place](net::WebSocket& client) -> asio::awaitable<void> {
            co_await ws_bridge(client, session, url, options);
          },
          std::move(limits));
    }
  }
  co_return net::accept_websocket(
      [session = std::move(session), place = std::move(*place)](net::WebSocket& client) -> asio::awaitable<void> {
        co_await ws_infer_session(client, session);
      },
      std::move(limits));
}

}  // namespace

net::WsLimits stream_limits(const state::HubState& state) {
  net::WsLimits limits;
  limits.message_budget = state.ws_message_budget;
  if (state.config) {
    const config::Server& server = state.config->server;
    limits.max_message_bytes = server.ws_max_message_bytes;
    limits.budget_wait = bounded_seconds(server.ws_budget_wait_seconds);
    limits.idle_timeout = bounded_seconds(server.ws_idle_seconds);
    limits.max_pings_per_second = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(server.ws_pings_per_second, std::numeric_limits<std::uint32_t>::max()));
  }
  return limits;
}

StreamBounds stream_bounds(const state::HubState& state) {
  StreamBounds bounds;
  if (state.config) {
    bounds.idle = bounded_seconds(state.config->server.ws_idle_seconds);
    bounds.lifetime = bounded_seconds(state.config->server.ws_session_max_seconds);
  }
  return bounds;
}

std::optional<std::string> stream_credential(std::optional<std::string> token, const net::Headers& headers) {
  if (token && !token->empty()) return token;
  return client_token(headers);
}

std::expected<TokenQuery, std::string> parse_token_query(std::string_view query) {
  TokenQuery out;
  for (auto& [name, value] : query_pairs(query)) {
    if (name != "token") continue;
    if (out.token) return std::unexpected(std::string(kDuplicateToken));
    out.token = std::move(value);
  }
  return out;
}

asio::awaitable<void> record_stream_close(const StreamSession& session, std::uint64_t messages) {
  if (!session.state.audit) co_return;
  audit::AuditEvent event =
      pipeline::stream_close_event(pipeline::next_pipeline_request_id(), session.principal, session.connector_id,
                                   messages);
  (void)co_await state::append_to_chain_and_sinks(session.state, std::move(event));
}

Handler stream_connector_handler(state::HubState state) {
  return [shared = share(std::move(state))](RouteRequest routed) -> asio::awaitable<net::Response> {
    std::shared_ptr<const state::HubState> hold = shared;
    const state::HubState& own = *hold;
    auto requested = decode_path_segment(routed.captures.at("connector"));
    if (!requested) co_return invalid_url_response();
    auto query = parse_token_query(routed.request.query);
    if (!query) co_return query_refusal(query.error());
    if (auto refused = net::websocket_upgrade_refusal(routed.request)) co_return std::move(*refused);
    co_return co_await open_stream(own, std::move(*requested), std::move(query->token), routed.request, routed.install);
  };
}

}  // namespace zelm::ingress
