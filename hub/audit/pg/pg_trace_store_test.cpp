/*
 * Exercises the PostgreSQL trace store against a scratch database, both by direct calls and from
 * behind an audit log whose mirror writes to it. A test that cannot get its pool skips instead of
 * failing. The tests that write rows register a chain first, because registration creates the
 * tables. Tests that need their own time-out or a single connection build their own pool; the
 * others share the fixture's. The mirror tests append events, register the log's chain, wait on
 * counters or drain, and then compare the mirror's statistics with the stored rows.
 */
#include "hub/audit/pg/pg_trace_store.h"

#include <gtest/gtest.h>

#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/build_info/build_info.h"

#include "hub/audit/audit_mirror.h"
#include "hub/audit/test_support.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::audit {
namespace {

// Builds an event of epoch 1. The JSON holds an escaped quote, an escaped backslash, braces and a
// non-ASCII letter, so a store that parsed and rewrote the text, or pasted it into SQL unquoted,
// would not give back the same bytes. `latency` decides whether a search without all_events can
// return the event.
MirrorItem item(std::string hub, std::uint64_t seq, std::uint64_t ts, std::string request, bool latency = true) {
  MirrorItem i;
  i.hub_id = std::move(hub);
  i.chain_epoch = 1;
  i.seq = seq;
  i.timestamp_ms = ts;
  i.request_id = std::move(request);
  i.principal = "key:ops";
  i.kind = "Ingress";
  i.has_latency = latency;
  i.stored_json = "{\"seq\":" + std::to_string(seq) + ",\"m\":\"q\\\"uote \\\\ back {brace} ü\"}";
  return i;
}

// An audit log in a scratch directory, naming its chain `hub_id` epoch
// `epoch`, and the mirror handle of that chain over `trace`; the log's
// directory lives as long as it.
struct MirroredLog {
  // Declared first so that it is destroyed last, after the handle and the log have given up their
  // references.
  testing::ScratchDir dir;
  std::shared_ptr<AuditLog> log;
  MirrorHandle handle;
};
// Returns null when the audit store cannot be opened, so callers check the pointer before they use
// the log.
std::unique_ptr<MirroredLog> mirrored_log(std::shared_ptr<TraceStore> trace, std::string hub_id,
                                          std::uint64_t epoch) {
  auto m = std::make_unique<MirroredLog>();
  auto opened = AuditStore::open(m->dir.file("audit.redb"));
  if (!opened) return nullptr;
  m->log = AuditLog::start(std::move(*opened), ChainState{}, {});
  // The log gets the name before the handle does, because the handle takes it by move.
  m->log->set_hub_id(hub_id);
  m->log->set_chain_epoch(epoch);
  m->handle.hub_id = std::move(hub_id);
  // Must be the decimal text of the epoch the log was given, since the store reads the epoch of
  // the chain row from this text.
  m->handle.handle_text = std::to_string(epoch);
  m->handle.store = std::move(trace);
  m->handle.log = m->log;
  return m;
}

// Members are destroyed in reverse order, so the store and the pool let go of the database before
// the scratch area goes away.
class PgTraceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = store::testing::make_test_pool(scratch_);
    // Skipping in SetUp also keeps the test body from running, so no test sees the null store_
    // left behind here.
    if (!pool) GTEST_SKIP() << pool.error();
    pool_ = *pool;
    store_ = make_pg_trace_store(pool_);
  }

  store::testing::Scratch scratch_;
  std::shared_ptr<store::PgPool> pool_;
  std::shared_ptr<TraceStore> store_;
};

