#include "hub/audit/audit_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "base/fs/fs.h"
#include "base/log/captured_log.h"
#include "base/time/clock.h"
#include "hub/audit/reads.h"
#include "hub/audit/startup.h"
#include "hub/audit/test_support.h"

namespace zelm::audit {
namespace {

using testing::event;
using testing::ScratchDir;

// Opens the store at `path`, verifies it and starts a log over it.
std::shared_ptr<AuditLog> open_log(const std::string& path, AuditLogOptions options = {}) {
  auto store = AuditStore::open(path);
  EXPECT_TRUE(store) << store.error().one_line();
  auto verified = verify_chain(**store);
  EXPECT_TRUE(verified) << verified.error().one_line();
  ChainState state = verified->state;
  auto head = read_segments_head(**store, state, nullptr, nullptr);
  EXPECT_TRUE(head);
  return AuditLog::start(std::move(*store), state, std::move(options));
}

StoredEvent stored(const AuditLog& log, std::uint64_t seq) {
  auto rows = read_range(log, seq, seq, 1);
  EXPECT_TRUE(rows && rows->size() == 1) << seq;
  auto e = decode_stored_event(rows->at(0));
  EXPECT_TRUE(e);
  return *e;
}

AuditLogOptions sealing(std::uint64_t every) {
  AuditLogOptions o;
  o.segment_max_records = every;
  o.signing = testing::test_key();
  return o;
}

TEST(AuditLogTest, FirstEventStartsFromTheZeroHash) {
  ScratchDir dir;
  auto log = open_log(dir.file("audit.redb"));
  auto seq = log->append_wait(event("one"));
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 1u);
  StoredEvent e = stored(*log, 1);
  EXPECT_EQ(e.prev_hash_hex, std::string(64, '0'));
  EXPECT_EQ(e.kind, "Ingress");
  EXPECT_FALSE(e.hub_id);
  EXPECT_FALSE(e.chain_epoch);
  EXPECT_EQ(log->next_seq(), 2u);
}

TEST(AuditLogTest, ConcurrentAppendsAreDenseAndLinked) {
  ScratchDir dir;
  std::string path = dir.file("audit.redb");
  {
    auto log = open_log(path);
    log->set_hub_id("hub-a");
    log->set_chain_epoch(2);
    constexpr int kThreads = 8, kEach = 50;
    std::mutex mutex;
    std::set<std::uint64_t> seqs;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto seq = log->append_wait(event("e"));
          ASSERT_TRUE(seq);
          std::lock_guard lock(mutex);
          seqs.insert(*seq);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(seqs.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(*seqs.begin(), 1u);
    EXPECT_EQ(*seqs.rbegin(), std::uint64_t{kThreads * kEach});
    StoredEvent e = stored(*log, 5);
    EXPECT_EQ(e.hub_id, "hub-a");
    EXPECT_EQ(e.chain_epoch, 2u);
  }
  auto store = AuditStore::open(path);
  ASSERT_TRUE(store);
  auto verified = verify_chain(**store);
  ASSERT_TRUE(verified) << verified.error().one_line();
  EXPECT_EQ(verified->events, 400u);
  EXPECT_EQ(verified->state.next_seq, 401u);
}

TEST(AuditLogTest, SealsEveryNEventsWithBoundaryRecords) {
  ScratchDir dir;
  std::string path = dir.file("audit.db");
  auto log = open_log(path, sealing(3));
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(*log->append_wait(event("e")), std::uint64_t(i));
  // Event 4 is the boundary; the next caller's event is 5.
  EXPECT_EQ(*log->append_wait(event("e")), 5u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(log->append_wait(event("e")));

  auto segments = list_segments(*log->store());
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);
  const SealedSegment& s1 = segments->at(0);
  EXPECT_EQ(s1.segment_id, 1u);
  EXPECT_EQ(s1.first_seq, 1u);
  EXPECT_EQ(s1.last_seq, 3u);
  EXPECT_EQ(segments->at(1).first_seq, 5u);
  EXPECT_EQ(segments->at(1).last_seq, 7u);
  EXPECT_EQ(s1.pubkey_hex, testing::test_key().pubkey_hex);
  EXPECT_TRUE(verify_seal(s1));

  auto third = read_range(*log, 3, 3, 1);
  EXPECT_EQ(s1.last_hash_hex, crypto::blake3_hex(third->at(0)));
  StoredEvent boundary = stored(*log, 4);
  EXPECT_EQ(boundary.kind, "SegmentBoundary");
  EXPECT_EQ(boundary.fields.principal, "hub");
  EXPECT_EQ(boundary.request_id, "");
  EXPECT_EQ(boundary.fields.message, "segment=1 first=1 last=3 tail=" + s1.last_hash_hex);
  EXPECT_EQ(boundary.prev_hash_hex, s1.last_hash_hex);

  auto sidecar = fs::read_file(dir.file("audit.db.seg-1.seal"));
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(*sidecar, encode_sealed_segment(s1));
}

TEST(AuditLogTest, RestartAfterBoundaryStartsTheNextSegmentAtIt) {
  ScratchDir dir;
  std::string path = dir.file("audit.redb");
  {
    auto log = open_log(path, sealing(3));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log->append_wait(event("e")));
  }
  auto store = AuditStore::open(path);
  ASSERT_TRUE(store);
  auto verified = verify_chain(**store);
  ASSERT_TRUE(verified);
  ChainState state = verified->state;
  ASSERT_TRUE(read_segments_head(**store, state, nullptr, nullptr));
  EXPECT_EQ(state.next_seq, 5u);
  EXPECT_EQ(state.segment_start, 4u);
  EXPECT_EQ(state.next_segment_id, 2u);
  auto log = AuditLog::start(std::move(*store), state, sealing(3));
  ASSERT_EQ(*log->append_wait(event("e")), 5u);
  ASSERT_EQ(*log->append_wait(event("e")), 6u);
  auto segments = list_segments(*log->store());
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ(segments->at(1).first_seq, 4u);
  EXPECT_EQ(segments->at(1).last_seq, 6u);
}

TEST(AuditLogTest, NoSigningKeyNeverSeals) {
  ScratchDir dir;
  AuditLogOptions o;
  o.segment_max_records = 1;
  auto log = open_log(dir.file("audit.redb"), o);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(*log->append_wait(event("e")), std::uint64_t(i));
  EXPECT_TRUE(list_segments(*log->store())->empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("audit.redb.seg-1.seal")));
}

