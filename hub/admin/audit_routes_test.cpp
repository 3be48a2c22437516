/*
 * Runs the audit handlers against the fixture's hub and compares status, body, content type and
 * the audit messages left behind. Requests carry a reader key, a writer key or none, which shows
 * on which side of the gate each refusal happens. Most tests go through call(), which runs one
 * handler to its end; the slot test drives its own io_context, because it needs many exports
 * suspended at the same time. Some tests write to the store directly to set up records that
 * appending through the log would not give them.
 */
#include "hub/admin/audit_routes.h"

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/admin/read_slots.h"
#include "hub/admin/test_support.h"
#include "hub/audit/federation.h"
#include "hub/audit/reads.h"

namespace zelm::admin {
namespace {

using testing::request;

// The first member is the label that shows up in audit messages, as in "auth rejected at
// admin.audit", which the tests below compare literally.
constexpr Gate kExport{"admin.audit", AdminGrant::Read};
constexpr Gate kSegments{"admin.audit.segments", AdminGrant::Read};
constexpr Gate kIngest{"admin.audit.ingest", AdminGrant::Write};

// Adds two keys and one helper per kind of request to the shared hub fixture. The tests that check
// grants rely on the reader key lacking the write grant.
class AuditRoutesTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    reader_ = key_for("reader");
    writer_ = key_for("writer");
  }

  // Appends `n` events without waiting for each commit.
  void append_events(std::size_t n) {
    // The callbacks hold this latch by reference, so the function must not return before all n
    // have counted down; the wait at the end sees to that. With n = 0 the wait returns at once.
    std::latch done(static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      log_->append(audit::testing::event("e" + std::to_string(i)), [&](const audit::AppendResult&) { done.count_down(); });
    }
    done.wait();
  }

  net::Response call(AdminHandler handler, ingress::RouteRequest routed, Gate gate) {
    return run(handler(state_, std::move(routed), gate));
  }
  net::Response export_query(std::string query, std::optional<std::string> bearer) {
    auto r = request("GET", "/admin/audit", {}, std::move(bearer));
    // The handler reads the query from its own member of the request, not from the path, so it is
    // set there without a leading "?".
    r.request.query = std::move(query);
    return call(audit_export, std::move(r), kExport);
  }
  net::Response ingest(std::string body, std::optional<std::string> bearer,
                       std::string content_type = "application/json") {
    auto r = request("POST", "/admin/audit/ingest", std::move(body), std::move(bearer));
    r.request.headers.add("content-type", content_type);
    return call(audit_ingest, std::move(r), kIngest);
  }

  std::string reader_, writer_;
};

std::string content_type(const net::Response& r) { return std::string(r.headers.get("content-type").value_or("")); }

