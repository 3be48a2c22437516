/*
 * Checks the window parser, the percentile ranks, and the scan with its JSON form. The scan tests
 * write events to a real log in a scratch directory under a hand-set clock, then read them back
 * through usage_rollup_scan with cost rules the test supplies. Events have to be added in
 * ascending time, because the scan bisects on timestamps. Prices and sizes are chosen so that the
 * expected costs are exact doubles.
 */
#include "hub/audit/usage_scan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hub/audit/test_support.h"

namespace zelm::audit {
namespace {

using testing::ScratchDir;

constexpr std::uint64_t kT0 = 1'700'000'000'000;  // ms

// One audit chain for the length of a test. dir and clock are declared before log and so are
// destroyed after it, which matters because the log uses the clock through a plain pointer and has
// its store file in the directory.
struct Chain {
  ScratchDir dir;
  time::ManualClock clock;
  std::shared_ptr<AuditLog> log;
  std::uint64_t next_id = 1;

  Chain() {
    auto store = AuditStore::open(dir.file("audit.redb"));
    EXPECT_TRUE(store);
    AuditLogOptions o;
    o.clock = &clock;
    log = AuditLog::start(std::move(*store), ChainState{}, std::move(o));
  }
  ~Chain() { log->shutdown(); }

  // Appends `e` at `at_ms`, with a fresh request id unless it has one.
  void add(std::uint64_t at_ms, AuditEvent e) {
    // A default request id counts as unset. Fresh ids matter because a second event under one id
    // would be read as a stream's end; generated ids start with 0 and so stay clear of the {9, 9}
    // a test sets itself.
    if (e.request_id == RequestId{}) e.request_id = RequestId{0, next_id++};
    // The event takes its time from the clock, so the clock is set first, and append_wait keeps
    // the next add from moving it before this event is in.
    clock.set_wall_ms(static_cast<std::int64_t>(at_ms));
    ASSERT_TRUE(log->append_wait(std::move(e)));
  }
  static AuditEvent call(std::string principal, std::uint64_t latency) {
    AuditEvent e;
    e.fields.principal = std::move(principal);
    e.fields.message = "ok";
    e.fields.latency_ms = latency;
    return e;
  }
  std::vector<config::CostRuleCfg> rules;
  UsageReport scan(UsageReportWindow w) {
    auto r = usage_rollup_scan(w, *log, rules);
    EXPECT_TRUE(r.has_value());
    return r ? *r : UsageReport{};
  }
};

config::CostRuleCfg rule(std::string connector, config::CostUnit unit) {
  config::CostRuleCfg r;
  r.connector = std::move(connector);
  r.unit = unit;
  return r;
}

UsageReportWindow window(std::uint64_t from, std::uint64_t to, ReportGroupBy g = ReportGroupBy::Principal,
                         std::optional<std::uint64_t> bucket = std::nullopt) {
  return UsageReportWindow{from, to, g, bucket};
}

TEST(ReportWindow, DefaultsAndRefusals) {
  const std::uint64_t now = kT0;
  auto w = parse_report_window({}, now);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->from_ms, now - 3600000);
  EXPECT_EQ(w->to_ms, now);
  EXPECT_EQ(w->group_by, ReportGroupBy::Principal);
  EXPECT_FALSE(w->bucket_ms);
  // One hour before 5 would wrap below zero in unsigned arithmetic, so the default start stops at
  // 0.
  EXPECT_EQ(parse_report_window({}, 5)->from_ms, 0u);

