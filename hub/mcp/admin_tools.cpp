/*
 * Runs the hub's cache and compression administration for MCP callers. The entry coroutine checks
 * the grant first, answers the two statistics reads directly, and passes each of the three changes
 * to a coroutine of its own. A change writes an attempt event, goes ahead only if that append
 * succeeded, and then writes an outcome event whose own result is dropped. All durable state lives
 * in the components the hub state points to; nothing is kept here between calls.
 */
#include "hub/mcp/admin_tools.h"

#include <fmt/format.h>

#include "base/text/quote.h"
#include "hub/audit/async_append.h"
#include "hub/cache/cache_admin.h"
#include "hub/compression/stats.h"
#include "hub/config/documents.h"

namespace zelm::mcp {
namespace {

namespace asio = boost::asio;
namespace cache = pipeline::cache;

constexpr std::string_view kCacheStats = "zelm_cache_stats";
constexpr std::string_view kCacheClear = "zelm_cache_clear";
constexpr std::string_view kCacheConfig = "zelm_cache_config";
constexpr std::string_view kCompressionStats = "zelm_compression_stats";
constexpr std::string_view kCompressionConfig = "zelm_compression_config";

// Gives nullopt for a missing argument and for one that is not a string, so callers cannot tell
// the two apart.
std::optional<std::string> string_filter(const json::Value& arguments, std::string_view name) {
  const json::Value* v = argument(arguments, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Keeps an absent filter distinct from one whose text happens to be None: the first is written
// bare, the second wrapped in Some(...).
std::string debug_filter(const std::optional<std::string>& filter) {
  return filter ? "Some(" + text::debug_quoted(*filter) + ")" : std::string("None");
}

// Action and detail are taken by value so that they live in this coroutine's frame across the
// append; state and caller are only borrowed and must outlive the await.
asio::awaitable<audit::AppendResult> record(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                            std::string action, std::string detail) {
  // A hub without an audit log gets an error here rather than a silent success, so every tool that
  // checks its attempt event then refuses to change anything.
  if (!state.audit) co_return std::unexpected(audit::AuditError(audit::AuditErrorCode::Closed, std::string("no audit log")));
  co_return co_await audit::append_admin_mutation(*state.audit, caller.principal, std::move(action), std::move(detail));
}

ToolResult not_configured(std::string_view what) { return tool_error(ToolErrorKind::Internal, std::string(what) + " not configured"); }

asio::awaitable<ToolResult> cache_clear(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                        const json::Value& arguments) {
  auto connector = string_filter(arguments, "connector");
  auto model = string_filter(arguments, "model");
  auto principal = string_filter(arguments, "principal");
  // Appended before the purge, with the filters as they were asked for, so the request stays on
  // record even if the purge never finishes.
  auto attempt = co_await record(state, caller, "admin.cache.clear.attempt",
                                 fmt::format("mcp connector={} model={} scope={}", debug_filter(connector),
                                             debug_filter(model), debug_filter(principal)));
  if (!attempt) co_return tool_error(ToolErrorKind::Internal, "audit unavailable; clear refused: " + attempt.error().one_line());
  // A hub without a response cache is not an error here: the count stays 0 and the answer is
  // {"purged":0}.
  std::uint64_t purged = state.response_cache ? cache::purge(*state.response_cache, connector, model, principal) : 0;
  (void)co_await record(state, caller, "admin.cache.clear.success", fmt::format("mcp purged={}", purged));
  // Doubled braces are fmt's escape for literal ones, so a count of 3 gives {"purged":3}.
  co_return fmt::format("{{\"purged\":{}}}", purged);
}

asio::awaitable<ToolResult> cache_config(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                         const json::Value& arguments) {
  // Parsing and the check for a cache both come before the attempt event, so a malformed document
  // or an unconfigured cache leaves no audit record.
  auto cfg = cache::parse_cache_cfg_json(arguments);
  if (!cfg) co_return tool_error(ToolErrorKind::InvalidParams, std::string(config::kConfigParseErrorPrefix) + cfg.error().message);
  if (!state.response_cache) co_return not_configured("response cache");
  auto attempt = co_await record(state, caller, "admin.cache.reload.attempt",
                                 fmt::format("mcp enabled={} rules={}", cfg->enabled, cfg->models.size()));
  if (!attempt) co_return tool_error(ToolErrorKind::Internal, "audit unavailable; reload refused: " + attempt.error().one_line());
  // The success event and the answer are both built from this summary, not from the parsed
  // request.
  cache::CacheReloadSummary summary = cache::reload_config(*state.response_cache, *cfg);
  (void)co_await record(state, caller, "admin.cache.reload.success",
                        fmt::format("mcp enabled={} rules={}", summary.enabled, summary.rules));
  co_return cache::serialize_injection_view(summary);
}

asio::awaitable<ToolResult> compression_config(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                               const json::Value& arguments) {
  // This parser takes text, so the already parsed arguments are written out as JSON again.
  auto cfg = config::parse_compression_fields(json::to_string(arguments));
  if (!cfg) co_return tool_error(ToolErrorKind::InvalidParams, std::string(config::kConfigParseErrorPrefix) + cfg.error().message);
  if (!state.compression) co_return not_configured("transport compression");
  auto attempt = co_await record(state, caller, "admin.compression.reload.attempt", fmt::format("mcp enabled={}", cfg->enabled));
  if (!attempt) co_return tool_error(ToolErrorKind::Internal, "audit unavailable; reload refused: " + attempt.error().one_line());
  // The settings are moved away here, so whatever the attempt event needs from them must be read
  // earlier. Settings that parsed can still be rejected by the swap, which leads to a failure
  // event and an InvalidParams answer.
  auto swapped = state.compression->swap_runtime_config(std::move(*cfg));
  if (!swapped) {
    (void)co_await record(state, caller, "admin.compression.reload.failure", "mcp error=" + swapped.error());
    co_return tool_error(ToolErrorKind::InvalidParams, std::string(config::kInvalidConfigPrefix) + swapped.error());
  }
  (void)co_await record(state, caller, "admin.compression.reload.success",
                        fmt::format("mcp old=[{}] new=[{}]", swapped->first, swapped->second));
  // Read from the component after the swap and not echoed from the request.
  co_return json::to_string(config::compression_to_json(*state.compression->settings()));
}

}  // namespace

// The dispatcher relies on this test before it calls call_admin_tool, which does not report
// unknown names itself.
bool is_admin_tool(std::string_view name) {
  return name == kCacheStats || name == kCacheClear || name == kCacheConfig || name == kCompressionStats ||
         name == kCompressionConfig;
}

asio::awaitable<ToolResult> call_admin_tool(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                            std::string_view name, const json::Value& arguments) {
  // Whatever is not one of the two reads needs the write grant, so a newly added tool is held to
  // the stricter one by default.
  const bool reads = name == kCacheStats || name == kCompressionStats;
  // Comes before every other check, so a caller without the grant does not learn which components
  // are configured.
  if (auto refused = require_grant(state, caller, reads ? "admin:read" : "admin:write")) co_return std::unexpected(*refused);
  if (name == kCacheStats) {
    if (!state.response_cache) co_return not_configured("response cache");
    co_return cache::serialize_stats(cache::stats(*state.response_cache));
  }
  if (name == kCompressionStats) {
    if (!state.compression) co_return not_configured("transport compression");
    co_return json::to_string(state.compression->stats_json());
  }
  if (name == kCacheClear) co_return co_await cache_clear(state, caller, arguments);
  if (name == kCacheConfig) co_return co_await cache_config(state, caller, arguments);
  // The last name is not tested: anything that reaches this point is handled as the compression
  // change, which is why a new tool needs its own branch above.
  co_return co_await compression_config(state, caller, arguments);
}

}  // namespace zelm::mcp
