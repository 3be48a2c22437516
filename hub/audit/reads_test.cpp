#include "hub/audit/reads.h"

#include <gtest/gtest.h>

#include <future>

#include "hub/audit/fanout.h"
#include "hub/audit/records.h"
#include "hub/audit/startup.h"
#include "hub/audit/test_support.h"

namespace zelm::audit {
namespace {

using testing::event;
using testing::ScratchDir;

std::shared_ptr<AuditLog> fresh_log(const ScratchDir& dir, AuditLogOptions options = {}) {
  auto store = AuditStore::open(dir.file("audit.redb"));
  EXPECT_TRUE(store);
  return AuditLog::start(std::move(*store), ChainState{}, std::move(options));
}

AuditEvent timed(std::string message, std::uint64_t latency) {
  AuditEvent e = event(std::move(message));
  e.fields.latency_ms = latency;
  return e;
}

TEST(ReadRangeTest, Table) {
  ScratchDir dir;
  auto log = fresh_log(dir);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log->append_wait(event("e")));
  EXPECT_TRUE(read_range(*log, 10, 9, 100)->empty());
  auto two = read_range(*log, 1, 5, 2);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE(two->at(0).starts_with("{\"seq\":1,"));
  EXPECT_TRUE(two->at(1).starts_with("{\"seq\":2,"));
  EXPECT_EQ(read_range(*log, 4, 100, 100)->size(), 2u);
  EXPECT_TRUE(read_range(*log, 1, 5, 0)->empty());
}

TEST(HighestSeqTest, EmptyAndFilled) {
  ScratchDir dir;
  auto log = fresh_log(dir);
  EXPECT_EQ(highest_seq(*log), 0u);
  ASSERT_TRUE(log->append_wait(event("e")));
  EXPECT_EQ(highest_seq(*log), 1u);
}

TEST(SearchTest, EmptyChain) {
  ScratchDir dir;
  auto log = fresh_log(dir);
  auto page = search_local_chain(*log, TraceQuery{}, FleetUnknown{});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->events.empty());
  EXPECT_EQ(page->scanned, 0u);
  EXPECT_FALSE(page->truncated);
  EXPECT_FALSE(page->coverage.chain_first_seq);
  EXPECT_FALSE(page->coverage.chain_start_ms);
  EXPECT_TRUE(page->coverage.note.starts_with("Searched this node's audit chain. This is the only store"));
  EXPECT_FALSE(page->coverage.durable_mirror);
}

TEST(SearchTest, FiltersLimitsAndCursor) {
  ScratchDir dir;
  auto log = fresh_log(dir);
  ASSERT_TRUE(log->append_wait(event("no latency")));
  for (int i = 0; i < 5; ++i) {
    AuditEvent e = timed("t" + std::to_string(i), 1);
    e.fields.vault_verdict = i % 2 ? "mask:applied" : "block:denied";
    ASSERT_TRUE(log->append_wait(std::move(e)));
  }
  TraceQuery q;
  q.limit = 100;
  auto all = search_local_chain(*log, q, FleetUnknown{});
  ASSERT_EQ(all->events.size(), 5u);  // the event without latency_ms never matches
  EXPECT_EQ(all->events[0]["message"].as_string(), "t4");
  EXPECT_FALSE(all->next_cursor);
  q.all_events = true;
  EXPECT_EQ(search_local_chain(*log, q, FleetUnknown{})->events.size(), 6u);
  q.all_events = false;
  q.vault = "mask";
  EXPECT_EQ(search_local_chain(*log, q, FleetUnknown{})->events.size(), 2u);
  q.vault = "mask:applied";
  EXPECT_EQ(search_local_chain(*log, q, FleetUnknown{})->events.size(), 2u);
  q.vault.reset();

  q.limit = 2;
  auto first = search_local_chain(*log, q, FleetUnknown{});
  ASSERT_EQ(first->events.size(), 2u);
  ASSERT_TRUE(first->next_cursor);
  EXPECT_FALSE(first->truncated);
  EXPECT_EQ(cursor_seq(*first->next_cursor), 5u);
  EXPECT_EQ(first->next_cursor->sk.substr(13), "#local#0000000005");
  q.before_seq = cursor_seq(*first->next_cursor);
  auto second = search_local_chain(*log, q, FleetUnknown{});
  ASSERT_EQ(second->events.size(), 2u);
  EXPECT_EQ(second->events[0]["seq"].as_u64(), 4u);
  q.limit = 0;
  q.before_seq.reset();
  EXPECT_EQ(search_local_chain(*log, q, FleetUnknown{})->events.size(), 1u);
}