TEST(AuditLogTest, FailedCommitLeavesTheChainAndReusesTheSeq) {
  ScratchDir dir;
  std::atomic<bool> fail{false};
  AuditLogOptions o;
  o.fault = [&](std::string_view step) { return step == "commit" && fail.load(); };
  auto log = open_log(dir.file("audit.redb"), o);
  ASSERT_TRUE(log->append_wait(event("a")));
  fail = true;
  auto failed = log->append_wait(event("b"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "audit insert failed");
  EXPECT_EQ(log->next_seq(), 2u);
  fail = false;
  EXPECT_EQ(*log->append_wait(event("c")), 2u);
  EXPECT_EQ(stored(*log, 2).fields.message, "c");
}

// A disk that refuses every commit: each failed event is counted, the
// health says failing with the cause, and the error line comes once per
// interval with the failures since the last line, not once per commit.
TEST(AuditLogTest, FailedAppendsAreCountedShownAndLoggedOncePerInterval) {
  ScratchDir dir;
  std::atomic<bool> fail{false};
  time::ManualClock clock;
  metrics::Registry registry("zelm");
  metrics::Counter& failures = registry.counter(std::string(kAppendFailuresMetricName), std::string(kAppendFailuresMetricHelp));
  AuditLogOptions o;
  o.clock = &clock;
  o.fault = [&](std::string_view step) { return step == "commit" && fail.load(); };
  auto log = open_log(dir.file("audit.redb"), o);
  ASSERT_TRUE(log->set_failures_counter(&failures));
  log::CapturedLog captured;
  ASSERT_TRUE(log->append_wait(event("a")));
  EXPECT_FALSE(log->append_health().failing);
  EXPECT_FALSE(log->append_health().last_error.has_value());

  fail = true;
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(log->append_wait(event("lost")));
  AppendHealth health = log->append_health();
  EXPECT_TRUE(health.failing);
  EXPECT_EQ(health.failures, 5u);
  ASSERT_TRUE(health.last_error.has_value());
  EXPECT_NE(health.last_error->find("commit"), std::string::npos) << *health.last_error;
  EXPECT_EQ(failures.value(), 5u);
  EXPECT_EQ(captured.count("audit insert failed"), 1) << captured.all();
  EXPECT_EQ(captured.count("\"count\":1"), 1) << captured.all();

  clock.advance(std::chrono::seconds(9));
  ASSERT_FALSE(log->append_wait(event("lost")));
  EXPECT_EQ(captured.count("audit insert failed"), 1) << "9 s after the first line";
  clock.advance(std::chrono::seconds(1));
  ASSERT_FALSE(log->append_wait(event("lost")));
  EXPECT_EQ(captured.count("audit insert failed"), 2) << captured.all();
  EXPECT_EQ(captured.count("\"count\":6"), 1) << "every failure since the last line: " << captured.all();
  EXPECT_NE(captured.lines().back().find("\"level\":\"ERROR\""), std::string::npos) << captured.lines().back();

  fail = false;
  ASSERT_TRUE(log->append_wait(event("b")));
  health = log->append_health();
  EXPECT_FALSE(health.failing) << "a commit that goes through ends the failing state";
  EXPECT_EQ(health.failures, 7u);
  EXPECT_TRUE(health.last_error.has_value()) << "the last error stays for the report";
  EXPECT_EQ(failures.value(), 7u);
}

TEST(AuditLogTest, FailedSyncIsReportedAsAFailedAppend) {
  ScratchDir dir;
  std::atomic<bool> fail{true};
  AuditLogOptions o;
  o.fault = [&](std::string_view step) { return step == "sync" && fail.load(); };
  auto log = open_log(dir.file("audit.redb"), o);
  auto r = log->append_wait(event("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "audit insert failed");
  // The commit itself went through: the chain holds the event and goes on.
  fail = false;
  EXPECT_EQ(*log->append_wait(event("b")), 2u);
  EXPECT_EQ(stored(*log, 1).fields.message, "a");
}

TEST(AuditLogTest, FailedSignRetriesOverTheWiderRangeWithTheSameId) {
  ScratchDir dir;
  std::atomic<bool> fail{true};
  AuditLogOptions o = sealing(2);
  o.fault = [&](std::string_view step) { return step == "sign" && fail.load(); };
  auto log = open_log(dir.file("audit.redb"), o);
  ASSERT_EQ(*log->append_wait(event("e")), 1u);
  ASSERT_EQ(*log->append_wait(event("e")), 2u);  // seal fails, append succeeds
  fail = false;
  ASSERT_EQ(*log->append_wait(event("e")), 3u);  // seals 1..3, boundary 4
  auto segments = list_segments(*log->store());
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ(segments->at(0).segment_id, 1u);
  EXPECT_EQ(segments->at(0).last_seq, 3u);
  EXPECT_EQ(stored(*log, 4).kind, "SegmentBoundary");
}

TEST(AuditLogTest, SidecarFailureKeepsTheSegmentAndRetriesTheFile) {
  ScratchDir dir;
  std::atomic<bool> fail{true};
  AuditLogOptions o = sealing(2);
  o.fault = [&](std::string_view step) { return step == "sidecar" && fail.load(); };
  time::ManualClock clock;
  o.clock = &clock;
  auto log = open_log(dir.file("audit.redb"), o);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(log->append_wait(event("e")));
  EXPECT_EQ(log->pending_sidecars(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("audit.redb.seg-1.seal")));
  fail = false;
  ASSERT_EQ(*log->append_wait(event("e")), 4u);
  EXPECT_EQ(log->pending_sidecars(), 1u);  // not retried at once after a failure
  clock.advance(std::chrono::seconds(2));
  ASSERT_EQ(*log->append_wait(event("e")), 5u);
  EXPECT_EQ(log->pending_sidecars(), 0u);
  auto segments = list_segments(*log->store());
  ASSERT_EQ(segments->size(), 2u);  // event 5 sealed segment 2 (4..5)
  EXPECT_EQ(segments->at(0).last_seq, 2u);  // never re-signed over a wider range
  EXPECT_EQ(segments->at(1).first_seq, 4u);
  EXPECT_TRUE(std::filesystem::exists(dir.file("audit.redb.seg-2.seal")));
  auto sidecar = fs::read_file(dir.file("audit.redb.seg-1.seal"));
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(*sidecar, encode_sealed_segment(segments->at(0)));
}

TEST(AuditLogTest, MissingSidecarIsRewrittenAtStart) {
  ScratchDir dir;
  std::string path = dir.file("audit.redb");
  {
    auto log = open_log(path, sealing(1));
    ASSERT_TRUE(log->append_wait(event("e")));
  }
  std::filesystem::remove(dir.file("audit.redb.seg-1.seal"));
  auto store = AuditStore::open(path);
  ASSERT_TRUE(store);
  ChainState state = verify_chain(**store)->state;
  std::vector<SealedSegment> missing;
  ASSERT_TRUE(read_segments_head(
      **store, state, [&](SealedSegment s) { missing.push_back(s); },
      [&](std::uint64_t id) { return sidecar_file_path(path, id); }));
  ASSERT_EQ(missing.size(), 1u);
  auto log = AuditLog::start(std::move(*store), state, sealing(1));
  log->add_pending_sidecar(missing[0]);
  log->shutdown();
  EXPECT_TRUE(std::filesystem::exists(dir.file("audit.redb.seg-1.seal")));
}

class FakeChannel : public MirrorChannel {
 public:
  explicit FakeChannel(std::size_t capacity) : capacity_(capacity) {}
  OfferResult try_send(MirrorItem&& item) override {
    if (items.size() >= capacity_) return OfferResult::Full;
    items.push_back(std::move(item));
    return OfferResult::Placed;
  }
  std::vector<MirrorItem> items;

 private:
  std::size_t capacity_;
};

TEST(AuditLogTest, MirrorHandOffAndDrops) {
  ScratchDir dir;
  time::ManualClock clock;
  clock.set_wall_ms(1'000'000);
  AuditLogOptions o;
  o.clock = &clock;
  auto log = open_log(dir.file("audit.redb"), o);
  ASSERT_TRUE(log->append_wait(event("before")));  // local-only: neither queued nor dropped
  auto channel = std::make_shared<FakeChannel>(1);
  auto stats = std::make_shared<MirrorStats>();
  ASSERT_TRUE(log->set_mirror({channel, stats, std::make_shared<std::atomic<std::int64_t>>(0)}));
  EXPECT_FALSE(log->local_only());
  ASSERT_TRUE(log->append_wait(event("placed")));
  clock.set_wall_ms(1'000'500);
  ASSERT_TRUE(log->append_wait(event("dropped 1")));
  clock.set_wall_ms(1'002'000);
  ASSERT_TRUE(log->append_wait(event("dropped 2")));
  MirrorStatsSnapshot snap = stats_snapshot(*stats);
  EXPECT_EQ(snap.queued, 1u);
  EXPECT_EQ(snap.dropped, 2u);
  EXPECT_EQ(snap.dropped_first_ms, 1'000'500u);
  EXPECT_EQ(snap.dropped_last_ms, 1'002'000u);
  EXPECT_EQ(snap.last_error, "mirror channel full");
  ASSERT_EQ(channel->items.size(), 1u);
  EXPECT_EQ(channel->items[0].seq, 2u);
  EXPECT_EQ(channel->items[0].hub_id, "local");
  EXPECT_EQ(channel->items[0].stored_json, read_range(*log, 2, 2, 1)->at(0));
}

TEST(AuditLogTest, StdoutCopyLinesInChainOrder) {
  ScratchDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  AuditLogOptions o;
  o.stdout_copy = true;
  o.stdout_fd = fds[1];
  auto log = open_log(dir.file("audit.redb"), o);
  ASSERT_TRUE(log->append_wait(event("x")));
  log->shutdown();
  ::close(fds[1]);
  char buf[4096];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(line.starts_with("{\"ev\":\"audit\",\"kind\":\"Ingress\",\"message\":\"x\",")) << line;
  EXPECT_TRUE(line.ends_with("\"timestamp_ms\":" + std::to_string(stored(*log, 1).timestamp_ms) + "}\n")) << line;
}

TEST(AuditLogTest, AppendAfterShutdownFails) {
  ScratchDir dir;
  auto log = open_log(dir.file("audit.redb"));
  log->shutdown();
  auto r = log->append_wait(event("late"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), AuditErrorCode::Closed);
  EXPECT_EQ(r.error().message(), "audit insert failed");
}

TEST(AuditLogTest, SecondOpenOfTheStoreIsRefused) {
  ScratchDir dir;
  auto first = AuditStore::open(dir.file("audit.redb"));
  ASSERT_TRUE(first);
  auto second = AuditStore::open(dir.file("audit.redb"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "open " + dir.file("audit.redb"));
}

TEST(AuditLogTest, LastReferenceDroppedByACompletion) {
  ScratchDir dir;
  auto log = open_log(dir.file("audit.redb"));
  std::promise<void> done;
  AuditLog* raw = log.get();
  raw->append(event("e"), [keep = std::move(log), &done](AppendResult) mutable {
    keep.reset();  // the log now ends from another thread
    done.set_value();
  });
  // Must neither deadlock nor touch the log after it is gone (ASan).
  done.get_future().wait();
}

// Holds the writer in its first commit until released, so that the appends
// made meanwhile wait together, and fails the commits whose number is in
// `fail_commits`. Records the writer's steps and the completions in the
// order they happen.
class WriterGate {
 public:
  explicit WriterGate(std::set<int> fail_commits = {}) : fail_commits_(std::move(fail_commits)) {}

  FaultHook hook() {
    return [this](std::string_view step) { return on_step(step); };
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // A completion that records "done <message>" (or "failed <message>") and
  // the seq it was given; `expected` completions are awaited by wait_done().
  AppendCallback completion(std::string message) {
    return [this, message = std::move(message)](AppendResult r) {
      std::lock_guard lock(mutex_);
      trace_.push_back((r ? "done " : "failed ") + message);
      if (r) seqs_[message] = *r;
      if (!r) errors_.push_back(r.error().message());
      ++completed_;
      cv_.notify_all();
    };
  }
  void wait_done(std::size_t expected) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return completed_ >= expected; });
  }
  std::vector<std::string> trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }
  std::map<std::string, std::uint64_t> seqs() {
    std::lock_guard lock(mutex_);
    return seqs_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  bool on_step(std::string_view step) {
    std::unique_lock lock(mutex_);
    trace_.emplace_back(step);
    if (step != "commit") return false;
    int n = ++commits_;
    if (n == 1) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return fail_commits_.contains(n);
  }

  std::set<int> fail_commits_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  int commits_ = 0;
  std::size_t completed_ = 0;
  std::vector<std::string> trace_;
  std::map<std::string, std::uint64_t> seqs_;
  std::vector<std::string> errors_;
};

// Appends `threads` x `each` events from as many threads while the writer
// is held in the first commit, named "t<thread>-<i>".
std::vector<std::string> append_while_held(AuditLog& log, WriterGate& gate, int threads, int each) {
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::vector<std::string> names;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        log.append(event(name), gate.completion(name));
        std::lock_guard lock(mutex);
        names.push_back(name);
      }
    });
  }
  for (auto& w : workers) w.join();
  return names;
}

