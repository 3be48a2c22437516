/*
 * Drives StreamTee with a hand-moved clock, a real response cache and callbacks that collect what
 * the tee reports, then checks the session recorders. Each tee lives in an inner block, so its
 * destructor has run before the checks and any partial record is already in the fixture's vectors.
 * Cache stores are tasks on io_, which run when stored() is called. The last fixture opens an
 * audit log in a temporary directory and reads events back from it by sequence number.
 */
#include "hub/stream/stream_tee.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log/capture_sink.h"
#include "base/log/log.h"
#include "hub/audit/audit_store.h"
#include "hub/audit/reads.h"
#include "hub/audit/startup.h"
#include "hub/cache/test_support.h"

namespace zelm::pipeline {
namespace {

using namespace std::chrono_literals;
using cache::testing::LogCapture;

cache::SharedBytes bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Holds all that a tee reports to. The callbacks made by options() capture `this`, so a tee must
// be destroyed before the fixture.
class StreamTeeTest : public ::testing::Test {
 protected:
  StreamTeeTest() {
    config::CacheCfg cfg = cache::testing::enabled_cfg();
    // Small enough for literals of a few characters to reach the limit; a test that needs a longer
    // entry raises the plan's own limit.
    cfg.max_entry_bytes = 10;
    cache_ = cache::build(cfg, {}, metrics_, 100, cache::CacheEnvironment{&clock_, nullptr});
  }

  StreamTeeOptions options(bool with_cache = true, bool with_digest = true) {
    StreamTeeOptions o;
    o.executor = io_.get_executor();
    o.connector = "c1";
    // The start is the moment options() is called, so the latency a test expects is the sum of its
    // later clock advances.
    o.start = clock_.monotonic_now();
    o.clock = &clock_;
    o.metrics = metrics_;
    if (with_cache) o.cache = TeeCacheCapture{cache_, cache::testing::plan_for(*cache_, "stream")};
    o.perf = [this](const StreamPerfFacts& f) {
      perf_.push_back(f);
      // The tail is copied because the view in `f` ends with the call; the `tail` of the facts
      // kept in perf_ must not be read later.
      tails_.emplace_back(f.tail);
    };
    if (with_digest) o.digest_budget = 10000;
    o.audit = StreamAuditContext{audit::RequestId{0, 42}, "key:alice", "10.0.0.1", "agent-1", "inst", "1.2",
                                 "abc", "stable", "curl/8"};
    o.emit_audit = [this](audit::AuditEvent e) { events_.push_back(std::move(e)); };
    return o;
  }
  // Runs the queued store to its end before looking the entry up. Once run() has run out of work
  // the context counts as stopped, and restart() lets a later call run again.
  std::optional<cache::EntryPtr> stored() {
    io_.run();
    io_.restart();
    return cache_->map().get(cache::testing::plan_for(*cache_, "stream").key);
  }

  time::ManualClock clock_;
  boost::asio::io_context io_;
  std::shared_ptr<metrics::HubMetrics> metrics_ = std::make_shared<metrics::HubMetrics>();
  std::shared_ptr<cache::ResponseCache> cache_;
  std::vector<StreamPerfFacts> perf_;
  std::vector<std::string> tails_;
  std::vector<audit::AuditEvent> events_;
};

// One clean stream checked through every output. The clock moves 5 + 5 + 20 ms, and the chunks
// hold 0 + 9 + 5 = 14 bytes.
TEST_F(StreamTeeTest, CleanEndStoresRecordsAndAudits) {
  StreamTeeOptions o = options();
  // The stream's 14 bytes would exceed the fixture's limit of 10 and abandon the capture.
  o.cache->plan.max_entry_bytes = 100;
  {
    StreamTee tee(std::move(o));
    clock_.advance(5ms);
    tee.on_chunk(bytes(""));  // empty chunks do not count as the first byte
    clock_.advance(5ms);
    tee.on_chunk(bytes("data: [DO"));
    clock_.advance(20ms);
    tee.on_chunk(bytes("NE]\n\n"));
    tee.on_end();
    EXPECT_TRUE(tee.completed());
    EXPECT_EQ(tee.total_bytes(), 14u);
    tee.on_end();  // a second end records nothing
  }
  auto entry = stored();
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)->streamed, 1);
  // The stored text is whole although the chunks split it inside "[DONE]".
  EXPECT_EQ(cache::inflate_entry(**entry), "data: [DONE]\n\n");