TEST(SearchTest, FromStopsTheWalk) {
  ScratchDir dir;
  time::ManualClock clock;
  AuditLogOptions o;
  o.clock = &clock;
  auto log = fresh_log(dir, o);
  clock.set_wall_ms(1000);
  ASSERT_TRUE(log->append_wait(timed("old", 1)));
  clock.set_wall_ms(5000);
  ASSERT_TRUE(log->append_wait(timed("new", 1)));
  TraceQuery q;
  q.from = 2000;
  auto page = search_local_chain(*log, q, FleetUnknown{});
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->scanned, 2u);
  EXPECT_FALSE(page->truncated);
}

// Events that cannot match are skipped without decoding: texts that need
// escaping must still be found, and a skipped event older than `from` must
// still stop the walk.
TEST(SearchTest, TextFiltersFindEscapedValues) {
  ScratchDir dir;
  time::ManualClock clock;
  AuditLogOptions o;
  o.clock = &clock;
  auto log = fresh_log(dir, o);
  const std::string odd = "key:\"q\\b\x01\xc3\xa9/";
  clock.set_wall_ms(500);
  ASSERT_TRUE(log->append_wait(timed("oldest", 1)));
  clock.set_wall_ms(1000);
  ASSERT_TRUE(log->append_wait(timed("old", 1)));
  clock.set_wall_ms(5000);
  for (const std::string& principal : {odd, std::string("key:plain"), odd + "x"}) {
    AuditEvent e = timed(principal, 1);
    e.fields.principal = principal;
    e.fields.vault_verdict = "mask:" + odd;
    ASSERT_TRUE(log->append_wait(std::move(e)));
  }
  struct Case {
    TraceQuery query;
    std::vector<std::string> messages;
  };
  TraceQuery principal;
  principal.principal = odd;
  TraceQuery vault;
  vault.vault = "mask:key:\"q\\";
  TraceQuery none;
  none.principal = "key:nobody";
  TraceQuery none_from = none;
  none_from.from = 2000;
  TraceQuery none_kind;
  none_kind.kind = "Ingress\"";
  for (const Case& c : std::vector<Case>{{principal, {odd}},
                                         {vault, {odd + "x", "key:plain", odd}},
                                         {none, {}},
                                         {none_from, {}},
                                         {none_kind, {}}}) {
    auto page = search_local_chain(*log, c.query, FleetUnknown{});
    ASSERT_TRUE(page);
    std::vector<std::string> messages;
    for (const json::Value& e : page->events) messages.push_back(e["message"].as_string());
    EXPECT_EQ(messages, c.messages);
    // The walk stops at the first event before the window.
    EXPECT_EQ(page->scanned, c.query.from ? 4u : 5u);
  }
}

TEST(CoverageTest, FleetNotes) {
  ScratchDir dir;
  auto log = fresh_log(dir);
  ASSERT_TRUE(log->append_wait(event("e")));
  auto three = local_chain_coverage(*log, std::uint64_t{3});
  EXPECT_EQ(three->fleet_hubs_active, 3u);
  EXPECT_TRUE(three->partial);
  EXPECT_TRUE(three->note.ends_with(
      " The fleet has 3 active hubs, each with its own hash chain; this page is one of them and was not merged with "
      "the others (zelm#219)."));
  auto one = local_chain_coverage(*log, std::uint64_t{1});
  EXPECT_FALSE(one->partial);
  EXPECT_EQ(one->note.find("fleet"), std::string::npos);
  auto failed = local_chain_coverage(*log, FleetReadFailed{});
  EXPECT_TRUE(failed->note.ends_with("so the number of other chains in the fleet is unknown."));
  EXPECT_EQ(one->chain_first_seq, 1u);
  EXPECT_EQ(one->chain_last_seq, 1u);
  EXPECT_EQ(kStdoutMirrorNotice.size(), 223u);
}