// Where `entry` stands in `trace`, or -1.
std::ptrdiff_t position(const std::vector<std::string>& trace, std::string_view entry) {
  auto it = std::find(trace.begin(), trace.end(), entry);
  return it == trace.end() ? -1 : it - trace.begin();
}

TEST(AuditLogTest, AppendsWaitingTogetherShareOneCommitAndOneSync) {
  ScratchDir dir;
  WriterGate gate;
  AuditLogOptions o;
  o.fault = gate.hook();
  auto log = open_log(dir.file("audit.redb"), o);
  log->append(event("first"), gate.completion("first"));
  gate.wait_held();
  std::vector<std::string> names = append_while_held(*log, gate, 8, 10);
  gate.release();
  gate.wait_done(81);

  // The 80 appends that waited while the first commit ran went into the
  // second commit together; nothing followed it, so one sync settled it.
  std::vector<std::string> trace = gate.trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "commit"), 2);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "sync"), 1);
  // Each completion comes after what made its commit durable: the first
  // after the second commit, the others after the sync.
  std::ptrdiff_t second_commit = std::find(trace.begin() + 1, trace.end(), "commit") - trace.begin();
  std::ptrdiff_t sync = position(trace, "sync");
  EXPECT_GT(position(trace, "done first"), second_commit);
  EXPECT_LT(position(trace, "done first"), sync);
  for (const std::string& name : names) EXPECT_GT(position(trace, "done " + name), sync) << name;

  // Every caller got the seq that holds its own event; seqs are dense.
  std::map<std::string, std::uint64_t> seqs = gate.seqs();
  ASSERT_EQ(seqs.size(), 81u);
  EXPECT_EQ(seqs["first"], 1u);
  std::set<std::uint64_t> distinct;
  for (const auto& [name, seq] : seqs) {
    distinct.insert(seq);
    EXPECT_EQ(stored(*log, seq).fields.message, name);
  }
  EXPECT_EQ(*distinct.rbegin(), 81u);
  EXPECT_EQ(distinct.size(), 81u);
  EXPECT_EQ(log->next_seq(), 82u);
}

