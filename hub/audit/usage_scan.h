// hub/audit/usage_scan.h: the usage report, computed from the audit chain.
//
// The report covers a window of milliseconds [from_ms, to_ms] (both ends
// inclusive) and groups the events that carry `latency_ms` by one field
// (principal, connector, agent, hub, vault verdict or client address),
// optionally in buckets of 1m/5m/1h/1d aligned to from_ms. Per bucket it
// counts requests, errors, bytes, vault blocks, access denials, throttles
// and tokens, keeps nearest-rank latency percentiles, and prices events
// with the `[[cost]]` rules (the first rule of the event's connector
// decides alone).
//
// A streamed call leaves two events with `latency_ms` (the hand-off and the
// stream's end) under one request id: the first counts as the call, a later
// event of an id already counted adds only its response bytes (and their
// byte-unit price) to the bucket the call was counted in.
//
// The scan bisects to the first event at or after from_ms (timestamps do
// not decrease with the sequence number), then walks forward to the last
// event present when it began, taking at most kReportScanLimit entries; an
// entry that does not decode is taken and skipped.
//
// Threads: parse_report_window and encode_usage_report are pure;
// usage_rollup_scan blocks on the store (run it on the blocking pool) and
// reads through its own read transactions beside appends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hub/audit/audit_error.h"
#include "hub/audit/audit_log.h"
#include "hub/config/config.h"

namespace zelm::audit {

inline constexpr std::uint64_t kReportScanLimit = 200000;

enum class ReportGroupBy : std::uint8_t { Principal, Connector, Agent, Hub, VaultVerdict, SourceIp };
[[nodiscard]] std::string_view report_group_name(ReportGroupBy group_by);

struct UsageReportWindow {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  ReportGroupBy group_by = ReportGroupBy::Principal;
  std::optional<std::uint64_t> bucket_ms;
};

// The query's parameters, form-decoded, each none when absent.
struct UsageReportQuery {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> group_by;
  std::optional<std::string> bucket;
};

// The window of `query` at `now_ms`, or the 400 text (without its line
// feed): from defaults to now - 1 h (0 below), to to now, group_by to
// principal ("ip" is source_ip), bucket to none. Texts:
//   invalid `from`: <value>; expected RFC 3339        (also `to`)
//   invalid `group_by`; expected principal|connector|agent|hub|vault_verdict|source_ip
//   invalid `bucket`: <value>; expected 1m|5m|1h|1d
[[nodiscard]] std::expected<UsageReportWindow, std::string> parse_report_window(const UsageReportQuery& query,
                                                                                std::uint64_t now_ms);

struct UsageReportBucket {
  std::uint64_t t_ms = 0;
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t p50_ms = 0, p90_ms = 0, p95_ms = 0, p99_ms = 0;
  std::uint64_t vault_blocks = 0;
  std::uint64_t acl_denials = 0;
  std::uint64_t throttles = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  std::uint64_t unpriced_requests = 0;
};

struct UsageReportRow {
  std::string key;
  std::vector<UsageReportBucket> buckets;  // ascending t_ms
};

struct UsageReport {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  ReportGroupBy group_by = ReportGroupBy::Principal;
  std::uint64_t scanned_events = 0;
  std::vector<UsageReportRow> rows;  // ascending key, bytewise
};

// More than kReportScanLimit entries would have to be taken.
struct TooManyEvents {
  std::uint64_t limit = kReportScanLimit;
};
using UsageReportError = std::variant<TooManyEvents, AuditError>;

// Steps of the store errors: "audit read tx", "open events table", "point
// read", "parse event", "range events", "read range entry".
// Prices with `rules`, the `[[cost]]` list as it stood at start-up, in
// file order.
[[nodiscard]] std::expected<UsageReport, UsageReportError> usage_rollup_scan(
    const UsageReportWindow& window, const AuditLog& log, std::span<const config::CostRuleCfg> rules);

// Nearest rank: the index ceil(n * q / 100) - 1 of n sorted values,
// clamped to [0, n - 1]. REQUIRES: n >= 1.
[[nodiscard]] std::size_t nearest_rank_index(std::size_t n, unsigned q);

// Compact JSON: {"from_ms","to_ms","group_by","scanned_events","rows":[{"key",
// "buckets":[{t_ms, requests, ..., cost_usd (shortest form, or null),
// unpriced_requests}]}]} in that member order.
[[nodiscard]] std::string encode_usage_report(const UsageReport& report);

}  // namespace zelm::audit