TEST_F(PgTraceStoreTest, RowsRoundTripByteForByteAndDuplicatesChangeNothing) {
  EXPECT_EQ(store_->name(), "postgres");
  ASSERT_EQ(store_->register_chain("hub-a", "1", 1000), 1u);
  ASSERT_EQ(make_pg_trace_store(pool_)->register_chain("hub-a", "1", 1000), 1u) << "the schema step is repeatable";

  MirrorItem full = item("hub-a", 1, 1700000000000, "req-1");
  full.connector_id = "openai";
  full.vault_verdict = "masked:2";
  full.source_ip = "10.0.0.1";
  full.http_status = 200;
  // Leaves the optional fields unset and shares the request id with the first item, so one lookup
  // returns both a filled row and a row of absent values.
  MirrorItem bare = item("hub-a", 2, 1700000000001, "req-1", false);
  std::vector<MirrorItem> batch{full, bare};
  ASSERT_EQ(store_->write_batch(batch), 0u);

  // Same hub, epoch and seq with another body: if a replay overwrote the row, the stored_json
  // check below would see {"other":1}.
  MirrorItem changed = full;
  changed.stored_json = "{\"other\":1}";
  std::vector<MirrorItem> again{changed};
  ASSERT_EQ(store_->write_batch(again), 0u) << "a replayed duplicate is accepted";

  auto rows = store_->lookup_request("req-1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The order of a lookup's rows is not relied on; sorting by seq puts the full item at 0 and the
  // bare one at 1.
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  EXPECT_EQ(rows->at(0).stored_json, full.stored_json) << "the first copy stays";
  EXPECT_EQ(rows->at(0).connector_id, "openai");
  EXPECT_EQ(rows->at(0).vault_verdict, "masked:2");
  EXPECT_EQ(rows->at(0).source_ip, "10.0.0.1");
  EXPECT_EQ(rows->at(0).http_status, 200);
  EXPECT_TRUE(rows->at(0).has_latency);
  EXPECT_FALSE(rows->at(1).connector_id.has_value());
  EXPECT_FALSE(rows->at(1).http_status.has_value());
  EXPECT_FALSE(rows->at(1).has_latency);
  // An unknown request id is a successful lookup with no rows, not an error.
  EXPECT_TRUE(store_->lookup_request("req-2")->empty());
}

TEST_F(PgTraceStoreTest, ChainRowsCarryProgressAndEnd) {
  ASSERT_TRUE(store_->register_chain("hub-a", "4", 5000));
  // One drop time is set and the other is not, which shows that an absent value comes back absent
  // and not as zero.
  ASSERT_TRUE(store_->record_progress("hub-a", 4,
                                      MirrorProgress{.dropped_first_ms = 7, .dropped_last_ms = std::nullopt,
                                                     .mirrored_last_seq = 12, .updated_ms = 9000, .sent = 11,
                                                     .dropped = 1}));
  ASSERT_TRUE(store_->record_chain_end("hub-a", 4, 9500));
  auto chains = store_->list_chains(64);
  ASSERT_TRUE(chains);
  ASSERT_EQ(chains->size(), 1u);
  const ChainRow& row = chains->at(0);
  EXPECT_EQ(row.hub_id, "hub-a");
  EXPECT_EQ(row.epoch, 4u);
  EXPECT_EQ(row.registered_ms, 5000u);
  EXPECT_EQ(row.build_sha, build_info::git_sha()) << "the registering hub's build";
  EXPECT_EQ(row.progress.mirrored_last_seq, 12u);
  EXPECT_EQ(row.progress.dropped_first_ms, 7u);
  EXPECT_FALSE(row.progress.dropped_last_ms.has_value());
  EXPECT_EQ(row.ended_ms, 9500u);

  // The new registration time, 8000, is below the recorded end of 9500, so the end is cleared by
  // registering as such and not because the new time is later.
  ASSERT_TRUE(store_->register_chain("hub-a", "4", 8000)) << "the restarted chain continues";
  chains = store_->list_chains(64);
  EXPECT_FALSE(chains->at(0).ended_ms.has_value());
  EXPECT_EQ(chains->at(0).registered_ms, 5000u) << "the first registration time is kept";

  auto bad = store_->register_chain("hub-a", "four", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().one_line(), "register trace chain: the handle \"four\" is not a chain epoch");
}

// The progress record commits without waiting for the WAL flush; that
// setting must end with its own statement, or the event rows written next on
// the same pooled connection would lose their durability.
TEST(PgTraceStoreSession, AdvisoryProgressLeavesTheConnectionSynchronous) {
  store::testing::Scratch scratch;
  // With a single connection, the batches, the progress records and the SHOW below must all run in
  // the same session, so a setting left behind by one of them would be visible to the next.
  auto pool = store::testing::make_test_pool(scratch, store::PgPoolOptions{.max_connections = 1});
  if (!pool) GTEST_SKIP() << pool.error();
  auto trace = make_pg_trace_store(*pool);
  ASSERT_TRUE(trace->register_chain("hub-a", "1", 1000));
  std::vector<MirrorItem> batch{item("hub-a", 1, 1700000000000, "r")};
  // The second round writes a batch after a progress record has used the connection. Its row is
  // already stored, which still counts as accepted.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(trace->write_batch(batch), 0u);
    ASSERT_TRUE(trace->record_progress("hub-a", 1, MirrorProgress{.dropped_first_ms = std::nullopt, .dropped_last_ms = std::nullopt, .mirrored_last_seq = 1, .updated_ms = 1, .sent = 1, .dropped = 0}));
  }
  // Reads the value the session is left with. A setting limited to its own transaction has ended
  // by now, while one made for the whole session would show here.
  auto setting = (*pool)->run("show", [](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    return tx.exec("SHOW synchronous_commit")[0][0].as<std::string>();
  });
  ASSERT_TRUE(setting);
  EXPECT_EQ(*setting, "on");
  EXPECT_EQ(trace->list_chains(1)->at(0).progress.mirrored_last_seq, 1u);
}