TEST(AuditLogTest, WaitingAppendsOverTheBatchLimitTakeSeveralCommits) {
  ScratchDir dir;
  WriterGate gate;
  AuditLogOptions o;
  o.fault = gate.hook();
  o.max_batch = 32;
  auto log = open_log(dir.file("audit.redb"), o);
  log->append(event("first"), gate.completion("first"));
  gate.wait_held();
  std::vector<std::string> names = append_while_held(*log, gate, 4, 20);
  gate.release();
  gate.wait_done(81);
  std::vector<std::string> trace = gate.trace();
  // 1 + 32 + 32 + 16: each commit acknowledges the one before it, the last
  // one is settled by a sync.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "commit"), 4);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "sync"), 1);
  std::map<std::string, std::uint64_t> seqs = gate.seqs();
  ASSERT_EQ(seqs.size(), 81u);
  for (const auto& [name, seq] : seqs) {
    // The commit holding seq s is followed by commit ceil((s-1)/32)+2 or by
    // the sync; its completion comes after that.
    std::ptrdiff_t settled = -1;
    std::size_t commit_index = seq == 1 ? 1 : (seq - 2) / 32 + 2;  // 1-based commit of this seq
    std::size_t seen = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      if (trace[i] == "commit" && ++seen == commit_index + 1) settled = static_cast<std::ptrdiff_t>(i);
    }
    if (settled < 0) settled = position(trace, "sync");
    EXPECT_GT(position(trace, "done " + name), settled) << name << " seq " << seq;
    EXPECT_EQ(stored(*log, seq).fields.message, name);
  }
}

