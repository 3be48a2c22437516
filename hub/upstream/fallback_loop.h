// hub/upstream/fallback_loop.h: trying the connectors of a call one after
// another, and the set of connectors whose last try failed.
//
// A call whose connector id names a fallback chain tries the chain's
// members in order, each with no model override, until one answers; a
// BadRequest stops the chain at once (a malformed request is not retried
// elsewhere); every other error moves on (a refused upstream credential
// included, see fallback.h), and the last error is the call's. A chain
// that ends in an error logs "fallback chain exhausted". A call without a
// chain tries its one connector once, with the alias model as override.
// A try that comes back after the call's task was cancelled (its client
// went away) ends the run with its outcome: it is not noted in the
// failure set, and no further member is tried.
//
// DispatchFailureSet holds the connectors whose most recent try ended
// Unavailable, Internal or with a 502 (BadGateway): a success
// removes the id, those errors insert it, the others change nothing. Its
// mutex is held only for one update.
//
// Threads: run_chain runs on the caller's task and tries strictly one
// connector at a time; DispatchFailureSet is safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hub/call/pipeline_error.h"
#include "hub/upstream/connector_dispatch.h"
#include "hub/upstream/routing_tables.h"

namespace zelm::pipeline {

inline constexpr std::string_view kEmptyChain = "empty fallback chain";
inline constexpr std::string_view kTryingNext = "fallback: connector failed, trying next";
inline constexpr std::string_view kChainExhausted = "fallback chain exhausted";

class DispatchFailureSet {
 public:
  // Success: removes `connector_id`; Unavailable, Internal or BadGateway:
  // inserts it; anything else: no change.
  void note(std::string_view connector_id, const UpstreamResult& result);
  // Removes `connector_id` (a success, or a connector that no longer exists).
  void forget(std::string_view connector_id);
  [[nodiscard]] bool contains(std::string_view connector_id) const;
  [[nodiscard]] std::vector<std::string> ids() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;  // GUARDED_BY(mutex_)
};

// The connectors a call tries and the message of its Dispatch event.
struct ChainPlan {
  std::optional<std::string> chain;     // the chain's name, when one was found
  std::vector<std::string> connectors;  // in order; empty for an empty chain
  std::string dispatch_message;
};

// `requested_is_proxy`: the requested name (not the resolved id) is a proxy
// connector of the routing snapshot; it picks the mode text "proxy" or
// "wasm". Messages: "fallback_chain={} connectors={}" (ids joined by ","),
// "alias={} connector={} mode={}" when the requested name differs from the
// id, else "connector={} mode={}".
[[nodiscard]] ChainPlan plan_chain(const FallbackChains& chains, std::string_view requested_connector,
                                   std::string_view connector_id, bool requested_is_proxy);

// One try: the connector id and the model override (the alias model for a
// call without a chain, none along a chain).
using TryConnector =
    std::function<boost::asio::awaitable<UpstreamResult>(std::string connector_id, std::optional<std::string> model)>;

// The display form of an error for the fallback warning's `error` field.
using ErrorDisplay = std::function<std::string(const PipelineError&)>;

// Runs `plan`: the outcome of the call's dispatch. Every try but a
// cancelled one is noted in `failures`.
[[nodiscard]] boost::asio::awaitable<UpstreamResult> run_chain(const ChainPlan& plan,
                                                              std::optional<std::string> alias_model,
                                                              TryConnector try_connector,
                                                              DispatchFailureSet& failures,
                                                              const ErrorDisplay& display);

}  // namespace zelm::pipeline