// Splits at newlines, each of which closes a line, so "\n{}\n" gives an empty line and "{}" with
// no third entry after the last newline. The input must end in a newline, as the export writes one
// after each event.
std::vector<std::string> lines(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    out.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST_F(AuditRoutesTest, ExportQueryRules) {
  // Four events more than kExportMaxLimit, so that the clamp of limit=50000 to 10,000 is visible
  // in the count and not hidden by the log running out.
  append_events(10'004);
  ASSERT_EQ(log_->next_seq(), 10'005u);
  // Read past the route with a bound above the number of events, which gives the full list that
  // each answer is compared with.
  auto stored = audit::read_range(*log_, 1, 10'004, 20'000);
  ASSERT_TRUE(stored);
  struct Case {
    std::string query;
    std::uint64_t first = 0;  // first seq exported
    std::size_t count = 0;
  };
  // The default of 1000 takes two pieces of kExportPiece and the clamped export twenty, so the
  // joins between pieces are covered too. From 10,000 on there are five events, 10,000 to 10,004.
  // Starting past the end is an empty 200, not a refusal.
  const std::vector<Case> cases = {
      {"", 1, 1000},
      {"from_seq=0&limit=3", 1, 3},
      {"from_seq=1&to_seq=1", 1, 1},
      {"limit=0", 1, 1},
      {"limit=50000", 1, 10'000},
      {"from_seq=10000&to_seq=20000&other=x", 10'000, 5},
      {"from_seq=20000", 0, 0},
  };
  for (const auto& c : cases) {
    net::Response r = export_query(c.query, reader_);
    ASSERT_EQ(r.status, 200u) << c.query;
    EXPECT_EQ(content_type(r), "application/jsonl; charset=utf-8");
    std::vector<std::string> got = lines(r.body);
    ASSERT_EQ(got.size(), c.count) << c.query;
    // Sequence numbers start at 1 and the vector at 0, hence the minus one: an export from 10,000
    // begins at index 9,999.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], (*stored)[c.first - 1 + i]) << c.query;
    if (c.count == 0) {
      EXPECT_EQ(r.body, "");
    }
  }
}

// Exports beyond the slots wait their turn, and beyond the waiting room
// are refused with 429, while the slots' holders read.
TEST_F(AuditRoutesTest, ExportsBeyondTheSlotsWaitAndThenAreRefused) {
  append_events(3);
  // The same semaphore the handler draws on, so permits taken here block the exports started
  // below.
  runtime::AsyncSemaphore& slots = heavy_read_slots();
  std::vector<runtime::AsyncSemaphore::Permit> held;
  while (auto permit = slots.try_acquire()) held.push_back(std::move(*permit));
  // Shows that the loop took every slot and that no permit was still out when the test began.
  ASSERT_EQ(held.size(), kHeavyReadsAtOnce);

  boost::asio::io_context io;
  std::vector<std::future<net::Response>> waiting;
  // Gives up after 2000 turns of at most 10 ms, about 20 seconds, and returns false, so a stuck
  // export fails the test instead of hanging it.
  auto advance_until = [&](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i) io.run_one_for(std::chrono::milliseconds(10));
    return done();
  };
  for (std::size_t i = 0; i < kHeavyReadsWaiting; ++i) {
    auto r = request("GET", "/admin/audit", {}, reader_);
    waiting.push_back(boost::asio::co_spawn(io, audit_export(state_, std::move(r), kExport), boost::asio::use_future));
    // Each export is seen waiting before the next one starts, so the queue holds exactly
    // kHeavyReadsWaiting when the loop ends.
    ASSERT_TRUE(advance_until([&] { return slots.waiting() == i + 1; })) << "export " << i << " waits for a slot";
  }
  for (auto& f : waiting) EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Has to be refused without waiting: the permits are still held by this very function, so
  // nothing could free a slot for it.
  net::Response refused = export_query("", reader_);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "too many admin reads at once; try again shortly\n");
  EXPECT_EQ(refused.headers.get("retry-after").value_or(""), "1");

  held.clear();  // the waiters go in turn, two at a time
  for (auto& f : waiting) {
    ASSERT_TRUE(advance_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    net::Response r = f.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(lines(r.body).size(), 3u);
  }
  // Each export gave its permit back when it finished, so the slots are all free for whatever runs
  // next.
  EXPECT_EQ(slots.available(), kHeavyReadsAtOnce);
  // A pool job posts its result and only then lets go of its hold on io:
  // run() returns once every hold is gone, so none outlives io.
  io.run();
}

TEST_F(AuditRoutesTest, ExportRefusals) {
  append_events(3);
  struct Case {
    std::string query;
    bool authenticated;
    unsigned status;
    std::string body;
  };
  const std::string q = "Failed to deserialize query string: ";
  // Rows without a credential that still get 400 prove that the query is read first.
  // 18446744073709551616 is 2^64, one more than the type can hold.
  const std::vector<Case> cases = {
      {"from_seq=5&to_seq=4", true, 400, "from_seq (5) > to_seq (4)\n"},
      {"from_seq=0&to_seq=0", true, 400, "from_seq (1) > to_seq (0)\n"},
      // Query faults come before the gate: no credential needed to see them.
      {"from_seq=abc", false, 400, q + "from_seq: invalid digit found in string"},
      {"to_seq=-1", false, 400, q + "to_seq: invalid digit found in string"},
      {"limit=", false, 400, q + "limit: cannot parse integer from empty string"},
      {"limit=18446744073709551616", false, 400, q + "limit: number too large to fit in target type"},
      {"limit=1&limit=2", false, 400, q + "duplicate field `limit`"},
      {"", false, 401, "unauthorized\n"},
  };
  for (const auto& c : cases) {
    std::size_t events_before = audit_messages().size();
    net::Response r = export_query(c.query, c.authenticated ? std::optional(reader_) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(content_type(r), "text/plain; charset=utf-8") << c.query;
    auto messages = audit_messages();
    // Only the missing credential adds an event. The two reversed ranges pass the gate with a
    // valid key, and neither that nor their 400 is recorded.
    if (c.status == 401) {
      ASSERT_EQ(messages.size(), events_before + 1);
      EXPECT_EQ(messages.back(), "auth rejected at admin.audit");
    } else {
      EXPECT_EQ(messages.size(), events_before) << c.query;
    }
  }
}

TEST_F(AuditRoutesTest, ExportGivesAnEmptyLineForBytesThatAreNotText) {
  append_events(1);
  {
    // Writes straight into the store to place bytes of the test's choosing. The numbers 50 and 51
    // stand clear of the appended event, and from_seq=50 leaves that one out.
    auto txn = log_->store()->begin_write("test");
    ASSERT_TRUE(txn);
    // The byte 0xff occurs nowhere in valid UTF-8, so the whole event is replaced by an empty
    // line, not just that byte.
    ASSERT_TRUE(txn->put_event(50, "{\"a\":\"\xff\"}", "put"));
    ASSERT_TRUE(txn->put_event(51, "{}", "put"));
    ASSERT_TRUE(txn->commit("commit"));
  }
  net::Response r = export_query("from_seq=50", reader_);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "\n{}\n");
}

TEST_F(AuditRoutesTest, SegmentsListing) {
  auto ask = [&](std::optional<std::string> bearer) {
    return call(audit_segments, request("GET", "/admin/audit/segments", {}, std::move(bearer)), kSegments);
  };
  net::Response empty = ask(reader_);
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(content_type(empty), "application/json; charset=utf-8");

  std::vector<audit::SealedSegment> segments = {{1, 1, 3, std::string(64, 'a'), 10, "aa", "bb"},
                                                {2, 5, 9, std::string(64, 'b'), 11, "cc", "dd"}};
  {
    auto txn = log_->store()->begin_write("test");
    ASSERT_TRUE(txn);
    // Stored in reverse so that the ascending order checked below has to come from the listing and
    // not from the order of insertion.
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      ASSERT_TRUE(txn->put_segment(it->segment_id, audit::encode_sealed_segment(*it), "put"));
    }
    ASSERT_TRUE(txn->commit("commit"));
  }
  net::Response two = ask(reader_);
  EXPECT_EQ(two.status, 200u);
  EXPECT_EQ(two.body, audit::encode_segments(segments));
  EXPECT_TRUE(two.body.starts_with(R"([{"segment_id":1,"first_seq":1,"last_seq":3,)")) << two.body;

  // The main listener's twin: the same array, without the charset.
  ingress::SuppliedRoute twin = main_segments_route(state_);
  EXPECT_EQ(twin.path, "/admin/segments");
  net::Response main = run_handler(twin.handler, request("GET", "/admin/segments", {}, reader_));
  EXPECT_EQ(main.status, 200u);
  EXPECT_EQ(main.body, two.body);
  EXPECT_EQ(content_type(main), "application/json");
  net::Response main_refused = run_handler(twin.handler, request("GET", "/admin/segments"));
  EXPECT_EQ(main_refused.status, 401u);
  // Three successful listings have run by now, and the one refusal is still the only message.
  EXPECT_EQ(audit_messages(), (std::vector<std::string>{"auth rejected at ingress.admin"}));

  net::Response refused = ask(std::nullopt);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "unauthorized\n");
  // The list keeps growing through the test, so the earlier refusal on the main listener comes
  // first.
  EXPECT_EQ(audit_messages(),
            (std::vector<std::string>{"auth rejected at ingress.admin", "auth rejected at admin.audit.segments"}));
}

TEST_F(AuditRoutesTest, IngestAnswers) {
  audit::testing::Sent sent = audit::testing::chain(1, 2);
  const std::string body = sent.body();
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> bearer;
    std::string content_type;
    unsigned status;
    std::string answer;  // exact, or a prefix ending in ": "
    bool audited;        // an AuthFailure event is appended
  };
  // The rows follow the handler's order: content type, parsing, shape, gate, then the checks of
  // the job. The first three need no credential to be refused, whereas the empty source_hub_id is
  // only found with the writer key. The last two rows send the same body, so a repeat must be
  // accepted as well.
  const std::vector<Case> cases = {
      {"not JSON typed", body, std::nullopt, "text/plain", 415,
       "Expected request with `Content-Type: application/json`", false},
      {"not JSON", "{", std::nullopt, "application/json", 400, "Failed to parse the request body as JSON: ", false},
      {"wrong shape", R"({"source_hub_id":"a"})", std::nullopt, "application/json", 422,
       "Failed to deserialize the JSON body into the target type: ", false},
      {"no credential", body, std::nullopt, "application/json", 401, "unauthorized\n", true},
      {"read grant only", body, reader_, "application/json", 403,
       R"({"error":"forbidden","message":"principal not authorized for admin:write"})", true},
      {"checks fail", R"({"source_hub_id":"","segment":)" + audit::encode_sealed_segment(sent.segment) +
                          R"(,"events":[]})",
       writer_, "application/json", 400, "source_hub_id must be non-empty\n", false},
      {"accepted", body, writer_, "application/json", 202, "accepted\n", false},
      {"accepted again", body, writer_, "application/vnd.x+json", 202, "accepted\n", false},
  };
  for (const auto& c : cases) {
    std::size_t before = audit_messages().size();
    net::Response r = ingest(c.body, c.bearer, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name;
    // These answers go on with the parser's own words, which the test leaves open.
    if (c.answer.ends_with(": ")) {
      EXPECT_TRUE(r.body.starts_with(c.answer)) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
    auto messages = audit_messages();
    ASSERT_EQ(messages.size(), before + (c.audited ? 1 : 0)) << c.name;
    if (c.audited) {
      EXPECT_EQ(messages.back(), "auth rejected at admin.audit.ingest") << c.name;
    }
  }
  auto hubs = audit::enumerate_federated_hubs(*log_->store());
  ASSERT_TRUE(hubs);
  // One entry for the hub, although its body was accepted twice.
  EXPECT_EQ(*hubs, (std::vector<audit::FederatedHub>{{"edge-1", 2, 1}}));
}

}  // namespace
}  // namespace zelm::admin