TEST(AuditLogTest, FailedGroupCommitFailsExactlyItsWaitingAppends) {
  ScratchDir dir;
  WriterGate gate({2});
  AuditLogOptions o;
  o.fault = gate.hook();
  auto log = open_log(dir.file("audit.redb"), o);
  log->append(event("first"), gate.completion("first"));
  gate.wait_held();
  std::vector<std::string> names = append_while_held(*log, gate, 4, 5);
  gate.release();
  gate.wait_done(21);

  std::vector<std::string> trace = gate.trace();
  // The first commit went through and is settled by a sync before the
  // failed commit's appends are failed; every one of those fails.
  EXPECT_GT(position(trace, "done first"), position(trace, "sync"));
  for (const std::string& name : names) {
    EXPECT_GT(position(trace, "failed " + name), position(trace, "done first")) << name;
  }
  std::vector<std::string> errors = gate.errors();
  ASSERT_EQ(errors.size(), 20u);
  for (const std::string& e : errors) EXPECT_EQ(e, "audit insert failed");
  EXPECT_EQ(gate.seqs().size(), 1u);

  // The chain goes on from the failed commit's first seq.
  EXPECT_EQ(log->next_seq(), 2u);
  EXPECT_EQ(*log->append_wait(event("after")), 2u);
  EXPECT_EQ(stored(*log, 2).fields.message, "after");
  EXPECT_EQ(stored(*log, 1).fields.message, "first");
}

// A completion target that records each batch it is handed (the names of
// its completions, in order) and runs the batch at once.
class RecordingTarget final : public CompletionTarget {
 public:
  void run_elsewhere(std::vector<Ready> batch) override {
    {
      std::lock_guard lock(mutex_);
      sizes_.push_back(batch.size());
    }
    for (Ready& ready : batch) ready.done(std::move(ready.result));
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::size_t> sizes_;
};

TEST(AuditLogTest, EachTargetGetsItsCompletionsOfACommitAsOneBatchInChainOrder) {
  ScratchDir dir;
  WriterGate gate;
  AuditLogOptions o;
  o.fault = gate.hook();
  auto log = open_log(dir.file("audit.redb"), o);
  RecordingTarget a, b;
  log->append(event("first"), gate.completion("first"), &a);
  gate.wait_held();
  // While the first commit is held, 4 appends for each target and 4 that
  // name none queue up; they go into the second commit together.
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    for (std::string who : {"a", "b", "none"}) {
      std::string name = who + std::to_string(i);
      CompletionTarget* target = who == "a" ? &a : who == "b" ? static_cast<CompletionTarget*>(&b) : nullptr;
      log->append(event(name), gate.completion(name), target);
      order.push_back(name);
    }
  }
  gate.release();
  gate.wait_done(13);

  EXPECT_EQ(a.sizes(), (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(b.sizes(), (std::vector<std::size_t>{4}));
  std::vector<std::string> trace = gate.trace();
  std::map<std::string, std::uint64_t> seqs = gate.seqs();
  ASSERT_EQ(seqs.size(), 13u);
  std::ptrdiff_t sync = position(trace, "sync");
  std::uint64_t expected_seq = 2;
  std::map<std::string, std::ptrdiff_t> last_done;
  for (const std::string& name : order) {
    // Once each, after the sync that made its commit durable, with the
    // seq of its own event; a target's completions run in chain order.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "done " + name), 1) << name;
    std::ptrdiff_t done = position(trace, "done " + name);
    EXPECT_GT(done, sync) << name;
    EXPECT_EQ(seqs[name], expected_seq++) << name;
    std::string who = name.substr(0, name.size() - 1);
    if (last_done.contains(who)) {
      EXPECT_GT(done, last_done[who]) << name;
    }
    last_done[who] = done;
  }
}

TEST(AuditLogTest, FailedCommitHandsEachTargetItsFailuresAsOneBatch) {
  ScratchDir dir;
  WriterGate gate({2});
  AuditLogOptions o;
  o.fault = gate.hook();
  auto log = open_log(dir.file("audit.redb"), o);
  RecordingTarget a, b;
  log->append(event("first"), gate.completion("first"));
  gate.wait_held();
  for (int i = 0; i < 3; ++i) {
    log->append(event("a" + std::to_string(i)), gate.completion("a" + std::to_string(i)), &a);
    log->append(event("b" + std::to_string(i)), gate.completion("b" + std::to_string(i)), &b);
  }
  gate.release();
  gate.wait_done(7);
  EXPECT_EQ(a.sizes(), (std::vector<std::size_t>{3}));
  EXPECT_EQ(b.sizes(), (std::vector<std::size_t>{3}));
  std::vector<std::string> errors = gate.errors();
  ASSERT_EQ(errors.size(), 6u);
  for (const std::string& e : errors) EXPECT_EQ(e, "audit insert failed");
  std::vector<std::string> trace = gate.trace();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "failed a" + std::to_string(i)), 1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "failed b" + std::to_string(i)), 1);
  }
}

TEST(AuditLogTest, AppendAfterShutdownFailsThroughItsTarget) {
  ScratchDir dir;
  auto log = open_log(dir.file("audit.redb"));
  log->shutdown();
  RecordingTarget target;
  std::optional<AppendResult> got;
  log->append(event("late"), [&](AppendResult r) { got = std::move(r); }, &target);
  EXPECT_EQ(target.sizes(), (std::vector<std::size_t>{1}));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message(), "audit insert failed");
}

// ---- inline commits -----------------------------------------------------------------

AuditLogOptions inline_on(AuditLogOptions o = {}) {
  o.inline_commit = true;
  o.inline_sync_limit = std::chrono::nanoseconds::max();  // TMPDIR may be a disk
  return o;
}

