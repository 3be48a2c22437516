/*
 * Checks what HubMetrics renders and how its handles behave. Each test builds its own HubMetrics,
 * so counts start from zero and the tests share no state. Most record through a family's
 * get(labels) or stage_duration(), call render() once and compare the resulting text, either whole
 * or by exact lines. The text is a snapshot, so recording has to come before render(). The
 * expected strings fix names, label order, help texts and number formats, so a change to any of
 * these in the registry shows up here.
 */
#include "base/metrics/hub_metrics.h"

#include <gtest/gtest.h>

namespace zelm::metrics {
namespace {

// Cuts the text at each newline and tests the start of every piece, so a prefix found in the
// middle of a line, such as inside a help text, is not counted. A last line without a newline
// still counts, because end falls back to the text size and the next pos lies past it, which ends
// the loop.
std::size_t count_lines_starting(const std::string& text, std::string_view prefix) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(pos, end - pos).starts_with(prefix)) ++count;
    pos = end + 1;
  }
  return count;
}

// A family without labels has its one sample from construction and renders as zero at once, while
// a labelled family stays out until a label set is used. The whole text is compared, so order,
// help texts and the closing EOF line are all fixed. It also shows the number formats: integer
// gauges print 0, the float gauge prints 0.0.
TEST(HubMetrics, FreshRegistryListsTheTenUnlabelledFamilies) {
  HubMetrics metrics;
  std::string text = metrics.render();
  EXPECT_EQ(count_lines_starting(text, "# TYPE "), 10u);
  // Ten type lines less the two process ones (rss and cpu) leaves 8, which also shows that every
  // family carries the zelm_ prefix.
  EXPECT_EQ(count_lines_starting(text, "# TYPE zelm_") - count_lines_starting(text, "# TYPE zelm_process"), 8u);
  EXPECT_EQ(text,
            "# HELP zelm_audit_appends Total audit chain appends (including failed ones).\n"
            "# TYPE zelm_audit_appends counter\n"
            "zelm_audit_appends_total 0\n"
            "# HELP zelm_audit_mirror_sent Audit events confirmed stored in the durable trace store.\n"
            "# TYPE zelm_audit_mirror_sent counter\n"
            "zelm_audit_mirror_sent_total 0\n"
            "# HELP zelm_audit_mirror_dropped Audit events the durable-store mirror could not store "
            "(best-effort drops).\n"
            "# TYPE zelm_audit_mirror_dropped counter\n"
            "zelm_audit_mirror_dropped_total 0\n"
            "# HELP zelm_auth_failures Total authentication failures (invalid / missing bearer token).\n"
            "# TYPE zelm_auth_failures counter\n"
            "zelm_auth_failures_total 0\n"
            "# HELP zelm_rate_limit_throttles Total requests rejected by the per-principal rate limiter.\n"
            "# TYPE zelm_rate_limit_throttles counter\n"
            "zelm_rate_limit_throttles_total 0\n"
            "# HELP zelm_inflight_requests In-flight ingress requests currently being served.\n"
            "# TYPE zelm_inflight_requests gauge\n"
            "zelm_inflight_requests 0\n"
            "# HELP zelm_process_rss_bytes Resident set size of the Hub process (bytes).\n"
            "# TYPE zelm_process_rss_bytes gauge\n"
            "zelm_process_rss_bytes 0\n"
            "# HELP zelm_process_cpu_seconds Cumulative CPU time consumed by the Hub process (seconds).\n"
            "# TYPE zelm_process_cpu_seconds gauge\n"
            "zelm_process_cpu_seconds 0.0\n"
            "# HELP zelm_cache_entries Live response-cache entry count.\n"
            "# TYPE zelm_cache_entries gauge\n"
            "zelm_cache_entries 0\n"
            "# HELP zelm_cache_bytes Live response-cache size in compressed bytes.\n"
            "# TYPE zelm_cache_bytes gauge\n"
            "zelm_cache_bytes 0\n"
            "# EOF\n");
}

