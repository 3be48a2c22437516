/*
 * Plans which connectors a call tries, runs them one after another, and remembers which ones
 * failed last. plan_chain turns a connector id into a ChainPlan, and run_chain then awaits the
 * caller's try function for each member of that plan. After each try the task's cancellation state
 * is read before the result goes into the DispatchFailureSet, so an abandoned call leaves no mark
 * there.
 */
#include "hub/upstream/fallback_loop.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.h"

namespace zelm::pipeline {
namespace {

constexpr std::string_view kTarget = "zelm_hub::pipeline";
constexpr std::string_view kChainMessage = "fallback_chain={} connectors={}";
constexpr std::string_view kAliasMessage = "alias={} connector={} mode={}";
constexpr std::string_view kConnectorMessage = "connector={} mode={}";

// Throttled and BadRequest are among the errors left out, so they neither add a connector nor
// clear an earlier entry.
bool inserts(const PipelineError& error) {
  return std::holds_alternative<Unavailable>(error) || std::holds_alternative<Internal>(error) ||
         std::holds_alternative<BadGateway>(error);
}

}  // namespace

void DispatchFailureSet::note(std::string_view connector_id, const UpstreamResult& result) {
  if (result) {
    forget(connector_id);
    return;
  }
  if (!inserts(result.error())) return;
  std::lock_guard lock(mutex_);
  ids_.emplace(connector_id);
}

void DispatchFailureSet::forget(std::string_view connector_id) {
  std::lock_guard lock(mutex_);
  // The set's std::less<> lets find compare the string_view directly, without building a
  // std::string; an id that is not there is simply ignored.
  if (auto it = ids_.find(connector_id); it != ids_.end()) ids_.erase(it);
}

bool DispatchFailureSet::contains(std::string_view connector_id) const {
  std::lock_guard lock(mutex_);
  return ids_.find(connector_id) != ids_.end();
}

std::vector<std::string> DispatchFailureSet::ids() const {
  std::lock_guard lock(mutex_);
  // The copy is complete before the lock is released, so the caller gets a consistent snapshot in
  // the set's sorted order.
  return {ids_.begin(), ids_.end()};
}

ChainPlan plan_chain(const FallbackChains& chains, std::string_view requested_connector,
                     std::string_view connector_id, bool requested_is_proxy) {
  ChainPlan plan;
  // A found chain wins even when its member list is empty; the plan then has a name but no
  // connectors, which run_chain answers with an error.
  if (auto found = chains.find(std::string(connector_id)); found != chains.end()) {
    plan.chain = found->first;
    plan.connectors = found->second;
    plan.dispatch_message = fmt::format(kChainMessage, found->first, fmt::join(found->second, ","));
    return plan;
  }
  const std::string_view mode = requested_is_proxy ? "proxy" : "wasm";
  plan.connectors.emplace_back(connector_id);
  // Requested "fast" resolved to "claude" gives "alias=fast connector=claude ..."; equal names
  // give the shorter form.
  plan.dispatch_message = requested_connector != connector_id
                              ? fmt::format(kAliasMessage, requested_connector, connector_id, mode)
                              : fmt::format(kConnectorMessage, connector_id, mode);
  return plan;
}

// The plan, failure set and display function are held by reference across suspensions, so the
// caller must keep them alive until the coroutine finishes.
boost::asio::awaitable<UpstreamResult> run_chain(const ChainPlan& plan, std::optional<std::string> alias_model,
                                                 TryConnector try_connector, DispatchFailureSet& failures,
                                                 const ErrorDisplay& display) {
  // The cancellation state is read without suspending: a cancelled task
  // cannot suspend again.
  auto cancelled = [](const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
  };
  if (!plan.chain) {
    // front() relies on plan_chain having put exactly one id into a plan without a chain name.
    const std::string& id = plan.connectors.front();
    UpstreamResult outcome = co_await try_connector(id, std::move(alias_model));
    const boost::asio::cancellation_state task = co_await boost::asio::this_coro::cancellation_state;
    if (cancelled(task)) co_return outcome;
    failures.note(id, outcome);
    co_return outcome;
  }
  // This starting value survives only when the chain has no members; otherwise the first
  // uncancelled try replaces it.
  UpstreamResult outcome = std::unexpected(PipelineError(Unavailable{std::string(kEmptyChain)}));
  for (const std::string& id : plan.connectors) {
    UpstreamResult tried = co_await try_connector(id, std::nullopt);
    const boost::asio::cancellation_state task = co_await boost::asio::this_coro::cancellation_state;
    if (cancelled(task)) co_return tried;
    failures.note(id, tried);
    if (tried || std::holds_alternative<BadRequest>(tried.error())) {
      outcome = std::move(tried);
      break;
    }
    // Logged before the move below, because the error text is still read from the tried result.
    log::warn(kTarget, kTryingNext, {{"connector", id}, {"error", display(tried.error())}});
    outcome = std::move(tried);
  }
  // A chain stopped by BadRequest also arrives here with an error, so it logs this line as well.
  if (!outcome) log::error(kTarget, kChainExhausted, {{"chain", *plan.chain}});
  co_return outcome;
}

}  // namespace zelm::pipeline
