/*
 * Checks the statm parser on fixed texts, a live reading of the test process itself, and the
 * copying of samples into gauges.
 */
#include "hub/process/process_sampler.h"

#include <limits>

#include <gtest/gtest.h>

namespace zelm::process {
namespace {

TEST(ParseStatmRss, Table) {
  struct Row {
    std::string_view text;
    std::optional<std::uint64_t> expected;
    const char* why;
  } rows[] = {
      {"1000 250 30 4 0 90 0\n", 250 * 4096, "resident pages times the page size"},
      {"1000 0 0 0 0 0 0", 0, "zero resident"},
      {"1000", std::nullopt, "one field only"},
      {"", std::nullopt, "empty"},
      {"1000 x 0", std::nullopt, "not a number"},
      {"1 18446744073709551615 0", std::numeric_limits<std::uint64_t>::max(), "overflow saturates"},
  };
  // The page size is fixed at 4096 whatever the machine uses, so the first row must give 250 *
  // 4096 = 1024000.
  for (const auto& row : rows) EXPECT_EQ(parse_statm_rss(row.text, 4096), row.expected) << row.why;
}

TEST(ProcessSample, ReadsThisProcess) {
  ProcessSample sample = read_process_sample();
  // ASSERT ends the test here, before an empty optional is dereferenced.
  ASSERT_TRUE(sample.rss_bytes.has_value());
  EXPECT_GT(*sample.rss_bytes, 0u);
  ASSERT_TRUE(sample.cpu_seconds.has_value());
  EXPECT_GE(*sample.cpu_seconds, 0.0);
}

TEST(ProcessSample, AppliesAndClamps) {
  metrics::HubMetrics metrics;
  apply_process_sample({.rss_bytes = std::numeric_limits<std::uint64_t>::max(), .cpu_seconds = 1.25}, metrics);
  EXPECT_EQ(metrics.process_rss_bytes.value(), std::numeric_limits<std::int64_t>::max());
  // 1.25 is exact in binary, so plain equality holds.
  EXPECT_EQ(metrics.process_cpu_seconds.value(), 1.25);
  // Reuses the gauges set above: their old values must survive an empty sample, which fresh gauges
  // could not show.
  apply_process_sample({.rss_bytes = std::nullopt, .cpu_seconds = std::nullopt}, metrics);
  EXPECT_EQ(metrics.process_rss_bytes.value(), std::numeric_limits<std::int64_t>::max()) << "unreadable: unchanged";
  EXPECT_EQ(metrics.process_cpu_seconds.value(), 1.25);
}

}  // namespace
}  // namespace zelm::process
