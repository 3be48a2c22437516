#include "hub/admin/observability/alb_routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/fake_service.h"
#include "hub/admin/test_support.h"
#include "net/client/http_client.h"
#include "net/runtime/runtime.h"

namespace zelm::observability {
namespace {

using admin::testing::request;

// Sets environment variables for one test and puts back what was there.
class EnvScope {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class AlbRoutes : public admin::testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    for (const char* name : {"ZELM_ALB_LOG_BUCKET", "ZELM_ALB_LOG_PREFIX", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3",
                             "AWS_ENDPOINT_URL_CLOUDWATCH", "AWS_SESSION_TOKEN", "AWS_PROFILE"}) {
      env_.unset(name);
    }
    env_.set("AWS_ACCESS_KEY_ID", "AKIDFAKE");
    env_.set("AWS_SECRET_ACCESS_KEY", "fake-secret-key");
    env_.set("AWS_REGION", "eu-west-1");
    auto rt = runtime::Runtime::start(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
  }
  net::Response get(std::string path, std::optional<std::string> bearer) {
    ingress::RouteRequest r = request("GET", path, {}, std::move(bearer));
    if (path == "/admin/alb-logs") return rt_->block_on(alb_logs(state_, handles_, std::move(r)));
    if (path == "/admin/alb-metrics") return rt_->block_on(alb_metrics(state_, handles_, std::move(r)));
    return rt_->block_on(admin_metrics(state_, handles_, std::move(r)));
  }

  EnvScope env_;
  std::unique_ptr<runtime::Runtime> rt_;
  Handles handles_;
};

TEST_F(AlbRoutes, GuardFirstThenTheFeatureSwitch) {
  std::string reader = key_for("reader");
  std::string nobody = key_for("nobody");
  env_.set("ZELM_ALB_LOG_BUCKET", "logs");
  EXPECT_EQ(get("/admin/alb-logs", nobody).status, 403U) << "refused before the settings are read";
  EXPECT_EQ(get("/admin/alb-metrics", std::nullopt).status, 401U);
  env_.set("ZELM_ALB_LOG_BUCKET", "");
  for (std::string path : {"/admin/alb-logs", "/admin/alb-metrics"}) {
    net::Response off = get(path, reader);
    EXPECT_EQ(off.status, 503U) << path;
    EXPECT_EQ(off.body, "ALB observability feature off (ZELM_ALB_LOG_BUCKET unset)\n") << path;
    EXPECT_EQ(off.headers.get("content-type").value_or(""), "text/plain; charset=utf-8") << path;
  }
  net::Response metrics = get("/admin/metrics", reader);
  EXPECT_EQ(metrics.status, 200U) << "the metric view does not depend on the load balancer";
  EXPECT_EQ(metrics.headers.get("content-type").value_or(""),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(metrics.body.ends_with("\n# EOF\n")) << metrics.body;
  EXPECT_NE(metrics.body.find("# TYPE "), std::string::npos);
  EXPECT_EQ(get("/admin/metrics", nobody).status, 403U);
}

TEST_F(AlbRoutes, ReadErrorsAnswer502WithTheirText) {
  std::string reader = key_for("reader");
  env_.set("ZELM_ALB_LOG_BUCKET", "logs");
  env_.set("AWS_ENDPOINT_URL", "http://127.0.0.1:9");
  net::Response logs = get("/admin/alb-logs", reader);
  EXPECT_EQ(logs.status, 502U);
  EXPECT_TRUE(logs.body.starts_with("alb logs: request to http://127.0.0.1:9/")) << logs.body;
  EXPECT_TRUE(logs.body.ends_with("\n"));
  net::Response metrics = get("/admin/alb-metrics", reader);
  EXPECT_EQ(metrics.status, 502U);
  EXPECT_TRUE(metrics.body.starts_with("alb metrics: request to http://127.0.0.1:9/ failed: ")) << metrics.body;
}

TEST_F(AlbRoutes, AnswersFromTheFake) {
  fakes::FakeService fake("alb_fake.py");
  std::string reader = key_for("reader");
  env_.set("ZELM_ALB_LOG_BUCKET", "logs");
  env_.set("AWS_ENDPOINT_URL", fake.url() + "/");
  auto client = net::HttpClient::create(rt_->io().get_executor(), net::ClientOptions{});
  ASSERT_TRUE(client);
  net::ClientRequest knob;
  knob.method = "POST";
  knob.url = fake.url() + "/_fake/metrics";
  knob.body = R"({"status":200,"body":"{\"MetricDataResults\":[{\"Id\":\"e5xx\",\"Values\":[5,3,0]},)"
              R"({\"Id\":\"tavg\",\"Values\":[0.5,1.5]},{\"Id\":\"p99\",\"Values\":[-1]}]}"})";
  auto set = rt_->block_on(client->send(std::move(knob)));
  ASSERT_TRUE(set && set->status == 200);

  net::Response metrics = get("/admin/alb-metrics", reader);
  ASSERT_EQ(metrics.status, 200U) << metrics.body;
  EXPECT_EQ(metrics.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(metrics.body,
            R"({"elb_5xx":8.0,"target_5xx":0.0,"request_count":0.0,"target_time_p99_s":0.0,"target_time_avg_s":1.0,)"
            R"("active_conns":0.0,"rejected_conns":0.0,"series_5xx":[0.0,3.0,5.0]})"
            "\n");
  net::Response logs = get("/admin/alb-logs", reader);
  ASSERT_EQ(logs.status, 200U) << logs.body;
  EXPECT_EQ(logs.body, "{\"entries\":[]}\n") << "an empty bucket has no entries";
}

}  // namespace
}  // namespace zelm::observability
