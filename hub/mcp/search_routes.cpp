#include "hub/mcp/search_routes.h"

#include <fmt/format.h>

#include "base/crypto/blake3.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "base/time/clock.h"
#include "base/time/elapsed.h"
#include "hub/audit/async_append.h"
#include "hub/guards/policy_state.h"
#include "hub/ingress/caller.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/request_info.h"
#include "hub/pipeline/contract.h"
#include "hub/search/provider.h"

namespace zelm::mcp {
namespace {

namespace asio = boost::asio;

net::Response refusal(unsigned status, std::string_view code, std::string_view message) {
  std::string body = "{\"error\":" + json::quoted(code) + ",\"message\":" + json::quoted(message) + "}";
  return net::make_response(status, ingress::kTextPlain, std::move(body));
}

net::Response caller_refusal(ingress::CallerRefusal why) {
  if (why == ingress::CallerRefusal::Banned) {
    return net::make_response(403, ingress::kTextPlain, std::string(ingress::kForbiddenBody));
  }
  return net::make_response(401, ingress::kTextPlain, std::string(ingress::kUnauthorizedBody));
}

bool holds(const state::HubState& state, const auth::AuthenticatedPrincipal& who, std::string_view entry) {
  return state.policy && guards::acl_allows(*state.policy, who.principal, who.groups, entry);
}

std::string audit_message(std::string_view hash, const std::expected<search::SearchResponse, search::SearchError>& got) {
  if (!got) return fmt::format("search.dispatch query_hash={} ERROR={}", hash, search::display(got.error()));
  return fmt::format("search.dispatch query_hash={} backend={} results={} latency_ms={} synth={}", hash, got->backend,
                     got->results.size(), got->latency_ms, got->synthesized_answer.has_value());
}

net::Response failure_answer(const search::SearchError& error, const std::string& request_id) {
  search::WireCode wire = search::search_error_code(error);
  json::Object o;
  o.emplace_back("error", wire.code);
  o.emplace_back("message", search::display(error));
  o.emplace_back("request_id", request_id);
  o.emplace_back("retryable", wire.retryable);
  if (error.kind == search::SearchErrorKind::Upstream) o.emplace_back("upstream_error_code", error.message);
  net::Response r = net::make_response(wire.status, ingress::kApplicationJson,
                                       json::to_string(json::Value(std::move(o)), json::WriteOptions{.sort_keys = true}));
  if (error.kind == search::SearchErrorKind::HttpStatus && wire.retryable && error.retry_after) {
    r.headers.add("retry-after", *error.retry_after);
  }
  return r;
}

asio::awaitable<net::Response> search_route(state::HubState state, ingress::RouteRequest routed) {
  auto body = ingress::json_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto request = search::decode_request(body->value);
  if (!request) {
    json::ParseError error = std::move(request.error());
    error.locate(body->text);
    co_return ingress::json_data_refusal(error.message());
  }
  auto caller = co_await ingress::authenticate_caller(state, ingress::client_token(routed.request.headers), std::nullopt, routed.install);
  if (!caller) co_return caller_refusal(caller.error());
  if (text::trim_unicode_space(request->query).empty()) co_return refusal(400, "missing_query", kSearchMissingQuery);
  if (request->query.size() > kMaxSearchQueryBytes) co_return refusal(400, "query_too_long", kSearchQueryTooLong);
  if (!holds(state, *caller, "search")) co_return refusal(403, "forbidden", kSearchForbidden);
  if (!state.search || state.search->providers.empty()) co_return refusal(503, "no_backend", kNoSearchBackend);

  audit::RequestId id = pipeline::next_pipeline_request_id();
  std::string request_id = audit::request_id_hex(id);
  const time::MonotonicTime started = time::system_clock().monotonic_now();
  auto got = co_await search::anthropic_web_search(*state.search, *request);
  std::uint64_t latency = time::elapsed_ms(started, time::system_clock().monotonic_now());
  if (got) {
    got->request_id = request_id;
    got->latency_ms = latency;
  }
  audit::AuditEvent event;
  event.request_id = id;
  event.kind = audit::EventKind::Dispatch;
  event.fields.principal = caller->principal;
  event.fields.message = audit_message(query_hash(request->query), got);
  if (state.audit) {
    auto appended = co_await audit::async_append(*state.audit, std::move(event));
    if (!appended) log::warn(kSearchTarget, kSearchAuditFailed, {{"error", appended.error().message()}});
  }
  if (!got) {
    log::warn(kSearchTarget, kSearchBackendFailed, {{"error", search::display(got.error())}, {"principal", caller->principal}});
    co_return failure_answer(got.error(), request_id);
  }
  co_return net::make_response(200, ingress::kApplicationJson, search::serialize_response(*got));
}

asio::awaitable<net::Response> providers_route(state::HubState state, ingress::RouteRequest routed) {
  auto caller = co_await ingress::authenticate_caller(state, ingress::client_token(routed.request.headers), std::nullopt, routed.install);
  if (!caller) co_return caller_refusal(caller.error());
  std::string out = "[";
  if (state.search) {
    for (const search::ProviderRow& row : search::provider_rows(*state.search)) {
      if (out.size() > 1) out += ',';
      out += "{\"id\":" + json::quoted(row.id) + ",\"supports\":[";
      for (std::size_t i = 0; i < row.modes.size(); ++i) {
        if (i > 0) out += ',';
        out += json::quoted(search::to_string(row.modes[i]));
      }
      out += "],\"estimated_cost_per_1k_usd\":";
      json::append_double(out, row.cost_per_1k_usd);
      out += std::string(",\"is_default\":") + (row.is_default ? "true" : "false") + "}";
    }
  }
  out += ']';
  co_return net::make_response(200, ingress::kApplicationJson, std::move(out));
}

}  // namespace

std::string query_hash(std::string_view query) { return crypto::blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(query.data()), query.size())).substr(0, 16); }

ingress::Handler search_handler(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return search_route(state, std::move(routed)); };
}

ingress::Handler search_providers_handler(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return providers_route(state, std::move(routed)); };
}

}  // namespace zelm::mcp