// A batch held by a lock fails at the pool's statement time-out with the
// server's reason instead of waiting, and the mirror counts it as one failed
// batch; once the lock is gone the mirror stores again.
TEST(PgTraceStoreTimeout, ABatchHeldByALockFailsAndTheMirrorCountsIt) {
  store::testing::Scratch scratch;
  // A 300 ms bound stands in for the store's ten seconds, to keep the test short.
  auto pool = store::testing::make_test_pool(
      scratch, store::PgPoolOptions{.statement_timeout = std::chrono::milliseconds(300)});
  if (!pool) GTEST_SKIP() << pool.error();
  auto trace = make_pg_trace_store(*pool);
  ASSERT_TRUE(trace->register_chain("hub-t", "1", 1000));
  // The lock needs a session of its own, because a session never waits for its own locks. A
  // sibling pool supplies it without using up a connection of the pool under test.
  auto other = (*pool)->sibling(store::PgPoolOptions{.max_connections = 1});
  auto lease = other->acquire("hold the events table");
  ASSERT_TRUE(lease);
  auto hold = std::make_unique<pqxx::work>(lease->get());
  // This mode conflicts with every other table lock, so an insert has to wait. The chains table
  // stays unlocked, which lets the registration below succeed while batches fail.
  hold->exec("LOCK TABLE audit_trace_events IN ACCESS EXCLUSIVE MODE");

  const std::string timed_out = "write trace batch: ERROR:  canceling statement due to statement timeout";
  std::vector<MirrorItem> batch{item("hub-t", 1, 1700000000000, "r")};
  auto written = trace->write_batch(batch);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().one_line(), timed_out);

  auto mirrored = mirrored_log(trace, "hub-t", 1);
  ASSERT_TRUE(mirrored);
  auto& log = mirrored->log;
  // Appended before the mirror starts, so the three events are already waiting and leave together:
  // one failed batch, three dropped events.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log->append_wait(testing::event("held")));
  auto writer = register_chain_epoch(mirrored->handle);
  ASSERT_TRUE(writer) << writer.error().one_line();
  const MirrorStats& stats = *log->mirror()->stats;
  // Polls for at least ten seconds before giving up, far longer than the 300 ms the batch needs to
  // fail.
  for (int i = 0; i < 10'000 && stats.batches_failed.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  MirrorStatsSnapshot s = stats_snapshot(stats);
  EXPECT_EQ(s.batches_failed, 1u);
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.last_error, timed_out);

  // Ending the transaction releases the table lock; the next event can only be stored after this.
  hold->abort();
  hold.reset();
  ASSERT_TRUE(log->append_wait(testing::event("free")));
  // Draining waits for the mirror to finish, so the counters and the chain row can be read without
  // polling.
  ASSERT_TRUE(drain_on_shutdown(writer->get(), time::system_clock()));
  s = stats_snapshot(stats);
  // Only the fourth event is sent: the three dropped ones are not tried again once the lock is
  // gone.
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.max_seq_sent, 4u);
  auto chains = trace->list_chains(64);
  ASSERT_TRUE(chains);
  EXPECT_EQ(chains->at(0).progress.dropped, 3u);
  // This is the highest number stored, not a count. It reads 4 although events 1 to 3 are missing,
  // and the dropped count of 3 tells of that gap.
  EXPECT_EQ(chains->at(0).progress.mirrored_last_seq, 4u);
}

