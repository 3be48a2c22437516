/*
 * Tests the rollup handler on a store opened in a scratch directory, with a recorder that writes
 * nothing until it is flushed. Rows therefore show up in an answer only if the handler flushes
 * before it reads. The fixture gives the recorder and the handler the same store, and get() runs
 * one request through the handler without a router. One test swaps in the no-op store and removes
 * the recorder to cover the opposite setup.
 */
#include "hub/admin/observability/usage_routes.h"

#include <gtest/gtest.h>

#include <tuple>

#include "hub/admin/test_support.h"
#include "hub/admin/observability/test_support.h"
#include "hub/call/usage.h"
#include "base/time/clock.h"
#include "hub/store/durable_state.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::observability {
namespace {

using admin::testing::request;

// Holds every row back until flush(), as the rollup recorder may for up
// to its interval.
class HeldRows final : public pipeline::UsageRecorder {
 public:
  explicit HeldRows(std::shared_ptr<usage::UsageStore> store) : store_(std::move(store)) {}
  void record_request(const pipeline::UsageRow& row) override {
    // The names are copied into owned strings because the row is only borrowed for this call.
    held_.push_back({std::string(row.principal), std::string(row.model),
                     usage::delta_for(row.status, row.latency_ms, row.input_tokens, row.output_tokens, row.bytes_in,
                                      row.bytes_out)});
  }
  void flush() override {
    for (const auto& [principal, model, delta] : held_) {
      // Rows are filed under the day of the flush, not the day they were recorded.
      EXPECT_TRUE(store_->add(usage::day_text(time::system_clock().wall_now()), principal, model, delta));
    }
    // Without this a second request would flush the same rows again and double their counts.
    held_.clear();
  }

 private:
  std::shared_ptr<usage::UsageStore> store_;
  std::vector<std::tuple<std::string, std::string, usage::UsageDelta>> held_;
};

class RollupRoute : public admin::testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    auto db = store::open_usage_rollup(store::DurableMode(scratch_.path("data")));
    ASSERT_TRUE(db) << db.error().one_line();
    handles_.usage_store = usage::make_redb_usage(std::move(*db));
    // Must be the store the handler reads, otherwise flushed rows would not appear in the answer.
    state_.usage = std::make_shared<HeldRows>(handles_.usage_store);
  }
  net::Response get(std::string query, std::optional<std::string> bearer) {
    ingress::RouteRequest r = request("GET", "/admin/usage/rollup", {}, std::move(bearer));
    r.request.query = std::move(query);
    return run(usage_rollup_handler(state_, handles_, std::move(r)));
  }

  store::testing::Scratch scratch_;
  Handles handles_;
};

// Three equal calls have to merge into a single row: requests 1+1+1 = 3, and average latency
// (10+10+10)/3 = 10.
TEST_F(RollupRoute, CallsAnsweredBeforeTheRequestAreCounted) {
  std::string key = key_for("reader");
  for (int i = 0; i < 3; ++i) {
    state_.usage->record_request(pipeline::UsageRow{.principal = "key:alice", .model = "m1", .status = 200,
                                                    .latency_ms = 10, .input_tokens = 2, .output_tokens = 3});
  }
  // No dates are given, so this also relies on the default range including today, the day the
  // flush files the rows under.
  net::Response answer = get("group_by=principal", key);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/json; charset=utf-8");
  json::Value body = *json::parse(answer.body);
  // An ASSERT, because the checks below index row 0.
  ASSERT_EQ(body["rows"].size(), 1u) << answer.body;
  EXPECT_EQ(body["rows"].at(0)["requests"], json::Value(3));
  EXPECT_EQ(body["rows"].at(0)["avg_latency_ms"], json::Value(10));
  EXPECT_EQ(body["durable"], json::Value(true));
  EXPECT_EQ(body["group_by"], json::Value("principal"));
}

TEST_F(RollupRoute, RefusalsInTheirOrder) {
  std::string reader = key_for("reader");
  std::string nobody = key_for("nobody");
  // The rows follow the handler's steps: repeated parameter, missing key, key without the read
  // grant, then the dates. In from=x&to=y both dates are bad and `to` is the one reported;
  // 2025-1-5 fails for its missing zero padding.
  const testing::RouteCase cases[] = {
      // The query is read before the caller is admitted.
      {"from=2026-01-01&from=2026-01-02", std::nullopt, 400,
       "Failed to deserialize query string: duplicate field `from`"},
      {"", std::nullopt, 401, "unauthorized\n"},
      {"", nobody, 403, std::string(ingress::kAdminReadForbidden)},
      {"from=x&to=y", reader, 400, "invalid `to`: \"y\"; expected YYYY-MM-DD\n"},
      {"from=2025-1-5", reader, 400, "invalid `from`: \"2025-1-5\"; expected YYYY-MM-DD\n"},
  };
  for (const testing::RouteCase& c : cases) {
    net::Response answer = get(c.query, c.bearer);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
}

TEST_F(RollupRoute, ANoopStoreIsNotDurable) {
  handles_.usage_store = usage::noop_usage();
  // With no recorder the handler has to skip the flush and still answer.
  state_.usage = nullptr;
  net::Response answer = get("from=2026-01-01&to=2026-01-02", key_for("reader"));
  // Comparing the full text pins the sorted key order and the default group_by as well as the
  // values.
  EXPECT_EQ(answer.body,
            R"({"durable":false,"from":"2026-01-01","group_by":"principal_model","rows":[],"to":"2026-01-02",)"
            R"("totals":{"denials":0,"errors":0,"input_tokens":0,"output_tokens":0,"requests":0,"rows":0,"throttles":0}})");
}

}  // namespace
}  // namespace zelm::observability
