/*
 * Builds a usage report from the local audit log: calls in a time window are grouped by a chosen
 * field and by time bucket, with counts, bytes, tokens, latency percentiles and cost.
 * parse_report_window turns the query into a window, usage_rollup_scan walks the events once and
 * fills one accumulator per group and bucket, and encode_usage_report writes the result as JSON.
 * The scan finds its first event by binary search and stops at the first one past the window, so
 * it relies on timestamps rising with the sequence number. Several events may share a request id;
 * the first with a latency counts as the call and later ones add only response bytes.
 */
#include "hub/audit/usage_scan.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/time/clock.h"
#include "hub/audit/event.h"
#include "hub/audit/reads.h"

namespace zelm::audit {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Comparing against kMaxU64 - b tests for overflow without overflowing; sums stay at the maximum
// instead of wrapping to a small number.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// The milliseconds of an RFC 3339 text, truncated toward zero; none when
// it does not read or lies 1 ms or more before the epoch.
std::optional<std::uint64_t> report_instant_ms(std::string_view text) {
  auto t = time::parse_rfc3339(text);
  if (!t) return std::nullopt;
  std::int64_t us = t->time_since_epoch().count();
  // From -999 to -1 microseconds this gives 0, which is accepted as the epoch; -1000 gives -1 and
  // is refused below.
  std::int64_t ms = us / 1000;  // truncates toward zero
  if (ms < 0 || (ms == 0 && us <= -1000)) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

// Events that lack the grouping field share a placeholder key in parentheses, so they still appear
// in the report and its totals stay complete.
std::string row_key(const StoredEvent& e, ReportGroupBy g) {
  const EventFields& f = e.fields;
  switch (g) {
    case ReportGroupBy::Principal:
      return f.principal;
    case ReportGroupBy::Connector:
      return f.connector_id.value_or("(none)");
    case ReportGroupBy::Agent:
      return f.agent_id.value_or("(direct)");
    case ReportGroupBy::Hub:
      return e.hub_id.value_or("(local)");
    case ReportGroupBy::VaultVerdict:
      if (!f.vault_verdict) return "(none)";
      // Groups by the part before the first colon, so "block:denied" falls under "block". Without
      // a colon find returns npos and substr keeps the whole text.
      return f.vault_verdict->substr(0, f.vault_verdict->find(':'));
    case ReportGroupBy::SourceIp:
      break;
  }
  return f.source_ip.value_or("(unknown)");
}

// Running totals of one group and bucket. Each counted call adds one latency, and the raw values
// are kept because percentiles can only be picked once all of them are known.
struct Accumulator {
  UsageReportBucket bucket;
  std::vector<std::uint64_t> latencies;
};

// The first rule that names the event's connector wins, so the order of the rules matters. The
// pointer refers into the caller's span; null means no connector or no matching rule.
const config::CostRuleCfg* rule_for(const StoredEvent& e, std::span<const config::CostRuleCfg> rules) {
  if (!e.fields.connector_id) return nullptr;
  for (const auto& rule : rules) {
    if (rule.connector == *e.fields.connector_id) return &rule;
  }
  return nullptr;
}

// A gigabyte here is 2^30 bytes: 536,870,912 bytes at a price of 0.10 cost 0.05.
double byte_cost(std::uint64_t bytes, double price_per_gb) {
  return static_cast<double>(bytes) * (1.0 / 1073741824.0) * price_per_gb;
}

// The cost of one event, or none when it is unpriced.
std::optional<double> event_cost(const StoredEvent& e, std::span<const config::CostRuleCfg> rules) {
  const config::CostRuleCfg* rule = rule_for(e, rules);
  if (rule == nullptr) return std::nullopt;
  const EventFields& f = e.fields;
  switch (rule->unit) {
    case config::CostUnit::Token: {
      // Input tokens and their price are required, output is optional. With 2,000 input tokens at
      // 0.5 and 500 output tokens at 2.0 per thousand, the cost is 1.0 + 1.0 = 2.0.
      if (!f.input_tokens || !rule->input_price_per_1k) return std::nullopt;
      double cost = static_cast<double>(*f.input_tokens) / 1000.0 * *rule->input_price_per_1k;
      if (f.output_tokens && rule->output_price_per_1k) {
        cost += static_cast<double>(*f.output_tokens) / 1000.0 * *rule->output_price_per_1k;
      }
      return cost;
    }
    case config::CostUnit::Request:
      return rule->price_per_request;
    case config::CostUnit::Byte:
      if (!rule->price_per_gb) return std::nullopt;
      // Missing sizes count as 0, so an event without any sizes is priced at zero and not reported
      // as unpriced.
      return byte_cost(sat_add(f.request_bytes.value_or(0), f.response_bytes.value_or(0)), *rule->price_per_gb);
  }
  return std::nullopt;
}

// cost_usd stays unset until the first priced event, which keeps "nothing was priced" apart from a
// cost of 0.
void add_cost(UsageReportBucket& b, double cost) { b.cost_usd = b.cost_usd.value_or(0.0) + cost; }

// Counts one call. The event must have a latency, since it is dereferenced unchecked;
// usage_rollup_scan skips events without one before calling this.
void count_event(Accumulator& acc, const StoredEvent& e, std::span<const config::CostRuleCfg> rules) {
  const EventFields& f = e.fields;
  UsageReportBucket& b = acc.bucket;
  b.requests = sat_add(b.requests, 1);
  acc.latencies.push_back(*f.latency_ms);
  if (f.http_status && *f.http_status > 399) b.errors = sat_add(b.errors, 1);
  b.bytes_in = sat_add(b.bytes_in, f.request_bytes.value_or(0));
  b.bytes_out = sat_add(b.bytes_out, f.response_bytes.value_or(0));
  if (f.vault_verdict && f.vault_verdict->starts_with("block:denied")) b.vault_blocks = sat_add(b.vault_blocks, 1);
  // The else keeps a 403 that also carries a deny decision from counting twice. Statuses 403 and
  // 429 are counted as errors above as well, so these counters overlap and must not be summed.
  if (f.http_status && *f.http_status == 403) {
    b.acl_denials = sat_add(b.acl_denials, 1);
  } else if (f.policy_decision && f.policy_decision->starts_with("deny")) {
    b.acl_denials = sat_add(b.acl_denials, 1);
  }
  if (f.http_status && *f.http_status == 429) b.throttles = sat_add(b.throttles, 1);
  b.input_tokens = sat_add(b.input_tokens, f.input_tokens.value_or(0));
  b.output_tokens = sat_add(b.output_tokens, f.output_tokens.value_or(0));
  if (std::optional<double> cost = event_cost(e, rules)) {
    add_cost(b, *cost);
  } else {
    b.unpriced_requests = sat_add(b.unpriced_requests, 1);
  }
}

// A later event of a call already counted: its response bytes only.
void add_stream_end(Accumulator& acc, const StoredEvent& e, std::span<const config::CostRuleCfg> rules) {
  // Requests, latencies, tokens and errors are left alone, because count_event already took them
  // from the call's first event.
  std::uint64_t bytes = e.fields.response_bytes.value_or(0);
  acc.bucket.bytes_out = sat_add(acc.bucket.bytes_out, bytes);
  const config::CostRuleCfg* rule = rule_for(e, rules);
  // Only a byte price grows with the extra bytes; a token or request price was charged once with
  // the call.
  if (rule != nullptr && rule->unit == config::CostUnit::Byte && rule->price_per_gb) {
    add_cost(acc.bucket, byte_cost(bytes, *rule->price_per_gb));
  }
}

void fill_percentiles(Accumulator& acc) {
  std::vector<std::uint64_t>& v = acc.latencies;
  // nearest_rank_index yields a position in ascending order, so the sort must come first. The
  // vector must not be empty, which holds because the scan calls count_event right after creating
  // an accumulator.
  std::sort(v.begin(), v.end());
  UsageReportBucket& b = acc.bucket;
  b.p50_ms = v[nearest_rank_index(v.size(), 50)];
  b.p90_ms = v[nearest_rank_index(v.size(), 90)];
  b.p95_ms = v[nearest_rank_index(v.size(), 95)];
  b.p99_ms = v[nearest_rank_index(v.size(), 99)];
}

// The sequence number of the first event at or after from_ms, or none
// when there is none.
AuditResult<std::optional<std::uint64_t>> first_in_window(const AuditStore& store, std::uint64_t last,
                                                         std::uint64_t from_ms) {
  auto reader = store.begin_read("audit read tx");
  if (!reader) return std::unexpected(std::move(reader.error()));
  // Binary search over sequence numbers 1 to last, so last must be at least 1. With last = 8 and
  // the window starting between events 5 and 6, mid is 4, 6, then 5, and both ends meet at 6.
  std::uint64_t lo = 1, hi = last;
  while (lo < hi) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    auto ts = read_event_by_seq(*reader, mid);
    if (!ts) return std::unexpected(std::move(ts.error()));
    if (*ts && **ts < from_ms) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The loop can end on an entry it never compared, such as the last one when everything is older
  // than the window, so its timestamp is read once more before it is returned.
  auto ts = read_event_by_seq(*reader, lo);
  if (!ts) return std::unexpected(std::move(ts.error()));
  if (!*ts || **ts < from_ms) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(lo);
}

}  // namespace

// These names are also the ones parse_report_window accepts; its extra spelling "ip" is reported
// back as "source_ip".
std::string_view report_group_name(ReportGroupBy group_by) {
  switch (group_by) {
    case ReportGroupBy::Principal:
      return "principal";
    case ReportGroupBy::Connector:
      return "connector";
    case ReportGroupBy::Agent:
      return "agent";
    case ReportGroupBy::Hub:
      return "hub";
    case ReportGroupBy::VaultVerdict:
      return "vault_verdict";
    case ReportGroupBy::SourceIp:
      break;
  }
  return "source_ip";
}

// Checks from, to, group_by and bucket in that order and returns the first error. Without bounds
// the window is the hour before now_ms.
std::expected<UsageReportWindow, std::string> parse_report_window(const UsageReportQuery& query,
                                                                  std::uint64_t now_ms) {
  UsageReportWindow w;
  if (query.from) {
    auto ms = report_instant_ms(*query.from);
    if (!ms) return std::unexpected(fmt::format("invalid `from`: {}; expected RFC 3339", *query.from));
    w.from_ms = *ms;
  } else {
    // The comparison keeps the unsigned subtraction from wrapping when now_ms is less than an hour
    // after the epoch.
    w.from_ms = now_ms < 3600000 ? 0 : now_ms - 3600000;
  }
  if (query.to) {
    auto ms = report_instant_ms(*query.to);
    if (!ms) return std::unexpected(fmt::format("invalid `to`: {}; expected RFC 3339", *query.to));
    w.to_ms = *ms;
  } else {
    w.to_ms = now_ms;
  }
  if (query.group_by) {
    static constexpr std::pair<std::string_view, ReportGroupBy> kNames[] = {
        {"principal", ReportGroupBy::Principal}, {"connector", ReportGroupBy::Connector},
        {"agent", ReportGroupBy::Agent},         {"hub", ReportGroupBy::Hub},
        {"vault_verdict", ReportGroupBy::VaultVerdict}, {"source_ip", ReportGroupBy::SourceIp},
        {"ip", ReportGroupBy::SourceIp}};
    auto at = std::ranges::find(kNames, std::string_view(*query.group_by), &std::pair<std::string_view, ReportGroupBy>::first);
    if (at == std::end(kNames)) {
      return std::unexpected(
          std::string("invalid `group_by`; expected principal|connector|agent|hub|vault_verdict|source_ip"));
    }
    w.group_by = at->second;
  }
  // If no bucket is given, bucket_ms is not set here, and the scan puts all calls of a key into a
  // single bucket starting at from_ms.
  if (query.bucket) {
    const std::string& b = *query.bucket;
    if (b == "1m") {
      w.bucket_ms = 60000;
    } else if (b == "5m") {
      w.bucket_ms = 300000;
    } else if (b == "1h") {
      w.bucket_ms = 3600000;
    } else if (b == "1d") {
      w.bucket_ms = 86400000;
    } else {
      return std::unexpected(fmt::format("invalid `bucket`: {}; expected 1m|5m|1h|1d", b));
    }
  }
  return w;
}

// Rank is n * q / 100 rounded up, then made zero-based. For n = 10 and q = 95, 9.5 becomes rank 10
// and index 9; for n = 4 and q = 50 the index is 1. The early return for rank 0 keeps n = 0 from
// wrapping at n - 1.
std::size_t nearest_rank_index(std::size_t n, unsigned q) {
  std::size_t product = n * q;
  std::size_t rank = product / 100 + (product % 100 != 0 ? 1 : 0);
  if (rank == 0) return 0;
  return std::min(rank - 1, n - 1);
}

std::expected<UsageReport, UsageReportError> usage_rollup_scan(const UsageReportWindow& window, const AuditLog& log,
                                                               std::span<const config::CostRuleCfg> rules) {
  UsageReport report{window.from_ms, window.to_ms, window.group_by, 0, {}};
  // Fixed before the walk, so events appended while the report is being built stay out of it.
  std::uint64_t last = highest_seq(log);
  if (last == 0) return report;
  const AuditStore& store = *log.store();
  auto first = first_in_window(store, last, window.from_ms);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return report;

  // Must be a container whose elements stay in place on insertion, as std::map's do, because
  // counted below keeps pointers to them.
  std::map<std::pair<std::string, std::uint64_t>, Accumulator> accumulators;
  // Request id -> the accumulator that counted its call.
  std::unordered_map<std::string, Accumulator*> counted;
  bool too_many = false;
  auto reader = store.begin_read("audit read tx");
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto walked = reader->for_each_event(
      **first, last,
      [&](std::uint64_t, std::string_view bytes) {
        // Tested before the event is decoded, so the limit covers skipped and unreadable entries
        // too, and an entry beyond the limit fails the report even if it lies past the window.
        if (report.scanned_events >= kReportScanLimit) {
          too_many = true;
          return false;
        }
        ++report.scanned_events;
        auto event = decode_stored_event(bytes);
        // An entry that does not decode is skipped instead of failing the report, though it has
        // been added to scanned_events.
        if (!event) return true;
        if (event->timestamp_ms > window.to_ms) return false;
        // Dropping earlier events here also protects the unsigned ts - from_ms below from
        // wrapping.
        if (event->timestamp_ms < window.from_ms || !event->fields.latency_ms) return true;
        // The bytes go to the bucket of the call's first event, even if this later event falls
        // into another time bucket or would have a different key.
        if (auto seen = counted.find(event->request_id); seen != counted.end()) {
          add_stream_end(*seen->second, *event, rules);
          return true;
        }
        std::uint64_t ts = event->timestamp_ms;
        // Buckets are aligned to from_ms, not to the clock. With from_ms = 1,000,000, 60,000 ms
        // buckets and ts = 1,130,000, the remainder is 10,000 and the bucket starts at 1,120,000.
        std::uint64_t t = window.bucket_ms ? ts - ((ts - window.from_ms) % *window.bucket_ms) : window.from_ms;
        auto [at, fresh] = accumulators.try_emplace({row_key(*event, window.group_by), t});
        if (fresh) at->second.bucket.t_ms = t;
        count_event(at->second, *event, rules);
        // Events with an empty request id are not remembered; otherwise unrelated calls without an
        // id would be merged into the first of them.
        if (!event->request_id.empty()) counted.emplace(event->request_id, &at->second);
        return true;
      },
      "range events", "read range entry");
  if (!walked) return std::unexpected(std::move(walked.error()));
  // The callback returns false both past the window and at the limit, and this flag tells the two
  // apart; at the limit no partial report is given.
  if (too_many) return std::unexpected(TooManyEvents{});

  // The map is ordered by (key, t): rows by key, buckets by start.
  for (auto& [where, acc] : accumulators) {
    fill_percentiles(acc);
    if (report.rows.empty() || report.rows.back().key != where.first) report.rows.push_back({where.first, {}});
    report.rows.back().buckets.push_back(acc.bucket);
  }
  return report;
}

std::string encode_usage_report(const UsageReport& report) {
  json::Array rows;
  rows.reserve(report.rows.size());
  for (const UsageReportRow& row : report.rows) {
    json::Array buckets;
    buckets.reserve(row.buckets.size());
    for (const UsageReportBucket& b : row.buckets) {
      json::Object o;
      o.emplace_back("t_ms", b.t_ms);
      o.emplace_back("requests", b.requests);
      o.emplace_back("errors", b.errors);
      o.emplace_back("bytes_in", b.bytes_in);
      o.emplace_back("bytes_out", b.bytes_out);
      o.emplace_back("p50_ms", b.p50_ms);
      o.emplace_back("p90_ms", b.p90_ms);
      o.emplace_back("p95_ms", b.p95_ms);
      o.emplace_back("p99_ms", b.p99_ms);
      o.emplace_back("vault_blocks", b.vault_blocks);
      o.emplace_back("acl_denials", b.acl_denials);
      o.emplace_back("throttles", b.throttles);
      o.emplace_back("input_tokens", b.input_tokens);
      o.emplace_back("output_tokens", b.output_tokens);
      // Null says that no event in the bucket could be priced, whereas 0 is a real cost.
      o.emplace_back("cost_usd", b.cost_usd ? json::Value(*b.cost_usd) : json::Value(nullptr));
      o.emplace_back("unpriced_requests", b.unpriced_requests);
      buckets.emplace_back(std::move(o));
    }
    json::Object r;
    r.emplace_back("key", row.key);
    r.emplace_back("buckets", std::move(buckets));
    rows.emplace_back(std::move(r));
  }
  json::Object o;
  o.emplace_back("from_ms", report.from_ms);
  o.emplace_back("to_ms", report.to_ms);
  o.emplace_back("group_by", report_group_name(report.group_by));
  o.emplace_back("scanned_events", report.scanned_events);
  o.emplace_back("rows", std::move(rows));
  return json::to_string(json::Value(std::move(o)));
}

}  // namespace zelm::audit