  struct Case {
    UsageReportQuery q;
    std::string want;  // the refusal, or "from..to group bucket"
  };
  auto show = [](const std::expected<UsageReportWindow, std::string>& r) {
    if (!r) return r.error();
    return fmt::format("{}..{} {} {}", r->from_ms, r->to_ms, report_group_name(r->group_by), r->bucket_ms.value_or(0));
  };
  // Fractions are cut to whole milliseconds: .0019 s gives 1 and .0005 s gives 0. The +01:00
  // offset puts the first case's end at midnight UTC, 1 ms before its start, and such a reversed
  // window is still accepted.
  const Case cases[] = {
      {{"2026-01-01T00:00:00.0019Z", "2026-01-01T01:00:00+01:00", "ip", "5m"},
       "1767225600001..1767225600000 source_ip 300000"},
      {{"1970-01-01T00:00:00.0005Z", std::nullopt, "vault_verdict", "1d"}, fmt::format("0..{} vault_verdict 86400000", now)},
      // An unencoded "+" arrives as a space.
      {{"2026-01-01T00:00:00 01:00", std::nullopt, std::nullopt, std::nullopt},
       "invalid `from`: 2026-01-01T00:00:00 01:00; expected RFC 3339"},
      {{"1969-12-31T23:59:59.999Z", std::nullopt, std::nullopt, std::nullopt},
       "invalid `from`: 1969-12-31T23:59:59.999Z; expected RFC 3339"},
      {{std::nullopt, "yesterday", std::nullopt, std::nullopt}, "invalid `to`: yesterday; expected RFC 3339"},
      {{std::nullopt, std::nullopt, "Principal", std::nullopt},
       "invalid `group_by`; expected principal|connector|agent|hub|vault_verdict|source_ip"},
      {{std::nullopt, std::nullopt, std::nullopt, "15m"}, "invalid `bucket`: 15m; expected 1m|5m|1h|1d"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(parse_report_window(c.q, now)), c.want);
}

TEST(ReportPercentiles, NearestRank) {
  EXPECT_EQ(nearest_rank_index(1, 50), 0u);
  EXPECT_EQ(nearest_rank_index(1, 99), 0u);
  EXPECT_EQ(nearest_rank_index(2, 50), 0u);
  EXPECT_EQ(nearest_rank_index(2, 90), 1u);
  std::vector<std::size_t> ten, hundred;
  for (unsigned q : {50u, 90u, 95u, 99u}) {
    ten.push_back(nearest_rank_index(10, q));
    hundred.push_back(nearest_rank_index(100, q));
  }
  // For ten values, 95 gives ceil(9.5) - 1 = 9 and 99 gives ceil(9.9) - 1 = 9, so both land on the
  // largest.
  EXPECT_EQ(ten, (std::vector<std::size_t>{4, 8, 9, 9}));
  EXPECT_EQ(hundred, (std::vector<std::size_t>{49, 89, 94, 98}));
}

TEST(UsageScan, CountsPricesAndEncodes) {
  Chain c;
  // The second tok rule is there to be ignored: its 9.0 must not show up even for the event that
  // the first tok rule cannot price.
  c.rules = {rule("tok", config::CostUnit::Token), rule("tok", config::CostUnit::Request),
             rule("req", config::CostUnit::Request), rule("gb", config::CostUnit::Byte)};
  c.rules[0].input_price_per_1k = 2.0;
  c.rules[0].output_price_per_1k = 4.0;
  c.rules[1].price_per_request = 9.0;
  c.rules[2].price_per_request = 0.25;
  c.rules[3].price_per_gb = 1.0;
  c.add(kT0 - 1, Chain::call("alice", 1));  // before the window
  // Priced at 500 / 1000 * 2.0 + 250 / 1000 * 4.0 = 2.0.
  AuditEvent a = Chain::call("alice", 30);
  a.fields.connector_id = "tok";
  a.fields.input_tokens = 500;
  a.fields.output_tokens = 250;
  a.fields.http_status = 200;
  c.add(kT0, a);
  AuditEvent b = Chain::call("alice", 10);
  b.fields.connector_id = "tok";  // no input tokens: unpriced
  b.fields.http_status = 403;
  c.add(kT0 + 1, b);
  AuditEvent d = Chain::call("bob", 20);
  d.fields.connector_id = "gb";
  // Request and response bytes together make exactly 2^30, one GB for the byte rule, so the cost
  // is 1.0.
  d.fields.request_bytes = 1073741824 - 24;
  d.fields.response_bytes = 24;
  d.fields.http_status = 429;
  d.fields.vault_verdict = "block:denied";
  c.add(kT0 + 2, d);
  AuditEvent no_latency = Chain::call("bob", 0);
  no_latency.fields.latency_ms.reset();
  c.add(kT0 + 3, no_latency);
  c.add(kT0 + 10, Chain::call("carol", 5));  // after the window: ends the scan

  // Five events are taken: the four from kT0 to kT0 + 3, one of which has no latency and is not
  // counted, and the one at kT0 + 10, which has to be read to learn that the window is over.
  UsageReport r = c.scan(window(kT0, kT0 + 5));
  // alice's sorted latencies are 10 and 30, so p50 picks index 0 and the higher ranks index 1. Her
  // cost sums the priced call and leaves the other to unpriced_requests.
  EXPECT_EQ(encode_usage_report(r),
            fmt::format(R"({{"from_ms":{0},"to_ms":{1},"group_by":"principal","scanned_events":5,"rows":[)"
                        R"({{"key":"alice","buckets":[{{"t_ms":{0},"requests":2,"errors":1,"bytes_in":0,"bytes_out":0,)"
                        R"("p50_ms":10,"p90_ms":30,"p95_ms":30,"p99_ms":30,"vault_blocks":0,"acl_denials":1,)"
                        R"("throttles":0,"input_tokens":500,"output_tokens":250,"cost_usd":2.0,"unpriced_requests":1}}]}},)"
                        R"({{"key":"bob","buckets":[{{"t_ms":{0},"requests":1,"errors":1,"bytes_in":1073741800,)"
                        R"("bytes_out":24,"p50_ms":20,"p90_ms":20,"p95_ms":20,"p99_ms":20,"vault_blocks":1,)"
                        R"("acl_denials":0,"throttles":1,"input_tokens":0,"output_tokens":0,"cost_usd":1.0,)"
                        R"("unpriced_requests":0}}]}}]}})",
                        kT0, kT0 + 5));
}

TEST(UsageScan, KeysBucketsAndTheStreamRule) {
  Chain c;
  c.rules = {rule("gb", config::CostUnit::Byte)};
  // 1024 per GB is 1.0 per MiB.
  c.rules[0].price_per_gb = 1024.0;
  const std::uint64_t from = kT0 + 30'000;  // buckets align to `from`, not the clock
  AuditEvent hand_off = Chain::call("alice", 7);
  hand_off.request_id = RequestId{9, 9};
  hand_off.fields.connector_id = "gb";
  // The group key is the part before the colon, so block:allowed and block:denied share the row
  // block.
  hand_off.fields.vault_verdict = "block:allowed";
  hand_off.fields.request_bytes = 1048576;
  c.add(from + 40'000, hand_off);
  AuditEvent second = Chain::call("alice", 9);
  second.fields.vault_verdict = "block:denied";
  second.fields.source_ip = "10.0.0.1:5000";
  // 75,000 / 60,000 rounds down to 1, so this call falls in the second bucket, which starts at
  // from + 60,000. It names no connector and so gets no cost there.
  c.add(from + 75'000, second);
  AuditEvent end = hand_off;  // the stream's end, same request id
  end.fields.latency_ms = 900;
  end.fields.response_bytes = 2097152;
  end.fields.request_bytes.reset();
  // By its own time this belongs to the second bucket, yet its bytes and their price go to the
  // first, where the call was counted.
  c.add(from + 80'000, end);

  UsageReport by_verdict = c.scan(window(from, from + 100'000, ReportGroupBy::VaultVerdict, 60'000));
  ASSERT_EQ(by_verdict.rows.size(), 1u);
  EXPECT_EQ(by_verdict.rows[0].key, "block");
  ASSERT_EQ(by_verdict.rows[0].buckets.size(), 2u);
  const UsageReportBucket& first = by_verdict.rows[0].buckets[0];
  EXPECT_EQ(first.t_ms, from);
  EXPECT_EQ(first.requests, 1u);
  EXPECT_EQ(first.p99_ms, 7u);  // the stream's end adds no latency
  EXPECT_EQ(first.bytes_out, 2097152u);
  EXPECT_EQ(first.cost_usd, 3.0);  // 1 MiB at the hand-off, then 2 MiB at the end
  EXPECT_EQ(by_verdict.rows[0].buckets[1].t_ms, from + 60'000);
  EXPECT_EQ(by_verdict.rows[0].buckets[1].vault_blocks, 1u);
  EXPECT_EQ(by_verdict.rows[0].buckets[1].cost_usd, std::nullopt);

  UsageReport by_ip = c.scan(window(from, from + 100'000, ReportGroupBy::SourceIp));
  ASSERT_EQ(by_ip.rows.size(), 2u);
  EXPECT_EQ(by_ip.rows[0].key, "(unknown)");
  EXPECT_EQ(by_ip.rows[1].key, "10.0.0.1:5000");
  UsageReport by_agent = c.scan(window(from, from + 100'000, ReportGroupBy::Agent));
  EXPECT_EQ(by_agent.rows[0].key, "(direct)");
  // Three events but two calls: the stream's end is not a request of its own. Without bucket_ms
  // the whole window is one bucket.
  EXPECT_EQ(by_agent.rows[0].buckets[0].requests, 2u);

  // `from` after `to`: the first event at or after `from` is taken, then
  // ends the scan.
  UsageReport reversed = c.scan(window(from + 75'000, from));
  EXPECT_TRUE(reversed.rows.empty());
  EXPECT_EQ(reversed.scanned_events, 1u);
  // Nothing lies at or after from, so not even one entry is taken.
  UsageReport past = c.scan(window(from + 200'000, from + 300'000));
  EXPECT_EQ(past.scanned_events, 0u);
}

TEST(UsageScan, AnEmptyChainAnswersNothing) {
  Chain c;
  UsageReport r = c.scan(window(0, kT0));
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.scanned_events, 0u);
}

}  // namespace
}  // namespace zelm::audit
