/*
 * Checks the text parsers and the assembled report without reading the machine's own files. The
 * first test feeds sample memory and mount text to the parsers; the second fills a performance
 * table directly, then runs model_rows, recent_rows and telemetry_report on it and compares the
 * whole JSON text. That text is written without sorting, so it also pins the member order.
 */
#include "hub/observability/telemetry.h"

#include <gtest/gtest.h>

namespace zelm::perf {
namespace {

// Gives the table the key function its constructor takes. The test picks its own keys, and no
// "(unknown)" row is expected.
std::string_view any_key(const LocalModels&, std::optional<std::string_view>, bool) { return "(unknown)"; }

TEST(TelemetryHost, MemoryAndMounts) {
  // MemFree stands before MemAvailable and an unrelated key follows, so matching has to go by
  // name, not by position.
  MemoryFigures m = parse_meminfo("MemTotal:       16307868 kB\nMemFree:          512000 kB\n"
                                  "MemAvailable:    8000000 kB\nBuffers: 1 kB\n");
  EXPECT_EQ(m.total, 16307868ULL * 1024);
  EXPECT_EQ(m.free, 512000ULL * 1024);
  EXPECT_EQ(m.available, 8000000ULL * 1024);

  std::vector<std::string> points = mount_points(
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "30 22 8:2 / /data rw - ext4 /dev/sda2 rw\n"
      "31 22 8:3 / /data\\040disk rw - ext4 /dev/sda3 rw\n"
      "32 22 8:4 / /data rw - ext4 /dev/sda4 rw\n");
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/data", "/data disk", "/data"}));
  EXPECT_EQ(covering_mount(points, "/data/models"), 3u);  // the later of two equal points
  EXPECT_EQ(covering_mount(points, "/database/models"), 0u);  // whole components only
  EXPECT_EQ(covering_mount(points, "/data disk/m"), 2u);
  // Without a root mount in the list, nothing covers /srv.
  EXPECT_FALSE(covering_mount({"/data"}, "/srv"));
}

TEST(TelemetryModels, WindowsLimitsAndRecentCalls) {
  PerfTable table(&any_key);
  // Ten hours from the clock's origin leaves room to subtract 901 s without going below zero.
  time::MonotonicTime now{std::chrono::hours(10)};
  table.with_lock([&](PerfData& d) {
    ModelPerf& m = d.per_model["m1"];
    m.requests = 3;
    m.errors = 1;
    m.last_used_ms = 1700;
    // This sample is one second too old and the next sits exactly on the limit. Only the second
    // counts, so p50 and p95 are both 20 and the 40 shows up nowhere.
    m.window.push_back(PerfSample{.ttft_ms = 40, .at = now - std::chrono::seconds(901)});
    m.window.push_back(PerfSample{.decode_tps = 12.5, .ttft_ms = 20, .at = now - std::chrono::seconds(900)});
    // Loses its only sample but keeps a row, without quantiles and with window_samples 0.
    d.per_model["old"].window.push_back(PerfSample{.ttft_ms = 1, .at = now - std::chrono::seconds(901)});
    d.limits["m1"] = ContextLimit{8192, LimitSource::Probed};
    // Has a limit but no entry, so its row comes from the second pass of model_rows.
    d.limits["quiet"] = ContextLimit{4096, LimitSource::Planned};
    // Leaves output_tokens unset, so the expected text has no such key.
    d.recent.push_back(RecentRequest{.input_tokens = 5, .model = "m1", .principal = "key:a", .ts_ms = 1700,
                                     .latency_ms = 30, .status = 200});
  });
  json::Value models = model_rows(table, now);
  json::Value requests = recent_rows(table);
  json::Object jobs;
  jobs.emplace_back("rows", json::Array{});
  jobs.emplace_back("queue_depth", 0);
  jobs.emplace_back("resume_count", 0);
  jobs.emplace_back("bytes_per_sec", json::Object{});
  // Built by hand because real host figures differ between machines.
  json::Object host;
  host.emplace_back("models_dir", "/m");
  json::Value report = telemetry_report(std::move(jobs), std::move(models), json::Array{}, std::move(host),
                                        std::move(requests));
  EXPECT_EQ(json::to_string(report),
            R"({"v":1,"jobs":{"rows":[],"queue_depth":0,"resume_count":0,"bytes_per_sec":{}},"models":{)"
            R"("m1":{"requests":3,"errors":1,"decode_tps":{"p50":12.5,"p95":12.5},"ttft_ms":{"p50":20,"p95":20},)"
            R"("ctx_limit":8192,"ctx_limit_source":"probed","over_context":0,"last_used_ms":1700,"window_samples":1},)"
            R"("old":{"requests":0,"errors":0,"over_context":0,"window_samples":0},)"
            R"("quiet":{"requests":0,"errors":0,"ctx_limit":4096,"ctx_limit_source":"planned","over_context":0,)"
            R"("window_samples":0}},"backends":[],"host":{"models_dir":"/m"},)"
            R"("requests":[{"ts_ms":1700,"model":"m1","principal":"key:a","input_tokens":5,"latency_ms":30,)"
            R"("status":200}]})");
}

}  // namespace
}  // namespace zelm::perf
