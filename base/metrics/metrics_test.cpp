#include "base/metrics/metrics.h"

#include <thread>

#include <gtest/gtest.h>

namespace zelm::metrics {
namespace {

struct HostLabel {
  std::string_view host;
  static constexpr std::array<std::string_view, 1> kNames{"host"};
  std::array<std::string_view, 1> values() const { return {host}; }
};

struct PairLabels {
  std::string_view a;
  std::string_view b;
  static constexpr std::array<std::string_view, 2> kNames{"a", "b"};
  std::array<std::string_view, 2> values() const { return {a, b}; }
};

TEST(FormatFloat, Table) {
  struct Row {
    double value;
    std::string_view expected;
  } rows[] = {
      {0.0, "0.0"},    {1.0, "1.0"},     {0.3, "0.3"},      {512, "512.0"},
      {0.00001, "1e-05"}, {-2.5, "-2.5"}, {1e300 * 1e10, "+Inf"}, {-1e300 * 1e10, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& row : rows) EXPECT_EQ(format_float(row.value), row.expected) << row.value;
}

TEST(Registry, RendersPlainMetricsInRegistrationOrder) {
  Registry registry("app");
  Counter& hits = registry.counter("hits", "Hits seen");
  Gauge& depth = registry.gauge("depth", "Queue depth");
  FloatGauge& load = registry.float_gauge("load", "Load");
  hits.add(3);
  hits.inc();
  depth.set(-2);
  load.set(1.5);
  EXPECT_EQ(registry.render(),
            "# HELP app_hits Hits seen.\n"
            "# TYPE app_hits counter\n"
            "app_hits_total 4\n"
            "# HELP app_depth Queue depth.\n"
            "# TYPE app_depth gauge\n"
            "app_depth -2\n"
            "# HELP app_load Load.\n"
            "# TYPE app_load gauge\n"
            "app_load 1.5\n"
            "# EOF\n");
}

TEST(Registry, EmptyLabelledFamilyWritesNothing) {
  Registry registry("app");
  registry.family<Counter, HostLabel>("calls", "Calls");
  EXPECT_EQ(registry.render(), "# EOF\n");
}

TEST(Registry, HistogramBucketsAreCumulative) {
  Registry registry("app");
  Histogram& latency = registry.histogram("latency", "Latency", {0.1, 1.0});
  latency.observe(0.05);
  latency.observe(0.1);   // on a bound: counts in that bucket
  latency.observe(0.5);
  latency.observe(7.0);   // above every bound: "+Inf" only
  EXPECT_EQ(registry.render(),
            "# HELP app_latency Latency.\n"
            "# TYPE app_latency histogram\n"
            "app_latency_bucket{le=\"0.1\"} 2\n"
            "app_latency_bucket{le=\"1.0\"} 3\n"
            "app_latency_bucket{le=\"+Inf\"} 4\n"
            "app_latency_sum 7.65\n"
            "app_latency_count 4\n"
            "# EOF\n");
}

TEST(Family, MembersAreCreatedOnceAndLabelsEscaped) {
  Registry registry("app");
  auto& calls = registry.family<Counter, PairLabels>("calls", "Calls \"quoted\"\\");
  Counter& first = calls.get({"x", "y"});
  first.inc();
  EXPECT_EQ(&calls.get({"x", "y"}), &first);
  calls.get({"q\"\\\n", "\xff"}).add(2);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(registry.render(),
            "# HELP app_calls Calls \\\"quoted\\\"\\\\.\n"
            "# TYPE app_calls counter\n"
            "app_calls_total{a=\"q\\\"\\\\\\n\",b=\"\xef\xbf\xbd\"} 2\n"
            "app_calls_total{a=\"x\",b=\"y\"} 1\n"
            "# EOF\n");
}

TEST(Family, HistogramMembersCarryTheLeLabelLast) {
  Registry registry("app");
  auto& sizes = registry.histogram_family<HostLabel>("size", "Size", {10});
  sizes.get({"h"}).observe(3);
  EXPECT_EQ(registry.render(),
            "# HELP app_size Size.\n"
            "# TYPE app_size histogram\n"
            "app_size_bucket{host=\"h\",le=\"10.0\"} 1\n"
            "app_size_bucket{host=\"h\",le=\"+Inf\"} 1\n"
            "app_size_sum{host=\"h\"} 3.0\n"
            "app_size_count{host=\"h\"} 1\n"
            "# EOF\n");
}

TEST(Family, ConcurrentUpdatesAndRenderingLoseNothing) {
  Registry registry("app");
  auto& calls = registry.family<Counter, HostLabel>("calls", "Calls");
  Histogram& latency = registry.histogram("latency", "Latency", {1.0});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string host = "h" + std::to_string(t % 3);
      for (int i = 0; i < kPerThread; ++i) {
        calls.get({host}).inc();
        latency.observe(0.5);
        if (i % 1000 == 0) (void)registry.render();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t total = 0;
  for (auto host : {"h0", "h1", "h2"}) total += calls.get({host}).value();
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(latency.snapshot().count, static_cast<std::uint64_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zelm::metrics
