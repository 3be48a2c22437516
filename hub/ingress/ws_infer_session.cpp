#include "hub/ingress/ws_infer_session.h"

#include <chrono>

#include "base/text/quote.h"
#include "hub/guards/qos_limiter.h"
#include "hub/guards/vault/vault.h"
#include "hub/pipeline/contract.h"
#include "hub/registry/aliases.h"
#include "hub/upstream/connector_dispatch.h"
#include "hub/upstream/proxy_call.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

// The integer part, then the fraction (of `scale` digits' width) without
// trailing zeros, then the unit.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction > 0) {
    std::string frac = std::to_string(fraction);
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quoted(items[i]);
  }
  return out + "]";
}

std::optional<pipeline::PipelineError> admit(const StreamSession& s) {
  const state::HubState& state = s.state;
  if (!state.qos || state.qos->admit(s.principal, s.groups, s.connector_id) != guards::Admission::Throttled) {
    return std::nullopt;
  }
  auto wait = state.qos->retry_after(s.principal, s.connector_id);
  if (wait < std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds::zero();
  auto ns = static_cast<std::uint64_t>(wait.count());
  if (state.metrics) state.metrics->rate_limit_throttles.inc();
  return pipeline::Throttled{pipeline::RetryAfter{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)}};
}

// Tier 1 only: counts every match and refuses only in block mode.
std::optional<pipeline::PipelineError> check_vault(const StreamSession& s, std::string_view body) {
  const auto& vault = s.state.vault;
  if (!vault) return std::nullopt;
  std::vector<vault::Match> matches = vault->matched_rules(body);
  if (matches.empty()) return std::nullopt;
  const vault::VaultMode mode = vault->mode();
  std::string_view label = mode == vault::VaultMode::Block     ? "block"
                           : mode == vault::VaultMode::Observe ? "observe"
                                                               : "unknown";
  if (s.state.metrics) {
    for (const auto& m : matches) s.state.metrics->vault_matches.get({.mode = label, .rule = m.rule}).inc();
  }
  if (mode != vault::VaultMode::Block) return std::nullopt;
  // The tokens of this masking never enter the token store: the message
  // is refused, so nothing will be unmasked.
  vault::ScanOutcome masked = vault->scan_and_mask(body, s.principal, true);
  pipeline::VaultBlocked blocked;
  for (const auto& m : matches) blocked.rules.emplace_back(m.rule);
  blocked.matches = matches.size();
  blocked.masked_body = std::move(masked.text);
  return blocked;
}

}  // namespace

std::string duration_text(pipeline::RetryAfter wait) {
  if (wait.seconds > 0) return decimal(wait.seconds, wait.nanos, 9, "s");
  const std::uint64_t ns = wait.nanos;
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

std::string session_error_text(const pipeline::PipelineError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, pipeline::Throttled>) {
          return "Throttled { retry_after: " + duration_text(e.retry_after) + " }";
        } else if constexpr (std::is_same_v<E, pipeline::VaultBlocked>) {
          std::string masked = e.masked_body ? "Some(" + text::debug_quoted(*e.masked_body) + ")" : "None";
          return "VaultBlocked { rules: " + quoted_list(e.rules) + ", matches: " + std::to_string(e.matches) +
                 ", masked_body: " + masked + " }";
        } else if constexpr (std::is_same_v<E, pipeline::BadRequest>) {
          return "BadRequest(" + text::debug_quoted(e.message) + ")";
        } else if constexpr (std::is_same_v<E, pipeline::Internal>) {
          return "Internal(" + text::debug_quoted(e.message) + ")";
        } else if constexpr (std::is_same_v<E, pipeline::Unavailable>) {
          return "Unavailable(" + text::debug_quoted(e.message) + ")";
        } else if constexpr (std::is_same_v<E, pipeline::BadGateway>) {
          return "BadGateway(" + text::debug_quoted(e.message) + ")";
        } else if constexpr (std::is_same_v<E, pipeline::Unauthorized>) {
          return "Unauthorized";
        } else if constexpr (std::is_same_v<E, pipeline::Forbidden>) {
          return "Forbidden";
        } else if constexpr (std::is_same_v<E, pipeline::ContentDenied>) {
          return "ContentDenied";
        } else {
          return "ContextOverflow { model: " + text::debug_quoted(e.model) +
                 ", estimated_tokens: " + std::to_string(e.estimated_tokens) +
                 ", limit_tokens: " + std::to_string(e.limit_tokens) + " }";
        }
      },
      error);
}

asio::awaitable<std::expected<std::string, pipeline::PipelineError>> answer_message(const StreamSession& session,
                                                                                    std::string body) {
  if (auto refused = admit(session)) co_return std::unexpected(std::move(*refused));
  if (auto refused = check_vault(session, body)) co_return std::unexpected(std::move(*refused));

  const state::HubState& state = session.state;
  std::shared_ptr<const pipeline::proxy::ProxyRegistry> registry =
      state.proxy_registry ? state.proxy_registry->load() : nullptr;
  if (!registry || !registry->connectors.contains(session.connector_id)) {
    // A WebAssembly connector: the call takes a request id as any would,
    // and no plug-in host has loaded the connector.
    (void)pipeline::next_request_number();
    co_return std::unexpected(pipeline::Internal{std::string(kConnectorNotFound)});
  }
  std::shared_ptr<const registry::AliasMap> aliases =
      state.model_aliases ? state.model_aliases->load() : std::make_shared<const registry::AliasMap>();
  std::optional<std::string> model = pipeline::peek_model(body);
  std::optional<std::string> override_model =
      pipeline::resolve_connector_alias(*aliases, session.requested, session.connector_id, model);
  auto answer = co_await pipeline::proxy::call_connector(*registry, session.connector_id, std::move(body),
                                                         std::move(override_model),
                                                         pipeline::proxy_call_options(state.egress));
  if (!answer) co_return std::unexpected(pipeline::Internal{answer.error().text()});
  co_return std::move(*answer);
}

asio::awaitable<void> ws_infer_session(net::WebSocket& client, StreamSession session) {
  std::uint64_t messages = 0;
  for (;;) {
    auto frame = co_await client.read();
    if (!frame) break;
    ++messages;
    auto answer = co_await answer_message(session, std::move(frame->payload));
    if (answer) {
      if (!co_await client.write(net::WsKind::Binary, *answer)) break;
      continue;
    }
    const bool throttled = std::holds_alternative<pipeline::Throttled>(answer.error());
    (void)co_await client.write(net::WsKind::Text, session_error_text(answer.error()));
    if (!throttled) break;
  }
  co_await record_stream_close(session, messages);
}

}  // namespace zelm::ingress