  ASSERT_EQ(events_.size(), 1u);
  const audit::AuditEvent& e = events_[0];
  EXPECT_EQ(e.kind, audit::EventKind::Response);
  EXPECT_EQ(e.request_id, (audit::RequestId{0, 42}));
  const audit::EventFields& f = e.fields;
  EXPECT_EQ(f.message, "ok_streaming_complete");
  EXPECT_EQ(f.http_status, 200);
  EXPECT_EQ(f.latency_ms, 30u);
  EXPECT_EQ(f.response_bytes, 14u);
  // The split frame counts as one, and its text is empty because it carries no content.
  EXPECT_EQ(f.response_body, "{\"frames\":1,\"response_bytes\":14,\"stop_reason\":null,\"stream\":\"openai_sse\","
                             "\"text\":\"\",\"truncated\":false}");
  EXPECT_EQ(f.principal, "key:alice");
  EXPECT_EQ(f.source_ip, "10.0.0.1");
  EXPECT_EQ(f.connector_id, "c1");
  EXPECT_EQ(f.agent_id, "agent-1");
  EXPECT_EQ(f.install_id, "inst");
  EXPECT_EQ(f.app_version, "1.2");
  EXPECT_EQ(f.build_sha, "abc");
  EXPECT_EQ(f.channel, "stable");
  EXPECT_EQ(f.user_agent, "curl/8");
  // Fields that the tee does not fill stay absent.
  EXPECT_FALSE(f.http_method || f.request_bytes || f.request_body || f.cache || f.vault_verdict || f.session_id);
  EXPECT_TRUE(f.stage_latency_ms.empty());

  ASSERT_EQ(perf_.size(), 1u);
  // The empty chunk at 5 ms is passed over, so the first byte is at 10 ms and generation takes 30
  // - 10 = 20 ms.
  EXPECT_EQ(perf_[0].first_byte_ms, 10u);
  EXPECT_EQ(perf_[0].generation_ms, 20u);
  EXPECT_EQ(perf_[0].latency_ms, 30u);
  EXPECT_EQ(tails_[0], "data: [DONE]\n\n");
  auto gen = metrics_->stream_generation_seconds.get({"c1"}).snapshot();
  EXPECT_EQ(gen.count, 1u);
  // The histogram takes seconds, unlike the audit event and the performance facts: 30 ms is 0.03.
  EXPECT_DOUBLE_EQ(gen.sum, 0.03);
  EXPECT_EQ(metrics_->stream_response_bytes.get({"c1"}).snapshot().sum, 14.0);
}

// 5 + 5 bytes meet the limit of 10 without passing it.
TEST_F(StreamTeeTest, StreamOfExactlyTheEntryLimitIsStored) {
  {
    StreamTee tee(options());
    tee.on_chunk(bytes("12345"));
    tee.on_chunk(bytes("67890"));
    tee.on_end();
  }
  EXPECT_TRUE(stored());
}

// The second piece brings the total to 5 + 6 = 11 and ends the capture. The capture's size is then
// 0 again, so "x" and "y" would fit by size; the abandoned flag is what keeps them out and stops a
// second warning.
TEST_F(StreamTeeTest, OneByteOverAbandonsTheCaptureOnce) {
  LogCapture logs;
  std::vector<std::string> relayed;
  {
    StreamTee tee(options());
    for (std::string piece : {"12345", "678901", "x", "y"}) {
      auto chunk = bytes(piece);
      tee.on_chunk(chunk);
      relayed.push_back(*chunk);
    }
    tee.on_end();
  }
  EXPECT_FALSE(stored());
  EXPECT_EQ(relayed, (std::vector<std::string>{"12345", "678901", "x", "y"}));
  EXPECT_EQ(logs.count("cache tee abandoned accumulation: stream exceeds max_entry_bytes"), 1u);
  EXPECT_EQ(logs.count("\"connector\":\"c1\",\"cap\":10"), 1u);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].fields.message, "ok_streaming_complete");
  // The byte count goes on after the capture is given up: 5 + 6 + 1 + 1 = 13.
  EXPECT_EQ(events_[0].fields.response_bytes, 13u);
}

