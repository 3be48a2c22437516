/*
 * Runs the two admin views against the hub fixture's state. One test passes the gate with and
 * without a key; the other calls the summary directly and compares its exact JSON text, so a new,
 * renamed or reordered member breaks it.
 */
#include "hub/admin/views.h"

#include <gtest/gtest.h>

#include "hub/admin/test_support.h"
#include "hub/audit/async_append.h"
#include "hub/egress/egress.h"

namespace zelm::admin {
namespace {

using testing::request;

class ViewsTest : public testing::HubFixture {};

TEST_F(ViewsTest, MetricsRenderTheRegistry) {
  std::string reader = key_for("reader");
  // This refusal must come first: it is the one failure that the last check finds in the rendered
  // registry.
  net::Response refused = run(metrics_handler(state_, request("GET", "/metrics"), Gate{"admin.metrics", AdminGrant::Read}));
  EXPECT_EQ(refused.status, 401u);
  net::Response answer =
      run(metrics_handler(state_, request("GET", "/metrics", "", reader), Gate{"admin.metrics", AdminGrant::Read}));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("content-type").value_or(""),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(answer.body.ends_with("\n# EOF\n"));
  EXPECT_NE(answer.body.find("zelm_auth_failures_total 1\n"), std::string::npos) << "the refusal was counted";
}

TEST_F(ViewsTest, ConfigSummaryCountsAndFlags) {
  // Two of the three entries differ only in case and fold into one host, hence the count of 2
  // below.
  state_.egress = std::make_shared<const pipeline::egress::EgressState>(
      pipeline::egress::build_state({"api.example.com", "API.example.com", "other.example"}));
  key_for("a");
  key_for("b");
  // One append makes the chain length 1.
  run(audit::append_admin_mutation(*log_, "key:x", "t", "one"));
  auto summary = run(config_summary(state_));
  EXPECT_EQ(json::to_string(summary),
            R"({"egress_allow_host_count":2,"keystore_key_count":2,"connectors_loaded":0,"plugins_loaded":0,)"
            R"("policy_principals":6,"log_pull_available":false,"audit_sealing_enabled":false,"audit_chain_length":1})");
  state_.log_file = "hub.log";
  // A hub without egress state must read as 0 hosts.
  state_.egress = nullptr;
  auto again = run(config_summary(state_));
  EXPECT_EQ(again["egress_allow_host_count"].as_u64(), 0u);
  EXPECT_TRUE(again["log_pull_available"].as_bool());
}

}  // namespace
}  // namespace zelm::admin