// Appends through append_here_if_idle() until one is stored on this thread
// (its completion has run before the call returns): the writer parks soon
// after its last commit. Answers that event's seq.
std::uint64_t store_one_inline(AuditLog& log, std::string message = "idle") {
  for (;;) {
    std::optional<AppendResult> got;
    std::promise<AppendResult> result;
    auto future = result.get_future();
    std::thread::id ran_on;
    log.append_here_if_idle(
        event(message),
        [&](AppendResult r) {
          ran_on = std::this_thread::get_id();
          result.set_value(std::move(r));
        },
        nullptr);
    bool here = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                ran_on == std::this_thread::get_id();
    AppendResult r = future.get();
    EXPECT_TRUE(r) << r.error().one_line();
    if (here) return r ? *r : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Appends `message` through append_here_if_idle(), waits for its
// completion, which must succeed, and answers the thread it ran on.
std::thread::id completed_on(AuditLog& log, std::string message, CompletionTarget* target = nullptr) {
  std::thread::id ran_on;
  std::promise<void> done;
  log.append_here_if_idle(
      event(std::move(message)),
      [&](AppendResult r) {
        EXPECT_TRUE(r);
        ran_on = std::this_thread::get_id();
        done.set_value();
      },
      target);
  done.get_future().wait();
  return ran_on;
}

TEST(AuditLogInlineTest, IdleAppendIsStoredAndCompletedOnTheCallersThread) {
  ScratchDir dir;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> steps;
  AuditLogOptions o;
  o.fault = [&](std::string_view step) {
    std::lock_guard lock(mutex);
    steps.emplace_back(step, std::this_thread::get_id());
    return false;
  };
  auto log = open_log(dir.file("audit.redb"), inline_on(o));
  std::uint64_t seq = store_one_inline(*log);
  // The next idle append: its commit and sync run here, in that order, and
  // a completion that appends again (inline or queued) does not deadlock.
  for (;;) {
    {
      std::lock_guard lock(mutex);
      steps.clear();
    }
    std::thread::id ran_on;
    AppendResult outer, inner;
    std::promise<void> outer_done, inner_done;
    log->append_here_if_idle(
        event("outer"),
        [&](AppendResult r) {
          ran_on = std::this_thread::get_id();
          outer = std::move(r);
          outer_done.set_value();
          log->append_here_if_idle(
              event("inner"),
              [&](AppendResult got) {
                inner = std::move(got);
                inner_done.set_value();
              },
              nullptr);
        },
        nullptr);
    outer_done.get_future().wait();
    inner_done.get_future().wait();
    ASSERT_TRUE(outer);
    ASSERT_TRUE(inner);
    EXPECT_GT(*outer, seq);
    EXPECT_EQ(*inner, *outer + 1);
    seq = *inner;
    // Only this thread can have run it, and only inside the call.
    if (ran_on != std::this_thread::get_id()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::lock_guard lock(mutex);
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0].first, "commit");
    EXPECT_EQ(steps[0].second, std::this_thread::get_id());
    EXPECT_EQ(steps[1].first, "sync");
    EXPECT_EQ(steps[1].second, std::this_thread::get_id());
    break;
  }
}

TEST(AuditLogInlineTest, InlineCommitHandsItsTargetTheBatchFromTheCallersThread) {
  ScratchDir dir;
  auto log = open_log(dir.file("audit.redb"), inline_on());
  store_one_inline(*log);
  RecordingTarget target;
  while (completed_on(*log, "t", &target) != std::this_thread::get_id()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(target.sizes().back(), 1u);
}

TEST(AuditLogInlineTest, PlainAppendNeverStoresOnTheCallersThread) {
  ScratchDir dir;
  std::atomic<int> here{0};
  const std::thread::id test_thread = std::this_thread::get_id();
  AuditLogOptions o;
  o.fault = [&](std::string_view) {
    if (std::this_thread::get_id() == test_thread) ++here;
    return false;
  };
  auto log = open_log(dir.file("audit.redb"), inline_on(o));
  store_one_inline(*log);
  here = 0;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    log->append(event("plain"), [&](AppendResult r) {
      EXPECT_TRUE(r);
      done.set_value();
    });
    done.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(here.load(), 0);
}

// One slow sync keeps inline commits off through the quick syncs after it:
// on a disk whose syncs are mostly slow, one quick sync must not let the
// next append sit through a slow one on its thread. Once quick syncs have
// outweighed it, inline commits come back.
TEST(AuditLogInlineTest, ASlowSyncKeepsInlineCommitsOffThroughTheQuickOnesAfterIt) {
  ScratchDir dir;
  std::atomic<bool> slow_next{false};
  AuditLogOptions o;
  o.fault = [&](std::string_view step) {
    if (step == "sync" && slow_next.exchange(false)) std::this_thread::sleep_for(std::chrono::seconds(2));
    return false;
  };
  o = inline_on(o);
  o.inline_sync_limit = std::chrono::milliseconds(250);
  auto log = open_log(dir.file("audit.redb"), o);
  store_one_inline(*log);
  slow_next = true;
  ASSERT_TRUE(log->append_wait(event("slow")));  // its sync, wherever it ran, is the slow one
  ASSERT_FALSE(slow_next.load());
  for (int i = 0; i < 3; ++i) {
    // Time for the writer to park after its commit, so that only the
    // remembered slow sync keeps this append off this thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(completed_on(*log, "after"), std::this_thread::get_id()) << "append " << i << " was stored inline";
  }
  store_one_inline(*log, "quick again");
}

// A commit held on the inline committer's thread: appends made meanwhile,
// from another thread and through either call, only queue (the calls return
// at once), and the committer stores them after it, in one more commit on
// its own thread, where their completions run.
TEST(AuditLogInlineTest, AppendsDuringAnInlineCommitShareOneMoreCommitOnItsThread) {
  ScratchDir dir;
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false, held = false, released = false, finished = false;
  std::thread::id holder;
  std::vector<std::thread::id> commits;  // the thread of each commit from the held one on
  AuditLogOptions o;
  o.fault = [&](std::string_view step) {
    std::unique_lock lock(mutex);
    if (step != "commit") return false;
    if (armed || held) commits.push_back(std::this_thread::get_id());
    if (armed && std::this_thread::get_id() == holder) {
      armed = false;
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return false;
  };
  auto log = open_log(dir.file("audit.redb"), inline_on(o));
  std::uint64_t before = 0;
  AppendResult first;
  std::thread committer([&] {
    before = store_one_inline(*log, "warm");
    {
      std::lock_guard lock(mutex);
      holder = std::this_thread::get_id();
      armed = true;
    }
    // The writer stays parked (nothing else appends), so this is stored
    // here and held in its commit.
    first = log->append_wait(event("held"));
    std::lock_guard lock(mutex);
    finished = true;
    cv.notify_all();
  });
  bool was_held;
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return held || finished; });
    was_held = held;
  }
  struct Done {
    std::promise<AppendResult> result;
    std::thread::id ran_on;
  };
  Done second, third;
  auto completion = [](Done& d) {
    return [&d](AppendResult r) {
      d.ran_on = std::this_thread::get_id();
      d.result.set_value(std::move(r));
    };
  };
  std::thread other([&] {
    log->append_here_if_idle(event("second"), completion(second), nullptr);
    log->append(event("third"), completion(third));
  });
  other.join();
  auto second_future = second.result.get_future();
  auto third_future = third.result.get_future();
  if (was_held) {
    EXPECT_EQ(second_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(third_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  committer.join();
  AppendResult second_seq = second_future.get();
  AppendResult third_seq = third_future.get();
  ASSERT_TRUE(was_held);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second_seq);
  ASSERT_TRUE(third_seq);
  EXPECT_EQ(*first, before + 1);
  EXPECT_EQ(*second_seq, before + 2);
  EXPECT_EQ(*third_seq, before + 3);
  EXPECT_EQ(stored(*log, before + 2).fields.message, "second");
  EXPECT_EQ(stored(*log, before + 3).fields.message, "third");
  EXPECT_EQ(second.ran_on, holder);
  EXPECT_EQ(third.ran_on, holder);
  std::lock_guard lock(mutex);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0], holder);
  EXPECT_EQ(commits[1], holder);
}

