/*
 * Reads the counters of the shared compression state and replaces its settings. A reload parses
 * the document, waits for the lock, records the attempt, and then lets the state itself accept or
 * refuse the settings. Either result of that swap is followed by its own outcome record before the
 * answer goes out.
 */
#include "hub/admin/compression.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "hub/admin/answers.h"
#include "hub/admin/cache.h"
#include "hub/admin/push_locks.h"
#include "hub/compression/stats.h"
#include "hub/config/documents.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/pages.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kAction = "admin.compression.reload";
constexpr std::string_view kAuditFirstFailed = "audit-first failed; refusing compression reload";

}  // namespace

asio::awaitable<net::Response> compression_stats(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  // This handler writes no record that names the caller, so it only needs to know that the gate
  // was passed.
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  if (!state.compression) co_return ingress::not_implemented_response();
  co_return json_response(state.compression->stats_json());
}

asio::awaitable<net::Response> compression_reload(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto actor = co_await authenticate_principal(state, routed.request, gate.label, gate.grant);
  if (!actor) co_return std::move(actor.error());
  if (body->size() > kCompressionBodyLimit) co_return text_response(413, std::string(kCompressionBodyTooLarge));
  auto cfg = config::parse_compression_fields(*body);
  if (!cfg) co_return text_response(400, fmt::format("{}{}\n", config::kConfigParseErrorPrefix, cfg.error().message));
  if (!state.compression) co_return ingress::not_implemented_response();
  // Held until the coroutine returns, so the settings read for the answer are not those of a later
  // reload through this handler.
  runtime::AsyncSemaphore::Permit held = co_await push_lock(PushKind::Compression).acquire();
  if (auto recorded = co_await attempt(state, *actor, kAction, fmt::format("enabled={}", cfg->enabled)); !recorded) {
    log::error(kLogTarget, kAuditFirstFailed, {{"error", recorded.error().one_line()}});
    co_return text_response(500, std::string(kReloadRefused));
  }
  // The document is moved away here, so its switch has to be read for the attempt detail earlier,
  // and the answer is built from the live settings instead.
  auto swapped = state.compression->swap_runtime_config(std::move(*cfg));
  if (!swapped) {
    co_await failed(state, *actor, kAction, "error=" + swapped.error());
    co_return text_response(400, fmt::format("{}{}\n", config::kInvalidConfigPrefix, swapped.error()));
  }
  const auto& [before, after] = *swapped;
  log::info(kLogTarget, kCompressionReloaded, {{"old", before}, {"new", after}});
  co_await succeeded(state, *actor, kAction, fmt::format("old=[{}] new=[{}]", before, after));
  co_return json_response(config::compression_to_json(*state.compression->settings()));
}

}  // namespace zelm::admin