TEST_F(PgTraceStoreTest, SearchPagesNewestFirstWithFilters) {
  ASSERT_TRUE(store_->register_chain("hub-a", "1", 1000));
  std::vector<MirrorItem> batch;
  // Odd numbers go to hub-a and even ones to hub-b, with times rising by one millisecond, so
  // newest first is 5, 4, 3, 2, 1 across both hubs.
  for (std::uint64_t i = 1; i <= 5; ++i) batch.push_back(item(i % 2 ? "hub-a" : "hub-b", i, 1700000000000 + i, "r"));
  batch.push_back(item("hub-a", 6, 1700000000006, "r", false));
  // Percent and underscore are wildcards in SQL LIKE. Unescaped, the prefix 50%_ would also match
  // 50xyoff, and the vault search below would return two rows instead of one.
  batch[0].vault_verdict = "50%_off";
  batch[1].vault_verdict = "50xyoff";
  ASSERT_EQ(store_->write_batch(batch), 0u);

  TraceQuery query;
  // Five timed events in pages of two: 5 and 4, then 3 and 2, then 1 alone with no cursor to
  // follow.
  query.limit = 2;
  auto first = store_->search(query, std::nullopt, 0);
  ASSERT_TRUE(first) << first.error().one_line();
  ASSERT_EQ(first->rows.size(), 2u);
  EXPECT_EQ(first->rows[0].seq, 5u) << "without all_events only timed events";
  EXPECT_EQ(first->rows[1].seq, 4u);
  ASSERT_TRUE(first->next);
  EXPECT_EQ(first->next->day, "2023-11-14");
  // The sort key is the time, the hub id and the seq padded to ten digits. The padding makes text
  // order agree with number order within a hub, and the cursor names the last row returned.
  EXPECT_EQ(first->next->sk, "1700000000004#hub-b#0000000004");

  auto second = store_->search(query, first->next, 0);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->rows.size(), 2u);
  EXPECT_EQ(second->rows[0].seq, 3u);
  auto third = store_->search(query, second->next, 0);
  ASSERT_EQ(third->rows.size(), 1u);
  EXPECT_FALSE(third->next.has_value());

  TraceQuery all;
  all.all_events = true;
  EXPECT_EQ(store_->search(all, std::nullopt, 0)->rows.size(), 6u);

  TraceQuery vault;
  vault.vault = "50%_";
  auto v = store_->search(vault, std::nullopt, 0);
  ASSERT_EQ(v->rows.size(), 1u) << "the prefix matches literally";
  EXPECT_EQ(v->rows[0].seq, 1u);

  TraceQuery window;
  // Both ends of the window are inclusive, so it holds exactly events 2 and 3.
  window.from = 1700000000002;
  window.to = 1700000000003;
  EXPECT_EQ(store_->search(window, std::nullopt, 0)->rows.size(), 2u);
}

TEST_F(PgTraceStoreTest, TheMirrorFillsItThroughRegistrationAndDrain) {
  auto mirrored = mirrored_log(store_, "hub-m", 2);
  ASSERT_TRUE(mirrored);
  auto& log = mirrored->log;
  // These are in the log before the mirror exists, so registration has to pick them up from there;
  // the next thirty arrive while it runs.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(log->append_wait(testing::event("before")));
  auto writer = register_chain_epoch(mirrored->handle);
  ASSERT_TRUE(writer) << writer.error().one_line();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(log->append_wait(testing::event("after")));
  ASSERT_TRUE(drain_on_shutdown(writer->get(), time::system_clock()));
  TraceQuery all;
  all.all_events = true;
  // Well above the 60 expected rows, so a single page holds them all.
  all.limit = 1000;
  auto rows = store_->search(all, std::nullopt, 0);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.size(), 60u);
  auto chains = store_->list_chains(64);
  ASSERT_EQ(chains->size(), 1u);
  EXPECT_EQ(chains->at(0).progress.mirrored_last_seq, 60u);
  EXPECT_TRUE(chains->at(0).ended_ms.has_value());
}

// Compares settings only and needs no database, so it runs even where the other tests skip.
TEST(PgTraceStoreDeadline, TheStoresPoolBoundsEveryCallOnTheClientSide) {
  store::PgPoolOptions options = trace_store_pool_options();
  EXPECT_EQ(options.statement_timeout, std::chrono::milliseconds(kTraceStatementTimeout));
  EXPECT_EQ(options.call_deadline, std::chrono::milliseconds(kTraceCallDeadline));
  EXPECT_GT(kTraceCallDeadline, kTraceStatementTimeout) << "a live server's own cancel comes first";
}