// A deferred event wakes nobody for itself: the next append's commit takes
// it along, ahead of that append; alone, it is stored once it has waited
// deferred_wait, and at shutdown at the latest.
TEST(AuditLogTest, DeferredEventsShareTheNextCommit) {
  ScratchDir dir;
  std::atomic<int> commits{0};
  AuditLogOptions o;
  o.deferred_wait = std::chrono::hours(1);
  o.fault = [&](std::string_view step) {
    if (step == "commit") ++commits;
    return false;
  };
  auto log = open_log(dir.file("audit.redb"), o);
  ASSERT_TRUE(log->append_wait(event("first")));
  std::promise<AppendResult> deferred;
  log->append_deferred(event("deferred"), [&](AppendResult r) { deferred.set_value(std::move(r)); });
  const int before = commits.load();
  AppendResult next = log->append_wait(event("next"));
  AppendResult deferred_seq = deferred.get_future().get();
  ASSERT_TRUE(next);
  ASSERT_TRUE(deferred_seq);
  EXPECT_EQ(*deferred_seq, 2u);
  EXPECT_EQ(*next, 3u);
  EXPECT_EQ(commits.load() - before, 1);
  EXPECT_EQ(stored(*log, 2).fields.message, "deferred");

  std::promise<AppendResult> last;
  log->append_deferred(event("last"), [&](AppendResult r) { last.set_value(std::move(r)); });
  log->shutdown();
  AppendResult last_seq = last.get_future().get();
  ASSERT_TRUE(last_seq);
  EXPECT_EQ(*last_seq, 4u);

  ScratchDir other;
  AuditLogOptions quick;
  quick.deferred_wait = std::chrono::milliseconds(1);
  auto alone = open_log(other.file("audit.redb"), quick);
  std::promise<AppendResult> lone;
  alone->append_deferred(event("alone"), [&](AppendResult r) { lone.set_value(std::move(r)); });
  AppendResult lone_seq = lone.get_future().get();
  ASSERT_TRUE(lone_seq);
  EXPECT_EQ(*lone_seq, 1u);
}

