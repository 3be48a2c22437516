#include "hub/state/hub_state.h"

#include <gtest/gtest.h>

namespace zelm::state {
namespace {

std::shared_ptr<const config::Config> sample_config() {
  config::Config config;
  config.paths.connectors_dir = "conn";
  config.context_window.keep_alive = "5m";
  config.context_window.size_supervised = false;
  config.context_window.refuse_over_limit = true;
  config.audit.log_bodies = true;
  config.audit.max_body_log_bytes = 77;
  config.policy.local_file = "local.toml";
  config.server.trust_proxy_hops = 2;
  config.mcp_upstreams.push_back(config::McpUpstreamCfg{});
  return std::make_shared<const config::Config>(std::move(config));
}

TEST(HubState, TakesItsValuesFromTheConfiguration) {
  auto metrics = std::make_shared<metrics::HubMetrics>();
  HubState state = make_hub_state(sample_config(), metrics, std::string("hub.log"));
  EXPECT_EQ(state.connectors_dir, "conn");
  EXPECT_EQ(state.keep_alive, "5m");
  EXPECT_FALSE(state.size_supervised);
  EXPECT_TRUE(state.refuse_over_limit);
  EXPECT_TRUE(state.log_bodies);
  EXPECT_EQ(state.max_body_log_bytes, 77u);
  EXPECT_EQ(state.policy_local_file, std::optional<std::string>("local.toml"));
  EXPECT_EQ(state.log_file, std::optional<std::string>("hub.log"));
  EXPECT_EQ(state.trust_proxy_hops, 2u);
  EXPECT_EQ(state.metrics, metrics);
  EXPECT_EQ(state.mcp_upstreams->load()->size(), 1u);
  EXPECT_TRUE(state.connector_health->load()->empty());
  EXPECT_EQ(state.hosts, nullptr);
  // Until their stages run: no proxy client, and empty routing tables.
  EXPECT_EQ(state.proxy_registry, nullptr);
  ASSERT_NE(state.fallback_chains, nullptr);
  EXPECT_TRUE(state.fallback_chains->empty());
  ASSERT_NE(state.passthrough, nullptr);
  EXPECT_TRUE(state.passthrough->routes.empty());
  ASSERT_NE(state.egress, nullptr);
  EXPECT_TRUE(state.egress->allow.empty());
}

TEST(HubState, CopiesShareComponentsAndSwappedValues) {
  HubState state = make_hub_state(sample_config(), std::make_shared<metrics::HubMetrics>(), std::nullopt);
  HubState copy = state;
  auto before = copy.connector_health->load();
  state.connector_health->store(ConnectorHealthMap{{"c1", false}});
  EXPECT_TRUE(before->empty()) << "a reader keeps the value it loaded";
  EXPECT_EQ(copy.connector_health->load()->at("c1"), false) << "every copy sees the new value";
  copy.metrics->auth_failures.inc();
  EXPECT_EQ(state.metrics->auth_failures.value(), 1u);
}

}  // namespace
}  // namespace zelm::state