// An error completes the tee, so the on_end() after it neither stores the chunks nor adds an
// event.
TEST_F(StreamTeeTest, UpstreamErrorIsNotStoredAndNamesTheError) {
  {
    StreamTee tee(options());
    tee.on_chunk(bytes("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"));
    tee.on_error("upstream reset");
    tee.on_end();  // nothing more after the completion
  }
  EXPECT_FALSE(stored());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].fields.message, "streaming_error");
  EXPECT_EQ(events_[0].fields.http_status, 200);
  // The error text reaches the event through the digest, so this check needs the digest budget
  // that options() sets by default.
  EXPECT_NE(events_[0].fields.response_body->find("\"error\":\"upstream reset\""), std::string::npos);
}

// Leaving the block without an end or an error makes the destructor record the completion.
TEST_F(StreamTeeTest, DroppedTeeRecordsOnePartialAndNoEntry) {
  {
    StreamTee tee(options());
    tee.on_chunk(bytes("12"));
  }
  EXPECT_FALSE(stored());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].fields.message, "streaming_partial");
}

// Everything but the executor is set, so the missing executor alone accounts for the silence.
TEST_F(StreamTeeTest, NoRuntimeNoPartialRecord) {
  StreamTeeOptions o = options();
  o.executor = {};
  { StreamTee tee(std::move(o)); }
  EXPECT_TRUE(events_.empty());
}

// A clean end without chunks still gives a performance sample, but its empty chunk list is not
// stored.
TEST_F(StreamTeeTest, NoChunksNoFirstByteAndNothingStored) {
  {
    StreamTee tee(options());
    tee.on_end();
  }
  EXPECT_FALSE(stored());
  ASSERT_EQ(perf_.size(), 1u);
  EXPECT_EQ(perf_[0].first_byte_ms, std::nullopt);
  EXPECT_EQ(perf_[0].generation_ms, std::nullopt);
}

TEST_F(StreamTeeTest, WithoutBodyLoggingThereIsNoResponseBody) {
  {
    StreamTee tee(options(false, false));
    tee.on_chunk(bytes("hello"));
    tee.on_end();
  }
  ASSERT_EQ(events_.size(), 1u);
  // The body field comes from the digest, the byte count from the tee's own counter, so the count
  // is there without the digest.
  EXPECT_EQ(events_[0].fields.response_body, std::nullopt);
  EXPECT_EQ(events_[0].fields.response_bytes, 5u);
}

// Checks both ways the tail is trimmed. In pieces of 700 the buffer first overflows at the 24th
// (23 * 700 = 16100, plus 700), and from there each piece pushes old bytes out at the front.
TEST_F(StreamTeeTest, TailKeepsTheLast16KiB) {
  std::string stream;
  for (int i = 0; i < 20000; ++i) stream.push_back(static_cast<char>('a' + i % 26));
  {
    StreamTee tee(options(false, false));
    for (std::size_t i = 0; i < stream.size(); i += 700) tee.on_chunk(bytes(stream.substr(i, 700)));
    tee.on_end();
  }
  ASSERT_EQ(tails_.size(), 1u);
  // The tail begins at offset 20000 - 16384 = 3616.
  EXPECT_EQ(tails_[0], stream.substr(20000 - 16384));
  // One chunk larger than the tail.
  tails_.clear();
  {
    StreamTee tee(options(false, false));
    tee.on_chunk(bytes("xyz"));
    // A chunk of 20000 bytes replaces the tail outright, so nothing of "xyz" may remain.
    tee.on_chunk(bytes(stream));
    tee.on_end();
  }
  EXPECT_EQ(tails_[0], stream.substr(20000 - 16384));
}