TEST(FederatedHubsTest, CountsPerSourceHub) {
  ScratchDir dir;
  auto log = fresh_log(dir);
  EXPECT_TRUE(enumerate_federated_hubs(*log->store())->empty());
  {
    auto w = log->store()->begin_write("w");
    using namespace std::string_literals;
    for (auto k : {"b\0" "1"s, "b\0" "2"s, "b\0" "3"s, "\0x"s, "whole"s}) {
      ASSERT_TRUE(w->put_text(TextTable::FederatedEvents, k, "v", "put"));
    }
    ASSERT_TRUE(w->put_text(TextTable::FederatedSegments, "b\0" "1"s, "v", "put"));
    ASSERT_TRUE(w->put_text(TextTable::FederatedSegments, "a\0" "1"s, "v", "put"));
    ASSERT_TRUE(w->commit("c"));
  }
  auto hubs = enumerate_federated_hubs(*log->store());
  ASSERT_TRUE(hubs);
  std::vector<FederatedHub> want = {{"a", 0, 1}, {"b", 3, 1}, {"whole", 1, 0}};
  EXPECT_EQ(*hubs, want);
}

TEST(RecordsTest, AdminAndAuthEvents) {
  AuditEvent a = admin_mutation_event("key:root", "admin.keys.revoke.attempt", "");
  EXPECT_EQ(a.fields.message, "admin.keys.revoke.attempt ");
  EXPECT_EQ(a.kind, EventKind::AdminMutation);
  EXPECT_EQ(a.request_id.high, std::uint64_t{1} << 63);
  AuditEvent b = auth_failure_event("admin.metrics", std::nullopt);
  EXPECT_EQ(b.fields.message, "auth rejected at admin.metrics");
  EXPECT_EQ(b.fields.principal, "anonymous");
  EXPECT_FALSE(b.fields.source_ip);
  EXPECT_GE(b.request_id.low, a.request_id.low + 1);
}

class RecordingEmitter : public SinkEmitter {
 public:
  void start_emit(std::string name, SinkRecord record) override {
    std::lock_guard lock(mutex);
    got.emplace_back(std::move(name), std::move(record));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, SinkRecord>> got;
};

TEST(FanOutTest, OneDeliveryPerSinkWithTheChainSeq) {
  ScratchDir dir;
  auto log = fresh_log(dir);
  auto emitter = std::make_shared<RecordingEmitter>();
  auto sinks = std::make_shared<MultiSink>();
  sinks->audit = log;
  sinks->sinks = {{"a", emitter}, {"b", emitter}, {"c", emitter}};
  AuditEvent e = event("m", EventKind::Response);
  e.request_id = RequestId{0, 255};
  e.fields.request_body = "secret body";
  e.fields.input_tokens = 5;
  std::promise<AppendResult> p;
  emit_audit_to_sinks(sinks, std::move(e), [&](AppendResult r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  ASSERT_TRUE(r);
  ASSERT_EQ(emitter->got.size(), 3u);
  EXPECT_EQ(emitter->got[0].first, "a");
  EXPECT_EQ(emitter->got[2].first, "c");
  const SinkRecord& rec = emitter->got[0].second;
  EXPECT_EQ(rec.seq, *r);
  EXPECT_EQ(rec.request_id, "000000000000000000000000000000ff");
  EXPECT_EQ(rec.kind, "Response");
  EXPECT_FALSE(rec.http_status);
  EXPECT_EQ(emitter->got[1].second, rec);
}

TEST(FanOutTest, FailedAppendReachesNoSink) {
  ScratchDir dir;
  auto log = fresh_log(dir);
  log->shutdown();
  auto emitter = std::make_shared<RecordingEmitter>();
  auto sinks = std::make_shared<MultiSink>();
  sinks->audit = log;
  sinks->sinks = {{"a", emitter}};
  bool failed = false;
  emit_audit_to_sinks(sinks, event("m"), [&](AppendResult r) { failed = !r; });
  EXPECT_TRUE(failed);
  EXPECT_TRUE(emitter->got.empty());
}

}  // namespace
}  // namespace zelm::audit