// The HELP and TYPE lines carry the bare family name; only the sample line of a counter gets the
// _total suffix. The three lines are searched for as one string, so they must follow each other
// directly.
TEST(HubMetrics, RequestCounterHelpAndSampleNames) {
  HubMetrics metrics;
  metrics.requests.get({"x", RequestOutcome::Throttled}).inc();
  std::string text = metrics.render();
  EXPECT_NE(text.find("# HELP zelm_requests Total ingress requests by connector and outcome.\n"
                      "# TYPE zelm_requests counter\n"
                      "zelm_requests_total{connector=\"x\",outcome=\"Throttled\"} 1\n"),
            std::string::npos);
  // Registration order: requests is the first family.
  EXPECT_TRUE(text.starts_with("# HELP zelm_requests "));
}

// Buckets are cumulative: 0.3 is above 0.25 and not above 0.5, so each bucket up to 0.25 reads 0
// and each from 0.5 on reads 1, including +Inf.
TEST(HubMetrics, LatencyObservationLandsInTheRightBuckets) {
  HubMetrics metrics;
  metrics.request_latency_seconds.get({"x"}).observe(0.3);
  std::string text = metrics.render();
  struct Row {
    std::string_view le;
    int count;
  } rows[] = {{"0.005", 0}, {"0.01", 0},  {"0.025", 0}, {"0.05", 0}, {"0.1", 0}, {"0.25", 0}, {"0.5", 1},
              {"1.0", 1},   {"2.5", 1},   {"5.0", 1},   {"10.0", 1}, {"30.0", 1}, {"+Inf", 1}};
  for (const auto& row : rows) {
    // The trailing newline is part of the search text, so a count of 1 cannot match the start of
    // 10 or 12.
    std::string line = "zelm_request_latency_seconds_bucket{connector=\"x\",le=\"" + std::string(row.le) +
                       "\"} " + std::to_string(row.count) + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find("zelm_request_latency_seconds_sum{connector=\"x\"} 0.3\n"), std::string::npos);
  EXPECT_NE(text.find("zelm_request_latency_seconds_count{connector=\"x\"} 1\n"), std::string::npos);
}

