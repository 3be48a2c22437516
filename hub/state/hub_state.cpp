#include "hub/state/hub_state.h"

#include "hub/agents/memory.h"
#include "hub/guards/calls_in_flight.h"
#include "hub/observability/install_tracker.h"

namespace zelm::state {

HubState make_hub_state(std::shared_ptr<const config::Config> config, std::shared_ptr<metrics::HubMetrics> metrics,
                        std::optional<std::string> log_file) {
  HubState state;
  state.metrics = std::move(metrics);
  state.log_file = std::move(log_file);
  state.connectors_dir = config->paths.connectors_dir;
  state.connector_health = std::make_shared<runtime::Swappable<ConnectorHealthMap>>(ConnectorHealthMap{});
  state.dispatch_failures = std::make_shared<pipeline::DispatchFailureSet>();
  state.model_aliases = std::make_shared<runtime::Swappable<registry::AliasMap>>(registry::AliasMap{});
  state.registry = registry::placeholder_state();
  state.mcp_upstreams =
      std::make_shared<runtime::Swappable<std::vector<config::McpUpstreamCfg>>>(config->mcp_upstreams);
  auto upstreams = std::make_shared<StreamUpstreams>();
  for (const auto& entry : config->stream_upstreams) (*upstreams)[entry.id] = entry.upstream_url;
  state.stream_upstreams = std::move(upstreams);
  state.ws_message_budget = std::make_shared<net::BodyBudget>(config->server.ws_message_budget_bytes);
  if (const std::uint64_t bound = config->server.ws_max_sessions_per_principal; bound > 0) {
    state.ws_sessions = std::make_shared<guards::CallsInFlight>(bound);
  }
  state.context_limits = std::make_shared<ContextLimits>();
  state.fallback_chains = std::make_shared<const pipeline::FallbackChains>();
  state.passthrough = std::make_shared<const pipeline::PassthroughRegistry>();
  state.egress = std::make_shared<const pipeline::egress::EgressState>();
  state.secrets = secrets::make_default_secrets();
  state.keep_alive = config->context_window.keep_alive;
  state.size_supervised = config->context_window.size_supervised;
  state.refuse_over_limit = config->context_window.refuse_over_limit;
  state.log_bodies = config->audit.log_bodies;
  state.max_body_log_bytes = config->audit.max_body_log_bytes;
  state.policy_local_file = config->policy.local_file;
  state.trust_proxy_hops = config->server.trust_proxy_hops;
  state.installs = std::make_shared<installs::InstallTracker>(nullptr);  // no store until start-up opens one
  state.agent_sessions = std::make_shared<agents::AgentMemory>();
  state.federation_calls = std::make_shared<agents::FederationBudget>();
  state.config = std::move(config);
  return state;
}

}  // namespace zelm::state