TEST(StreamClose, EventText) {
  audit::AuditEvent e = stream_close_event(audit::RequestId{0, 9}, "key:bob", "c1", 3);
  EXPECT_EQ(e.kind, audit::EventKind::Response);
  EXPECT_EQ(e.fields.message, "stream.close connector=c1 messages=3");
  EXPECT_EQ(e.fields.principal, "key:bob");
  EXPECT_EQ(e.fields.http_status, std::nullopt);
  audit::EventFields expected;
  expected.principal = "key:bob";
  expected.message = "stream.close connector=c1 messages=3";
  // Comparing the whole struct also catches a field that was set by mistake, which the single
  // checks above would miss.
  EXPECT_EQ(e.fields, expected);
  std::vector<audit::AuditEvent> seen;
  log_stream_close([&](audit::AuditEvent ev) { seen.push_back(std::move(ev)); }, audit::RequestId{0, 9}, "key:bob",
                   "c1", 3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].fields.message, "stream.close connector=c1 messages=3");
}

// The recorders against a real audit chain.
class AuditChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelm-stream-XXXXXX").string();
    // mkdtemp() replaces the X characters in the buffer it is given, so it needs a writable string
    // and not a literal.
    dir_ = ::mkdtemp(tmpl.data());
    auto store = audit::AuditStore::open(dir_ + "/audit.redb");
    ASSERT_TRUE(store);
    auto verified = audit::verify_chain(**store);
    ASSERT_TRUE(verified);
    // The log goes on from the state that the chain check found in the store.
    log_ = audit::AuditLog::start(std::move(*store), verified->state, {});
  }
  void TearDown() override {
    // The log is shut down and released before its directory is deleted. The error_code overload
    // keeps a failed removal from throwing out of the teardown.
    log_->shutdown();
    log_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  audit::StoredEvent stored(std::uint64_t seq) {
    auto rows = audit::read_range(*log_, seq, seq, 1);
    EXPECT_TRUE(rows && rows->size() == 1);
    return *audit::decode_stored_event(rows->at(0));
  }
  // Appends are stored in order: once a later append has been stored, the
  // one started before it has been too.
  void settle() {
    audit::AuditEvent marker;
    marker.fields.principal = "test";
    marker.fields.message = "marker";
    ASSERT_TRUE(log_->append_wait(std::move(marker)));
  }

  std::string dir_;
  std::shared_ptr<audit::AuditLog> log_;
};

TEST_F(AuditChainTest, AuthFailureTaskAppendsOneEvent) {
  auth_failure_audit_task(log_, "pipeline.stream.open", "10.1.1.1");
  settle();
  // The event was appended before settle()'s marker, so in a fresh log it has sequence number 1.
  audit::StoredEvent e = stored(1);
  EXPECT_EQ(e.kind, "AuthFailure");
  EXPECT_EQ(e.fields.principal, "anonymous");
  EXPECT_EQ(e.fields.message, "auth rejected at pipeline.stream.open");
  EXPECT_EQ(e.fields.source_ip, "10.1.1.1");
}

TEST_F(AuditChainTest, CompletionGoesThroughTheSinks) {
  auto sinks = std::make_shared<audit::MultiSink>();
  // Of the sink set only the audit log is filled in by this test.
  sinks->audit = log_;
  AuditEmitter emit = emit_through_sinks(sinks);
  log_stream_close(emit, audit::RequestId{0, 5}, "key:carol", "ws1", 12);
  settle();
  audit::StoredEvent e = stored(1);
  EXPECT_EQ(e.kind, "Response");
  EXPECT_EQ(e.fields.message, "stream.close connector=ws1 messages=12");
  EXPECT_EQ(e.fields.http_status, std::nullopt);
}

}  // namespace
}  // namespace zelm::pipeline