// A registration against a peer that takes the connection and never
// answers fails (and is recorded for the retry) instead of holding the
// registering thread.
TEST(PgTraceStoreDeadline, ARegistrationWithASilentPeerFails) {
  store::testing::SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  store::PgPoolOptions options = trace_store_pool_options();
  // Shortens only the client's deadline. The peer never answers, so a server-side statement
  // time-out could not end this call.
  options.call_deadline = std::chrono::milliseconds(300);
  auto trace = make_pg_trace_store(std::make_shared<store::PgPool>(peer.url(), options));
  auto mirrored = mirrored_log(trace, "hub-s", 1);
  ASSERT_TRUE(mirrored);
  const MirrorHandle& handle = mirrored->handle;
  auto writer = register_chain_epoch(handle);
  ASSERT_FALSE(writer);
  // The failure comes while taking the connection for the schema step, before any statement is
  // sent.
  EXPECT_TRUE(writer.error().one_line().starts_with("acquire conn for schema: ")) << writer.error().one_line();
  // The failed attempt is counted, and its error is kept in the handle's registration state with
  // the same text the caller got.
  EXPECT_EQ(handle.registration->attempts.load(), 1u);
  EXPECT_EQ(handle.registration->error(), writer.error().one_line());
}

// The database stops while the mirror runs: the batch in flight finds no
// answer, the call deadline fails it, and the mirror counts it as one failed
// batch, as for any failed store call. Once the server runs again the
// mirror stores the next events and drains.
TEST(PgTraceStoreDeadline, ABatchToAStoppedServerFailsAndTheMirrorCountsIt) {
  store::testing::Scratch scratch;
  store::PgPoolOptions options = trace_store_pool_options();
  options.max_connections = 1;  // the one session the test stops
  // Turned off so that the batch itself is what meets the stopped server, as the expected "write
  // trace batch" error requires.
  options.test_after_idle = std::nullopt;
  options.call_deadline = std::chrono::milliseconds(500);
  auto pool = store::testing::make_test_pool(scratch, options);
  if (!pool) GTEST_SKIP() << pool.error();
  auto trace = make_pg_trace_store(*pool);

  auto mirrored = mirrored_log(trace, "hub-d", 1);
  ASSERT_TRUE(mirrored);
  auto& log = mirrored->log;
  // One store call at a time, to match the pool's single connection.
  mirrored->handle.store_calls_in_flight = 1;
  auto writer = register_chain_epoch(mirrored->handle);
  ASSERT_TRUE(writer) << writer.error().one_line();
  // Taken after registration, when the pool's only session is open, so this is the process the
  // mirror's batches will talk to.
  auto pid = store::testing::backend_pid(**pool);
  ASSERT_TRUE(pid) << pid.error();
  const MirrorStats& stats = *log->mirror()->stats;
  const std::string no_answer =
      "write trace batch: no answer from the database within the deadline of 500 ms; the connection was closed";
  {
    // Lives in this block so that leaving it lets the server process run again before the next
    // event is appended.
    auto stopped = store::testing::StoppedProcess::stop(*pid);
    if (!stopped) GTEST_SKIP() << stopped.error();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log->append_wait(testing::event("unanswered")));
    // The three may leave in one batch or, on a slow machine, in up to
    // three; every one of them fails and is dropped.
    for (int i = 0; i < 30'000 && stats_snapshot(stats).dropped < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    MirrorStatsSnapshot s = stats_snapshot(stats);
    EXPECT_GE(s.batches_failed, 1u);
    EXPECT_LE(s.batches_failed, 3u);
    EXPECT_EQ(s.dropped, 3u);
    EXPECT_EQ(s.sent, 0u);
    EXPECT_EQ(s.last_error, no_answer);
  }
  // The deadline closed the old connection, so storing this event also shows that the pool can
  // supply a new one.
  ASSERT_TRUE(log->append_wait(testing::event("answered")));
  ASSERT_TRUE(drain_on_shutdown(writer->get(), time::system_clock()));
  MirrorStatsSnapshot s = stats_snapshot(stats);
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.max_seq_sent, 4u);
  auto chains = trace->list_chains(64);
  ASSERT_TRUE(chains) << chains.error().one_line();
  EXPECT_EQ(chains->at(0).progress.dropped, 3u);
  EXPECT_TRUE(chains->at(0).ended_ms.has_value());
}

}  // namespace
}  // namespace zelm::audit
