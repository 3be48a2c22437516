/*
 * Runs the two log handlers directly on the fixture's state, without a listener or router in
 * between. SetUp writes a log of two JSON lines with a line that is no JSON between them, and the
 * tests read it back through pull() for the filtered read and tail() for the JSON array. Both
 * helpers take an optional bearer key, so one table can mix callers without a key and admitted
 * ones. The tests check the order of refusals, the filters, the audit record of a refusal and the
 * answers without a log file.
 */
#include "hub/admin/observability/log_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "hub/admin/test_support.h"
#include "hub/admin/observability/test_support.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::observability {
namespace {

using admin::testing::request;

class LogRoutes : public admin::testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    state_.log_file = scratch_.path("zelm.log");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a handler opens the file.
    std::ofstream(*state_.log_file) << R"({"timestamp":"2026-12-14T13:00:00Z","level":"INFO","fields":{"message":"a"},"target":"zelm_hub::admin"})"
                                    << "\nnot json\n"
                                    << R"({"timestamp":"2026-12-14T14:00:00Z","level":"ERROR","fields":{"message":"b"},"target":"zelm_hub::ingress"})"
                                    << "\n";
  }
  net::Response pull(std::string query, std::optional<std::string> bearer) {
    ingress::RouteRequest r = request("GET", "/admin/logs", {}, std::move(bearer));
    r.request.query = std::move(query);
    // The gate is built by hand here; its label is what the audit message "auth rejected at
    // admin.logs" ends with.
    return run(admin_logs_handler(state_, std::move(r), admin::Gate{"admin.logs", admin::AdminGrant::Read}));
  }
  net::Response tail(std::optional<std::string> bearer) {
    return run(logs_handler(state_, request("GET", "/logs", {}, std::move(bearer))));
  }

  store::testing::Scratch scratch_;
};

TEST_F(LogRoutes, PullAnswersInTheirOrder) {
  std::string key = key_for("reader");
  // The first three rows carry no key and still get 400, which shows the query is read before the
  // gate. A bare "+" decodes to a space, so the `since` with "+01:00" is refused, while the later
  // row escapes it as %2B and passes. "level=warning" is a lower bound: it keeps the ERROR line
  // and drops the INFO one.
  const testing::RouteCase cases[] = {
      {"limit=abc", std::nullopt, 400, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=-1", std::nullopt, 400, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"level=a&level=b", std::nullopt, 400, "Failed to deserialize query string: duplicate field `level`"},
      {"", std::nullopt, 401, "unauthorized\n"},
      {"since=2026-12-14T14:00:00+01:00", key, 400,
       "invalid `since`: \"2026-12-14T14:00:00 01:00\"; expected RFC 3339\n"},
      {"until=x\"y", key, 400, "invalid `until`: \"x\\\"y\"; expected RFC 3339\n"},
      {"level=fatal", key, 400, "invalid `level`: \"fatal\"; expected trace|debug|info|warn|error\n"},
      {"level=warning", key, 200,
       R"({"timestamp":"2026-12-14T14:00:00Z","level":"ERROR","fields":{"message":"b"},"target":"zelm_hub::ingress"})"
       "\n"},
      {"target=zelm_hub::adm&since=2026-12-14T13%3A00%3A00%2B00%3A00&limit=%2B0", key, 200,
       R"({"timestamp":"2026-12-14T13:00:00Z","level":"INFO","fields":{"message":"a"},"target":"zelm_hub::admin"})"
       "\n"},
      {"target=nothing", key, 200, ""},
  };
  for (const testing::RouteCase& c : cases) {
    net::Response answer = pull(c.query, c.bearer);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
  EXPECT_EQ(pull("", key).headers.get("content-type").value_or(""), "application/jsonl; charset=utf-8");
  // The refused caller is on the chain, the refused query is not.
  std::vector<std::string> messages = audit_messages();
  // Just the row with an empty query and no key reaches the gate and fails there, hence exactly
  // one record.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "auth rejected at admin.logs"), 1);
}

TEST_F(LogRoutes, WithoutALogFile) {
  state_.log_file.reset();
  std::string key = key_for("reader");
  EXPECT_EQ(pull("", key).status, 503u);
  EXPECT_EQ(pull("", key).body, std::string(kLogPullDisabled));
  EXPECT_EQ(tail(key).status, 503u);
  EXPECT_EQ(tail(key).body, "logging to file not configured");
}

TEST_F(LogRoutes, TailIsAJsonArrayOfTheLastLines) {
  EXPECT_EQ(tail(std::nullopt).status, 401u);
  EXPECT_EQ(tail(key_for("nobody")).status, 403u);
  net::Response answer = tail(key_for("reader"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/json");
  // The line "not json" is left out, and the kept lines stay in file order.
  EXPECT_EQ(answer.body,
            R"([{"timestamp":"2026-12-14T13:00:00Z","level":"INFO","fields":{"message":"a"},"target":"zelm_hub::admin"},)"
            "\n"
            R"({"timestamp":"2026-12-14T14:00:00Z","level":"ERROR","fields":{"message":"b"},"target":"zelm_hub::ingress"}])");
  // Parsing the whole body also checks the brackets and separators around the lines.
  ASSERT_TRUE(json::parse(answer.body));
}

}  // namespace
}  // namespace zelm::observability