// 10000 is greater than the bound 8192, so that bucket stays 0 and the value is seen only in +Inf
// and in the count.
TEST(HubMetrics, LargeStreamLandsOnlyInInf) {
  HubMetrics metrics;
  metrics.stream_response_bytes.get({"c"}).observe(10000);
  std::string text = metrics.render();
  EXPECT_NE(text.find("zelm_stream_response_bytes_bucket{connector=\"c\",le=\"8192.0\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("zelm_stream_response_bytes_bucket{connector=\"c\",le=\"+Inf\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("zelm_stream_response_bytes_count{connector=\"c\"} 1\n"), std::string::npos);
}

// Uses each of the 21 labelled families once. A new labelled family needs a line here and a higher
// total below; a new unlabelled one needs only the higher total, since it renders unused.
TEST(HubMetrics, EveryFamilyRendersOnceUsed) {
  HubMetrics metrics;
  metrics.egress_requests.get({"h", EgressOutcome::Denied}).inc();
  metrics.vault_matches.get({"mask", "email"}).inc();
  metrics.upstream_errors.get({"c", "5xx"}).inc();
  metrics.vault_scanner_requests.get({"s", ScannerVerdict::Timeout}).inc();
  metrics.vault_scanner_duration_seconds.get({"s"}).observe(0.01);
  metrics.vault_scanner_entities.get({"s", "PERSON"}).inc();
  metrics.vault_scanner_errors.get({"s", ScannerErrorKind::ParseError}).inc();
  metrics.vault_scanner_circuit_state.get({"s", CircuitState::HalfOpen}).set(1);
  metrics.pipeline_stage_duration_seconds.get({PipelineStage::VaultTier2}).observe(0.001);
  metrics.cache_requests.get({"c", "m", CacheOutcome::Refresh}).inc();
  metrics.cache_evictions.get({EvictionReason::Capacity}).inc();
  metrics.cache_op_duration_seconds.get({CacheOp::Inflate}).observe(0.0001);
  metrics.provider_cache_tokens.get({"c", ProviderCacheKind::Write}).add(5);
  metrics.provider_cache_injection.get({"c"}).inc();
  metrics.compression_bytes.get({Direction::Ingress, CompressionAlgorithm::Zstd, ByteKind::Wire}).add(9);
  metrics.compression_requests.get({Direction::Egress, CompressionAlgorithm::Br, CompressionOutcome::BombRejected})
      .inc();
  metrics.compression_duration_seconds.get({Direction::Egress, CompressionAlgorithm::Gzip}).observe(0.002);
  metrics.requests.get({"c", RequestOutcome::Ok}).inc();
  metrics.request_latency_seconds.get({"c"}).observe(1);
  metrics.stream_generation_seconds.get({"c"}).observe(1);
  metrics.stream_response_bytes.get({"c"}).observe(1);
  std::string text = metrics.render();
  // 21 labelled families used above plus the 10 that render from the start.
  EXPECT_EQ(count_lines_starting(text, "# TYPE "), 31u);
  // Samples of the rendering rules: some enumerations print their variant name (HalfOpen), the
  // compression ones print lower-case texts (bomb_rejected), and a small bound prints in exponent
  // form. The 1e-05 bucket reads 0 because the observed 0.0001 lies above it.
  for (std::string_view line : {
           "zelm_egress_requests_total{host=\"h\",outcome=\"Denied\"} 1\n",
           "zelm_vault_scanner_circuit_state{scanner=\"s\",state=\"HalfOpen\"} 1\n",
           "zelm_pipeline_stage_duration_seconds_count{stage=\"VaultTier2\"} 1\n",
           "zelm_cache_requests_total{connector=\"c\",model=\"m\",outcome=\"Refresh\"} 1\n",
           "zelm_compression_bytes_total{direction=\"ingress\",algorithm=\"zstd\",kind=\"wire\"} 9\n",
           "zelm_compression_requests_total{direction=\"egress\",algorithm=\"br\",outcome=\"bomb_rejected\"} 1\n",
           "# HELP zelm_compression_bytes Transport-compression byte counts (kind=raw|wire; savings = raw - wire).\n",
           "zelm_cache_op_duration_seconds_bucket{op=\"Inflate\",le=\"1e-05\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Comparing addresses shows that the remembered pointer and the family lookup lead to the same
// histogram, so observations made through either path add up in one sample.
TEST(HubMetrics, StageDurationIsTheFamilysMemberAndOnlyMarkedStagesShow) {
  HubMetrics metrics;
  metrics.stage_duration(PipelineStage::Qos).observe(0.5);
  metrics.stage_duration(PipelineStage::Qos).observe(0.25);
  EXPECT_EQ(&metrics.stage_duration(PipelineStage::Qos),
            &metrics.pipeline_stage_duration_seconds.get({PipelineStage::Qos}));
  std::string text = metrics.render();
  EXPECT_NE(text.find("zelm_pipeline_stage_duration_seconds_count{stage=\"Qos\"} 2\n"), std::string::npos) << text;
  // 0.5 and 0.25 are exact in binary, so the sum prints as 0.75 with no rounding digits.
  EXPECT_NE(text.find("zelm_pipeline_stage_duration_seconds_sum{stage=\"Qos\"} 0.75\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("stage=\"Auth\""), std::string::npos) << text;
  // Three stage_duration() calls and one get() for the same stage leave one member; asking again
  // must not create another.
  EXPECT_EQ(metrics.pipeline_stage_duration_seconds.size(), 1u);
}

// Diagnostic text differs from the rendered label: Ingress here, ingress in the metrics output.
// RequestOutcome has no variant_name overload, so debug_view falls back to to_string, which
// already gives ClientError. Text values appear without quotes.
TEST(HubMetrics, DebugTextUsesVariantNames) {
  EXPECT_EQ(debug_string(CompressionBytesLabels{Direction::Ingress, CompressionAlgorithm::Zstd, ByteKind::Raw}),
            "CompressionBytesLabels { direction: Ingress, algorithm: Zstd, kind: Raw }");
  EXPECT_EQ(debug_string(CompressionRequestLabels{Direction::Egress, CompressionAlgorithm::Deflate,
                                                  CompressionOutcome::SkippedStream}),
            "CompressionRequestLabels { direction: Egress, algorithm: Deflate, outcome: SkippedStream }");
  EXPECT_EQ(debug_string(RequestLabels{"c", RequestOutcome::ClientError}),
            "RequestLabels { connector: c, outcome: ClientError }");
}

}  // namespace
}  // namespace zelm::metrics
