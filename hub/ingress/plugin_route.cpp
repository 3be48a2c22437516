#include "hub/ingress/plugin_route.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "hub/audit/async_append.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/qos_limiter.h"
#include "hub/ingress/caller.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/inflight.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/request_info.h"
#include "hub/pipeline/contract.h"
#include "hub/plugins/plugins.h"
#include "hub/stream/stream_tee.h"
#include "net/client/http1_transport.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zelm_hub::ingress";
constexpr std::string_view kAuthFailure = "auth failure on plugin route";
constexpr std::string_view kInternalError = "plugin internal error";
constexpr std::string_view kInternalErrorText = "internal error";
constexpr std::string_view kDefaultContentType = "application/octet-stream";
constexpr std::string_view kDispatchPrefix = "plugin=";
constexpr std::string_view kStatusPrefix = "status=";

// Credentials stay with the hub: a plug-in never sees the caller's key.
constexpr std::string_view kWithheldHeaders[] = {"authorization", "x-api-key", "x-zelm-token"};
// Headers that frame the connection, not the answer: the listener sets
// them itself, and a plug-in's own would break the framing.
constexpr std::string_view kFramingHeaders[] = {"content-length", "transfer-encoding", "connection", "keep-alive",
                                                "upgrade",        "te",                "trailer",    "proxy-connection"};

bool named_in(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [name](std::string_view n) { return net::iequals(n, name); });
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// No control byte but tab, no DEL.
bool usable_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Header names in order of first appearance, each with all its values.
std::vector<plugins::PluginHeader> request_headers(const net::Headers& headers) {
  std::vector<plugins::PluginHeader> out;
  std::vector<std::string> names;
  for (const auto& field : headers.fields()) {
    std::string name = lower_ascii(field.name);
    if (named_in(name, kWithheldHeaders)) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    for (std::string_view value : headers.get_all(name)) out.push_back({name, std::string(value)});
  }
  return out;
}

net::Response plugin_answer(plugins::PluginResponse response) {
  const unsigned status = response.status >= 200 && response.status <= 999 ? response.status : 200;
  std::string content_type(kDefaultContentType);
  net::Headers headers;
  for (auto& h : response.headers) {
    if (named_in(h.name, kFramingHeaders) || !net::http1::is_token(h.name) || !usable_value(h.value)) continue;
    if (net::iequals(h.name, "content-type")) {
      content_type = std::move(h.value);
      continue;
    }
    headers.add(lower_ascii(h.name), std::move(h.value));
  }
  net::Response r = net::make_response(status, content_type, std::move(response.body));
  for (const auto& field : headers.fields()) r.headers.add(field.name, field.value);
  return r;
}

net::Response failure_answer(const plugins::ComponentCallError& error, const std::string& plugin) {
  using Kind = plugins::ComponentCallError::Kind;
  switch (error.kind) {
    case Kind::Rejected: return net::make_response(400, kTextPlain, error.text);
    case Kind::Unavailable: return net::make_response(503, kTextPlain, error.text);
    default:
      log::error(kTarget, kInternalError, {{"plugin", plugin}, {"error", error.text}});
      return net::make_response(500, kTextPlain, std::string(kInternalErrorText));
  }
}

asio::awaitable<void> append(const state::HubState& state, audit::RequestId id, audit::EventKind kind,
                             const std::string& principal, std::string message) {
  if (!state.audit) co_return;
  audit::AuditEvent event;
  event.request_id = id;
  event.kind = kind;
  event.fields.principal = principal;
  event.fields.message = std::move(message);
  (void)co_await audit::async_append(*state.audit, std::move(event));  // a failure is the audit's to log
}

asio::awaitable<net::Response> handle(state::HubState state, std::string plugin, RouteRequest routed) {
  auto body = take_body(routed.request);
  if (!body) co_return std::move(body.error());
  InflightGuard inflight(state.metrics.get());

  auto who = co_await authenticate_caller(state, client_token(routed.request.headers), std::nullopt, routed.install);
  if (!who) {
    if (who.error() == CallerRefusal::Banned) co_return net::make_response(403, kTextPlain, std::string(kForbiddenBody));
    log::warn(kTarget, kAuthFailure, {{"plugin", plugin}});
    pipeline::auth_failure_audit_task(state.audit, kPluginRouteLabel, std::nullopt);
    co_return net::make_response(401, kTextPlain, std::string(kUnauthorizedBody));
  }
  // A plug-in runs for its caller and may reach connectors: its name is
  // granted as a connector id is.
  if (!state.policy || !guards::acl_allows(*state.policy, who->principal, who->groups, plugin)) {
    co_return net::make_response(403, kTextPlain, std::string(kForbiddenBody));
  }
  if (state.qos && state.qos->admit(who->principal, who->groups, plugin) == guards::Admission::Throttled) {
    auto wait = state.qos->retry_after(who->principal, plugin);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    pipeline::RetryAfter after{static_cast<std::uint64_t>(seconds.count()),
                               static_cast<std::uint32_t>((wait - seconds).count())};
    if (state.metrics) state.metrics->rate_limit_throttles.inc();
    net::Response r = net::make_response(429, kTextPlain, std::string(kRateLimitBody));
    r.headers.add(std::string(kRetryAfterHeader), std::to_string(retry_after_seconds(after)));
    co_return r;
  }

  const audit::RequestId id = pipeline::next_pipeline_request_id();
  plugins::PluginCaller caller{.principal = who->principal, .groups = who->groups, .request_number = id.low};
  plugins::PluginRequest request{.method = "POST", .path = "", .headers = request_headers(routed.request.headers),
                                 .body = std::move(*body)};
  // Named, not temporaries: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  std::string dispatched = std::string(kDispatchPrefix) + plugin;
  co_await append(state, id, audit::EventKind::Dispatch, caller.principal, std::move(dispatched));

  net::Response answer;
  if (!state.plugins) {
    answer = failure_answer({plugins::ComponentCallError::Kind::Unavailable, std::string(plugins::kPluginNotFound)},
                            plugin);
  } else {
    auto result = co_await plugins::call_plugin_handle(state.plugins, caller, plugin, std::move(request));
    answer = result ? plugin_answer(std::move(*result)) : failure_answer(result.error(), plugin);
  }
  const unsigned status = answer.status;
  const audit::EventKind kind = status >= 200 && status <= 299 ? audit::EventKind::Response : audit::EventKind::Error;
  std::string outcome = std::string(kStatusPrefix) + std::to_string(status);
  co_await append(state, id, kind, caller.principal, std::move(outcome));
  co_return answer;
}

}  // namespace

Handler plugin_route_handler(state::HubState state, std::string plugin) {
  return [state = std::move(state), plugin = std::move(plugin)](RouteRequest routed) {
    return handle(state, plugin, std::move(routed));
  };
}

}  // namespace zelm::ingress
