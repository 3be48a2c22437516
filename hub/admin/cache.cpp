/*
 * Serves three admin requests on the response cache held in the hub state, which may be absent.
 * Each handler settles the caller's identity before it looks at the cache, because its audit
 * records name that principal. The two changing handlers take the body first and later go through
 * attempt record, change and success record; a failed attempt record ends the request before the
 * change. With no cache, stats and reload answer not implemented, while clear goes on and reports
 * zero.
 */
#include "hub/admin/cache.h"

#include <fmt/format.h>

#include "base/json/decode.h"
#include "base/log/log.h"
#include "hub/admin/answers.h"
#include "hub/admin/push_locks.h"
#include "hub/cache/cache_admin.h"
#include "hub/config/documents.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/pages.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;
namespace cache = pipeline::cache;

constexpr std::string_view kClearAction = "admin.cache.clear";
constexpr std::string_view kReloadAction = "admin.cache.reload";
constexpr std::string_view kClearAuditFailed = "audit-first failed; refusing cache clear";
constexpr std::string_view kReloadAuditFailed = "audit-first failed; refusing cache reload";

struct ClearFilters {
  std::optional<std::string> connector;
  std::optional<std::string> model;
  std::optional<std::string> principal;
};

// A missing filter stays unset. Field errors are looked at only through finish(), so f must not be
// used before that check. Unknown keys are skipped: {"colour":"x"} decodes to the same three unset
// filters as an empty body.
std::expected<ClearFilters, json::ParseError> decode_filters(const json::Value& value) {
  ClearFilters f;
  json::ObjectReader reader(value, "struct CacheClearRequest", json::ObjectReader::Unknown::Ignore);
  reader.optional("connector", f.connector);
  reader.optional("model", f.model);
  reader.optional("principal", f.principal);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return f;
}

net::Response parse_refusal(std::string_view message) {
  return text_response(400, fmt::format("{}{}\n", config::kJsonParseErrorPrefix, message));
}

}  // namespace

asio::awaitable<net::Response> cache_stats(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto actor = co_await authenticate_principal(state, routed.request, gate.label, gate.grant);
  if (!actor) co_return std::move(actor.error());
  if (!state.response_cache) co_return ingress::not_implemented_response();
  cache::CacheStats stats = cache::stats(*state.response_cache);
  // The read stands without its record: no one is refused a view for want
  // of an audit store.
  auto recorded = co_await record(state, *actor, gate.label, fmt::format("entries={} bytes={}", stats.entries, stats.bytes));
  if (!recorded) log::warn(kLogTarget, kStatsAuditFailed, {{"error", recorded.error().one_line()}});
  co_return json_response(cache::serialize_stats(stats));
}

asio::awaitable<net::Response> cache_clear(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto actor = co_await authenticate_principal(state, routed.request, gate.label, gate.grant);
  if (!actor) co_return std::move(actor.error());
  ClearFilters filters;
  // Empty text is not valid JSON, so it skips the decoder and leaves all three filters unset.
  if (!body->empty()) {
    auto read = json::decode_text(*body, decode_filters);
    if (!read) co_return parse_refusal(read.error().message());
    filters = std::move(*read);
  }
  // For {"model":"m"} this gives connector=None model=Some("m") principal=None, so the record
  // tells an absent filter from a given one.
  std::string detail = fmt::format("connector={} model={} principal={}", debug_optional(filters.connector),
                                   debug_optional(filters.model), debug_optional(filters.principal));
  if (auto recorded = co_await attempt(state, *actor, kClearAction, std::move(detail)); !recorded) {
    log::error(kLogTarget, kClearAuditFailed, {{"error", recorded.error().one_line()}});
    co_return text_response(500, std::string(kClearRefused));
  }
  std::uint64_t purged =
      state.response_cache ? cache::purge(*state.response_cache, filters.connector, filters.model, filters.principal) : 0;
  co_await succeeded(state, *actor, kClearAction, fmt::format("purged={}", purged));
  json::Object o;
  o.emplace_back("purged", purged);
  co_return json_response(json::Value(std::move(o)));
}

// Size, syntax and the presence of a cache are checked before the lock is taken, so a refused
// document neither waits for another reload nor leaves an attempt record.
asio::awaitable<net::Response> cache_reload(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto actor = co_await authenticate_principal(state, routed.request, gate.label, gate.grant);
  if (!actor) co_return std::move(actor.error());
  // 262144 bytes pass and 262145 are refused, before any parsing.
  if (body->size() > kCacheBodyLimit) co_return text_response(413, std::string(kCacheBodyTooLarge));
  auto cfg = config::parse_cache_document(*body);
  if (!cfg) co_return parse_refusal(cfg.error().message);
  if (!state.response_cache) co_return ingress::not_implemented_response();
  // The permit lives until the coroutine returns, so the records and the change of one reload are
  // not interleaved with those of another.
  runtime::AsyncSemaphore::Permit held = co_await push_lock(PushKind::Cache).acquire();
  if (auto recorded =
          co_await attempt(state, *actor, kReloadAction, fmt::format("enabled={} rules={}", cfg->enabled, cfg->models.size()));
      !recorded) {
    log::error(kLogTarget, kReloadAuditFailed, {{"error", recorded.error().one_line()}});
    co_return text_response(500, std::string(kReloadRefused));
  }
  cache::CacheReloadSummary summary = cache::reload_config(*state.response_cache, *cfg);
  // The detail comes from the summary the cache returned, whereas the attempt above quotes the
  // parsed document.
  co_await succeeded(state, *actor, kReloadAction, fmt::format("enabled={} rules={}", summary.enabled, summary.rules));
  co_return json_response(cache::serialize_injection_view(summary));
}

}  // namespace zelm::admin