TEST(AuditLogInlineTest, FailedInlineCommitFailsOnlyItsEventAndTheSeqIsReused) {
  ScratchDir dir;
  std::atomic<bool> fail{false};
  std::atomic<std::thread::id> failing_thread{};
  AuditLogOptions o;
  o.fault = [&](std::string_view step) {
    return step == "commit" && fail.load() && std::this_thread::get_id() == failing_thread.load();
  };
  auto log = open_log(dir.file("audit.redb"), inline_on(o));
  failing_thread = std::this_thread::get_id();
  store_one_inline(*log);
  fail = true;
  // Only a commit on this thread fails: appends the writer stores go through.
  std::uint64_t next = 0;
  for (;;) {
    next = log->next_seq();
    auto r = log->append_wait(event("fails"));
    if (!r) {
      EXPECT_EQ(r.error().message(), "audit insert failed");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(log->next_seq(), next);
  // A writer commit meanwhile and an inline one after both continue at it.
  fail = false;
  std::promise<AppendResult> queued;
  log->append(event("by writer"), [&](AppendResult r) { queued.set_value(std::move(r)); });
  auto q = queued.get_future().get();
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, next);
  EXPECT_EQ(stored(*log, next).fields.message, "by writer");
  std::uint64_t after = store_one_inline(*log, "after");
  ASSERT_GT(after, next);
  EXPECT_EQ(stored(*log, after).fields.message, "after");
  auto rows = read_range(*log, after - 1, after - 1, 1);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(stored(*log, after).prev_hash_hex, hex32(chain_hash(rows->at(0))));
}

// Many threads, some appending through append_here_if_idle (inline when the
// writer is idle) and some through append() (always the writer), sealing
// every few events: the chain stays dense, linked and verifiable.
TEST(AuditLogInlineTest, InlineAndWriterCommitsInterleavedKeepTheChainExact) {
  ScratchDir dir;
  std::string path = dir.file("audit.redb");
  constexpr int kThreads = 8, kEach = 60;
  std::atomic<int> inline_commits{0};
  std::mutex mutex, turns;
  std::set<std::thread::id> appenders;
  AuditLogOptions o = sealing(7);
  o.fault = [&](std::string_view step) {
    if (step == "commit") {
      std::lock_guard lock(mutex);
      if (appenders.contains(std::this_thread::get_id())) ++inline_commits;
    }
    return false;
  };
  {
    auto log = open_log(path, inline_on(o));
    std::set<std::uint64_t> seqs;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        {
          std::lock_guard lock(mutex);
          appenders.insert(std::this_thread::get_id());
        }
        for (int i = 0; i < kEach; ++i) {
          std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
          AppendResult r;
          // Each thread's second half takes turns with the others' (one
          // append in flight among them, so the writer parks and finds
          // events one at a time, and inline commits happen) while the
          // first halves of slower threads still append freely beside it.
          std::unique_lock<std::mutex> turn(turns, std::defer_lock);
          if (i >= kEach / 2) turn.lock();
          if ((t + i) % 3 == 0) {
            std::promise<AppendResult> p;
            log->append(event(name), [&](AppendResult got) { p.set_value(std::move(got)); });
            r = p.get_future().get();
          } else {
            r = log->append_wait(event(name));
          }
          ASSERT_TRUE(r) << r.error().one_line();
          std::lock_guard lock(mutex);
          EXPECT_TRUE(seqs.insert(*r).second) << *r;
          if (i % 10 == 0) {
            // Now and then a pause, so that the writer parks and the next
            // append may be stored inline.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    // Each event's seq is where it is stored.
    for (std::uint64_t seq : seqs) {
      StoredEvent e = stored(*log, seq);
      EXPECT_NE(e.kind, "SegmentBoundary") << seq;
      EXPECT_EQ(e.seq, seq);
    }
  }
  auto store = AuditStore::open(path);
  ASSERT_TRUE(store);
  auto verified = verify_chain(**store);
  ASSERT_TRUE(verified) << verified.error().one_line();
  // Every seventh unsealed event closes a segment, whose boundary is an event.
  constexpr std::uint64_t kEvents = kThreads * kEach;
  EXPECT_EQ(verified->events, kEvents + kEvents / 7);
  EXPECT_EQ(verified->state.next_seq, verified->events + 1);
  std::cout << "inline commits: " << inline_commits.load() << " of " << kEvents << " events\n";
}

// shutdown() while threads append, inline and queued: every completion runs
// once, the ones before the stop with their seq and the rest Closed, and
// what was acknowledged is stored.
TEST(AuditLogInlineTest, ShutdownWhileInlineCommitsRun) {
  ScratchDir dir;
  std::string path = dir.file("audit.redb");
  std::vector<std::uint64_t> acked;
  std::atomic<int> closed{0}, completions{0};
  {
    auto log = open_log(path, inline_on());
    std::mutex mutex;
    std::atomic<bool> go{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        while (go.load()) {
          auto r = t % 2 == 0 ? log->append_wait(event("s")) : [&] {
            std::promise<AppendResult> p;
            log->append_here_if_idle(event("s"), [&](AppendResult got) { p.set_value(std::move(got)); }, nullptr);
            return p.get_future().get();
          }();
          ++completions;
          if (r) {
            std::lock_guard lock(mutex);
            acked.push_back(*r);
          } else {
            EXPECT_EQ(r.error().message(), "audit insert failed");
            EXPECT_EQ(r.error().code(), AuditErrorCode::Closed) << r.error().one_line();
            ++closed;
          }
        }
      });
    }
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (acked.size() >= 100) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log->shutdown();
    // Appends after the stop fail at once, inline or not.
    auto late = log->append_wait(event("late"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), AuditErrorCode::Closed);
    go = false;
    for (auto& t : threads) t.join();
  }
  auto store = AuditStore::open(path);
  ASSERT_TRUE(store);
  auto verified = verify_chain(**store);
  ASSERT_TRUE(verified) << verified.error().one_line();
  std::sort(acked.begin(), acked.end());
  ASSERT_FALSE(acked.empty());
  // Dense from 1, and nothing stored beyond what was acknowledged.
  for (std::size_t i = 0; i < acked.size(); ++i) EXPECT_EQ(acked[i], i + 1);
  EXPECT_EQ(verified->events, acked.size());
  EXPECT_EQ(static_cast<std::size_t>(completions.load()), acked.size() + static_cast<std::size_t>(closed.load()));
}

TEST(AuditStoreTest, AppendedEventsMustFollowTheLastSeq) {
  ScratchDir dir;
  auto store = AuditStore::open(dir.file("audit.redb"));
  ASSERT_TRUE(store);
  {
    auto w = (*store)->begin_write("w");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append_event(1, "one", "append"));
    ASSERT_TRUE(w->append_event(2, "two", "append"));
    // Neither the last seq again nor an earlier one: a stored event is never
    // replaced by an append.
    auto again = w->append_event(2, "again", "append");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "append");
  }
  auto w = (*store)->begin_write("w");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append_event(1, "one", "append"));
  ASSERT_TRUE(w->append_event(5, "five", "append"));
  EXPECT_FALSE(w->append_event(3, "three", "append"));
  ASSERT_TRUE(w->commit("commit"));
  auto r = (*store)->begin_read("r");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->event(1, "get"), std::optional<std::string_view>("one"));
  EXPECT_EQ(*r->event(5, "get"), std::optional<std::string_view>("five"));
  EXPECT_EQ(*r->event(3, "get"), std::nullopt);
}

TEST(SealVerificationTest, NonCanonicalSignatureIsRefused) {
  ScratchDir dir;
  auto log = open_log(dir.file("audit.redb"), sealing(1));
  ASSERT_TRUE(log->append_wait(event("e")));
  SealedSegment s = list_segments(*log->store())->at(0);
  ASSERT_TRUE(verify_seal(s));
  // S + L: the same point equation, but a non-canonical scalar.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto sig = *crypto::hex_decode(s.signature_hex);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  SealedSegment forged = s;
  forged.signature_hex = crypto::hex_encode(sig);
  auto refused = verify_seal(forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Ed25519 signature scalar is not canonical");
  // A small-order public key (the identity point) is refused too.
  SealedSegment small = s;
  small.pubkey_hex = "01" + std::string(62, '0');
  auto small_refused = verify_seal(small);
  ASSERT_FALSE(small_refused);
  EXPECT_EQ(small_refused.error(), "Ed25519 public key has small order");
}

}  // namespace
}  // namespace zelm::audit
