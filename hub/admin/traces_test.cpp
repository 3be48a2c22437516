/*
 * Tests the admin trace search, the single-request lookup and the audit count by calling their
 * handlers directly and comparing status, headers and JSON text. A fixture derived from HubFixture
 * builds each RouteRequest by hand, runs the coroutine to its end and hands back the response.
 * Tests seed two sources first: the hub's own chain through log_, and an in-memory trace store
 * placed in state_.trace_store. What differs between tests is which source answers and what the
 * coverage block then says about it. The refusal tests also fix the order of checks: query
 * parsing, then the guard, then the window and cursor.
 */
#include "hub/admin/traces.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hex.h"
#include "base/json/json.h"
#include "hub/admin/main_routes.h"
#include "hub/admin/status.h"
#include "hub/admin/test_support.h"
#include "hub/audit/memory_trace_store.h"
#include "hub/audit/trace_answer.h"

namespace zelm::admin {
namespace {

// The opening of the note for an answer from the local chain. Tests compare it byte for byte and
// append the store-failure sentence to it, so a change of wording in the handler has to be made
// here too.
constexpr std::string_view kLocalNote =
    "Searched this node's audit chain. This is the only store this endpoint reads; events outside it are not "
    "returned and their absence here is not evidence they do not exist.";
constexpr std::string_view kReadForbidden =
    R"({"error":"forbidden","message":"principal not authorized for admin:read"})";

// No router runs here, so whatever routing would supply, such as path captures, has to be set by
// the helpers. Handlers take state_ by value, so a test must finish changing it before it sends
// the request.
class TracesTest : public testing::HubFixture {
 protected:
  // The two keys give the two guard outcomes for a known caller: reader_ is let through, nobody_
  // is refused with 403. A request without a key covers the 401.
  void SetUp() override {
    HubFixture::SetUp();
    reader_ = key_for("reader");
    nobody_ = key_for("nobody");
  }

  // Any path other than /admin/audit-count goes to the search handler, so a mistyped path would
  // still run a search. An empty optional key sends the request without credentials.
  net::Response get(std::string_view path, std::string query, std::optional<std::string> key) {
    ingress::RouteRequest routed = testing::request("GET", std::string(path), {}, std::move(key));
    routed.request.query = std::move(query);
    auto handler = path == "/admin/audit-count" ? audit_count : traces;
    return run(handler(state_, std::move(routed)));
  }
  // The path is built before request_id is moved into the captures; the other order would leave
  // the path without its id.
  net::Response lookup(std::string request_id, std::string query, std::optional<std::string> key) {
    ingress::RouteRequest routed = testing::request("GET", "/admin/traces/" + request_id, {}, std::move(key));
    routed.captures["request_id"] = std::move(request_id);
    routed.request.query = std::move(query);
    return run(trace_lookup(state_, std::move(routed)));
  }
  net::Response lookup(std::string request_id, std::string query = "") {
    return lookup(std::move(request_id), std::move(query), reader_);
  }
  // ASSERT_TRUE in a void helper returns from the helper alone, so after a failed append the test
  // is marked failed but goes on running.
  void append_for(std::uint64_t request, std::string message) {
    audit::AuditEvent e = audit::testing::event(std::move(message));
    e.request_id = audit::RequestId{0, request};
    ASSERT_TRUE(log_->append_wait(e));
  }
  // Uses the same zero first half as append_for, so request_hex(5) names the events written by
  // append_for(5, ...).
  static std::string request_hex(std::uint64_t request) { return audit::request_id_hex(audit::RequestId{0, request}); }
  // Keeps the order of the answer, which lets callers check sorting as well as content. The answer
  // must hold an "events" array whose entries have a "message"; a 404 body has none and cannot be
  // passed here.
  static std::vector<std::string> messages(const json::Value& answer) {
    std::vector<std::string> out;
    for (const json::Value& e : answer.find("events")->as_array()) out.push_back(e.find("message")->as_string());
    return out;
  }
  // Epoch and request id go into the item's fields but not into its JSON, while the message spells
  // out hub and seq, so row("hub-b", 1, 9, 2000) reads "hub-b#9". The JSON keys are deliberately
  // not in ascending order, which makes the sorting done by the lookup visible. The hub name is
  // inserted unescaped and must need no JSON escaping.
  static audit::MirrorItem row(std::string hub, std::uint64_t epoch, std::uint64_t seq, std::uint64_t ms,
                               std::string request = "r1") {
    audit::MirrorItem item;
    item.hub_id = std::move(hub);
    item.chain_epoch = epoch;
    item.seq = seq;
    item.timestamp_ms = ms;
    item.request_id = std::move(request);
    item.stored_json = fmt::format(R"({{"seq":{},"timestamp_ms":{},"message":"{}#{}","hub_id":"{}"}})", seq, ms,
                                   item.hub_id, seq, item.hub_id);
    return item;
  }
  // The key is hub, epoch and seq, so a second item with the same three replaces the first.
  static void put(audit::testing::MemoryTraceStore& store, const audit::MirrorItem& item) {
    store.rows[{item.hub_id, item.chain_epoch, item.seq}] = item;
  }
  net::Response search(std::string query) { return get("/admin/traces", std::move(query), reader_); }

  void append_timed(std::string message, std::uint64_t latency) {
    audit::AuditEvent e = audit::testing::event(std::move(message));
    e.fields.latency_ms = latency;
    ASSERT_TRUE(log_->append_wait(e));
  }
  // The test keeps a second reference to the store that the handler reads, so it can seed rows or
  // switch on failures before a request and inspect the recorded searches after it.
  std::shared_ptr<audit::testing::MemoryTraceStore> attach_store() {
    auto store = std::make_shared<audit::testing::MemoryTraceStore>();
    state_.trace_store = store;
    return store;
  }

  std::string reader_;
  std::string nobody_;
};

TEST_F(TracesTest, QueryThatDoesNotParseIsRefusedBeforeTheGuard) {
  struct Case {
    std::string query;
    std::string message;
  };
  // 70000 is made of valid digits but exceeds 65535, so it gets the range message and not the
  // digit one. An empty limit counts as a bad number, not as an absent one that would fall back to
  // the default.
  const std::vector<Case> cases = {
      {"status=abc", "invalid digit found in `status`"},
      {"status=70000", "number too large in `status`"},
      {"limit=-1", "invalid digit found in `limit`"},
      {"limit=", "invalid digit found in `limit`"},
      {"limit=1&limit=2", "duplicate field `limit`"},
      {"principal=a&principal=b", "duplicate field `principal`"},
      {"all_events=yes", "provided string was not `true` or `false` in `all_events`"},
  };
  for (const Case& c : cases) {
    // The request without a key shows the order: if the guard ran first it would answer 401, not
    // the 400 expected for both.
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional(reader_)}) {
      net::Response r = get("/admin/traces", c.query, key);
      EXPECT_EQ(r.status, 400u) << c.query;
      EXPECT_EQ(r.body, "Failed to deserialize query string: " + c.message) << c.query;
    }
  }
  // Unknown keys, '+' before a number and repeated unknown keys pass.
  EXPECT_EQ(search("nonsense=1&nonsense=2&status=%2B200&limit=%2B3").status, 200u);
}

// Follows the chain's length through coalesced refusals. Two refusals on traces store one record
// at once, and two on audit-count store another; closing the two windows adds one count=1 record
// each, which makes the final 4.
TEST_F(TracesTest, GuardRefusalsAndTheAuditCount) {
  EXPECT_EQ(get("/admin/traces", "", std::nullopt).status, 401u);
  net::Response forbidden = get("/admin/traces", "", nobody_);
  EXPECT_EQ(forbidden.status, 403u);
  // Sequence numbers start at 1, so a next number of 2 means a single stored record.
  EXPECT_EQ(forbidden.body, kReadForbidden);
  // The first refusal is stored at once, the second counted into its window.
  EXPECT_EQ(log_->next_seq(), 2u);

  net::Response empty = get("/admin/audit-count", "", reader_);
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "1\n");
  EXPECT_EQ(empty.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");

  net::Response refused = get("/admin/audit-count", "", nobody_);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, kReadForbidden);
  EXPECT_EQ(get("/admin/audit-count", "", std::nullopt).status, 401u);
  // The second refusal from the same address is counted into the first's
  // window.
  EXPECT_EQ(audit_messages(),
            (std::vector<std::string>{"auth rejected at ingress.admin", "auth rejected at ingress.audit_count",
                                      "auth rejected at ingress.admin count=1",
                                      "auth rejected at ingress.audit_count count=1"}));
  EXPECT_EQ(get("/admin/audit-count", "", reader_).body, "4\n");
}

// Besides the refusals, the last request shows that an inverted window is accepted: 10:00 at
// +01:00 is 09:00Z, an hour before its from, and the answer is still 200.
TEST_F(TracesTest, WindowAndCursorRefusals) {
  struct Case {
    std::string query;
    std::string body;
  };
  // A cursor travels as the hex of its JSON text, so encoding chosen JSON gets a case past the hex
  // check and on to the later ones.
  auto hex = [](std::string_view text) {
    return crypto::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  // The cases climb through the checks. A to placed before a bad from still yields the from
  // message, so the order is fixed by the handler and not by the query. "abc" fails on odd length,
  // "zz" on its first character. The object and the array cursor both get as far as the checks of
  // their contents, so both forms are read; the two sort keys fail for lack of the '#' separators
  // seen in "1765706457000#hub-b#0000000009".
  const std::vector<Case> cases = {
      {"from=yesterday", "invalid `from`: \"yesterday\"; expected RFC 3339\n"},
      {"from=2026-12-14T10:00:00", "invalid `from`: \"2026-12-14T10:00:00\"; expected RFC 3339\n"},
      {"from=2026-12-31T23:59:60Z", "invalid `from`: \"2026-12-31T23:59:60Z\"; expected RFC 3339\n"},
      {"from=1969-12-31T23:59:59.999Z", "invalid `from`: \"1969-12-31T23:59:59.999Z\"; expected RFC 3339\n"},
      {"to=a%22b%5Cc%01&from=x", "invalid `from`: \"x\"; expected RFC 3339\n"},
      {"to=a%22b%5Cc%01", "invalid `to`: \"a\\\"b\\\\c\\u0001\"; expected RFC 3339\n"},
      {"cursor=abc", "invalid `cursor`: cursor is not hex: hex text has odd length\n"},
      {"cursor=zz", "invalid `cursor`: cursor is not hex: hex text has a non-hex character at offset 0\n"},
      {"cursor=" + hex(R"({"day":"2026-12-1","sk":"x"})"), "invalid `cursor`: cursor day \"2026-12-1\" is not YYYY-MM-DD\n"},
      {"cursor=" + hex(R"(["2026-12-14","0000000000001"])"), "invalid `cursor`: cursor sort key is malformed\n"},
      {"cursor=" + hex(R"(["2026-12-14","00000000000010hub"])"), "invalid `cursor`: cursor sort key is malformed\n"},
  };
  for (const Case& c : cases) {
    net::Response r = search(c.query);
    EXPECT_EQ(r.status, 400u) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // Valid JSON of the right length but with numbers for strings. Just the prefix is compared,
  // which leaves the wording of the cause free.
  net::Response not_cursor = search("cursor=" + hex("[1,2]"));
  EXPECT_EQ(not_cursor.status, 400u);
  EXPECT_TRUE(not_cursor.body.starts_with("invalid `cursor`: cursor is not a cursor: ")) << not_cursor.body;
  // Lowercase t and z are RFC 3339.
  EXPECT_EQ(search("from=2026-12-14t10:00:00z&to=2026-12-14T10:00:00%2B01:00").status, 200u);
}

// Comparing the whole empty body fixes the key order of the search answer, which is not ascending
// as the lookup's is, and shows that an empty page carries no next_cursor.
TEST_F(TracesTest, LocalChainPage) {
  net::Response empty = search("");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(empty.body, std::string(R"({"events":[],"scanned":0,"truncated":false,"coverage":{"hub_id":null,)"
                                    R"("store":"local-redb","chain_first_seq":null,"chain_last_seq":null,)"
                                    R"("chain_start_ms":null,"chain_is_ephemeral":false,"chain_mirrored":false,)"
                                    R"("fleet_hubs_active":null,"partial":false,"durable_mirror":null,"note":")") +
                            std::string(kLocalNote) + "\"}}");

  // The events get sequence numbers 1 to 3. Pages run newest first, so "call 2" comes first and
  // the cursor leads on to "call 1".
  for (int i = 0; i < 3; ++i) append_timed("call " + std::to_string(i), 5);
  auto page = json::parse(search("limit=0").body);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->find("events")->as_array().size(), 1u);  // 0 gives 1
  EXPECT_EQ(page->find("events")->as_array()[0].find("message")->as_string(), "call 2");
  EXPECT_TRUE(page->find("next_cursor") != nullptr);

  // The next page continues below the cursor.
  std::string cursor = page->find("next_cursor")->as_string();
  auto next = json::parse(search("limit=1&cursor=" + cursor).body);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->find("events")->as_array()[0].find("message")->as_string(), "call 1");
  // Still 3 on the second page: the coverage describes the chain's extent, not the rows of the
  // page.
  EXPECT_EQ(next->find("coverage")->find("chain_last_seq")->as_u64().value_or(0), 3u);
}

TEST_F(TracesTest, FleetCountIsTheLiveHostsOfTheRegistry) {
  // Read once, so the ages in the cases are relative to a single moment; the handler reads its own
  // time slightly later.
  const std::uint64_t now = wall_secs(time::system_clock());
  auto beat = [](std::string hub, std::uint64_t last_seen) {
    state::HostBeat b;
    b.hub_id = std::move(hub);
    b.last_seen_unix = last_seen;
    return b;
  };
  struct Case {
    std::vector<state::HostBeat> rows;
    std::uint64_t active;
    bool partial;
  };
  // In the first case a, b and c are live, b although its beat lies 30 seconds ahead, and the host
  // silent for 600 seconds is left out, giving 3. With other live hosts a local page is partial;
  // with one live host it is not, even beside a stale one.
  const Case cases[] = {
      {{beat("a", now), beat("b", now + 30), beat("c", now - 10), beat("old", now - 600)}, 3, true},
      {{beat("a", now), beat("old", now - 600)}, 1, false},
  };
  for (const Case& c : cases) {
    state_.views.list_hosts = [rows = c.rows] { return Result<std::vector<state::HostBeat>>(rows); };
    auto page = json::parse(search("").body);
    ASSERT_TRUE(page);
    const json::Value* coverage = page->find("coverage");
    EXPECT_EQ(coverage->find("fleet_hubs_active")->as_u64().value_or(0), c.active);
    EXPECT_EQ(coverage->find("partial")->as_bool(), c.partial);
  }
  // A registry that cannot be read must give null, meaning unknown, since a 0 would claim that no
  // hub is live.
  state_.views.list_hosts = [] { return Result<std::vector<state::HostBeat>>(fail("scan hosts")); };
  auto failed = json::parse(search("").body);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->find("coverage")->find("fleet_hubs_active")->is_null());
}

// The store fails the search because no search_page was set. The request still answers 200 with
// the local event, and the store is asked once, with no retry.
TEST_F(TracesTest, FailingStoreAnswersFromTheLocalChain) {
  auto store = attach_store();
  append_timed("call", 5);
  net::Response r = search("limit=5000");
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(store->searches.size(), 1u);
  EXPECT_EQ(store->searches[0].first.limit, 1000u);  // bounded as the local search is
  auto page = json::parse(r.body);
  ASSERT_TRUE(page);
  const json::Value& coverage = *page->find("coverage");
  EXPECT_EQ(coverage.find("store")->as_string(), "local-redb");
  EXPECT_EQ(coverage.find("durable_error")->as_string(), "memory: search is not kept by the memory store");
  EXPECT_TRUE(coverage.find("partial")->as_bool());
  EXPECT_EQ(coverage.find("note")->as_string(),
            std::string(kLocalNote) +
                " The durable trace store (memory) could not be read (search is not kept by the memory store); this "
                "page was answered from the local chain instead and is partial.");
  EXPECT_EQ(page->find("events")->as_array().size(), 1u);
}

// The store answers, so the local event must not appear among the rows; it shows up just as the
// local_chain extent inside the coverage.
TEST_F(TracesTest, DurablePage) {
  auto store = attach_store();
  ASSERT_TRUE(log_->set_hub_id("hub-a"));
  append_timed("local call", 5);
  audit::MirrorItem row;
  row.hub_id = "hub-b";
  row.seq = 9;
  row.stored_json = R"({"seq":9,"timestamp_ms":1,"message":"remote"})";
  // A stored row that does not parse is dropped from the page without failing it. The scanned
  // count stays at the store's 7, so it need not match the number of events returned.
  audit::MirrorItem broken = row;
  broken.stored_json = "{not json";
  audit::TraceStorePage found;
  found.rows = {row, broken};
  found.next = audit::TraceCursor{"2026-12-14", "1765706457000#hub-b#0000000009"};
  found.scanned = 7;
  found.truncated = true;
  store->search_page = found;
  // Losing the chain registry must not cost the rows: the page is still 200, but partial and with
  // chains_error set.
  store->fail_list_chains = true;

  net::Response r = search("principal=key%3Ax&limit=0&from=2026-12-14T00:00:00Z");
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(store->searches.size(), 1u);
  EXPECT_EQ(store->searches[0].first.limit, 1u);
  EXPECT_EQ(store->searches[0].first.principal.value_or(""), "key:x");
  // Midnight UTC of 2026-12-14 is 20801 days after the epoch; times 86400000 that is 1797206400000
  // milliseconds.
  EXPECT_EQ(store->searches[0].first.from.value_or(0), 1797206400000u);
  auto page = json::parse(r.body);
  ASSERT_TRUE(page) << r.body;
  // The comparison stops right before the value of start_ms, which depends on when the test runs.
  EXPECT_TRUE(r.body.starts_with(R"({"events":[{"seq":9,"timestamp_ms":1,"message":"remote"}],"scanned":7,)"
                                 R"("truncated":true,"next_cursor":")" +
                                 audit::encode_trace_cursor(*found.next) + R"(","coverage":{"hub_id":"hub-a",)"
                                 R"("store":"memory","chain_first_seq":null,"chain_last_seq":null,)"
                                 R"("chain_start_ms":null,"local_chain":{"first_seq":1,"last_seq":1,"start_ms":)"))
      << r.body;
  const json::Value& coverage = *page->find("coverage");
  EXPECT_EQ(coverage.find("retention_days")->as_u64().value_or(0), 30u);
  EXPECT_EQ(coverage.find("chains_error")->as_string(), "list chains: chain registry unreachable");
  EXPECT_TRUE(coverage.find("partial")->as_bool());
  EXPECT_TRUE(coverage.find("note")->as_string().starts_with(
      "Searched the durable, fleet-wide trace store (memory) that every hub mirrors its chain into;"));
  EXPECT_TRUE(coverage.find("note")->as_string().ends_with(
      " The chain registry could not be read (list chains: chain registry unreachable), so mirror lag, drops and "
      "chain ends are known for the answering hub only; this page is partial because the others could not be "
      "checked."));
}

TEST_F(TracesTest, LookupRefusalsBeforeAndAtTheGuard) {
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional(reader_)}) {
    for (std::string query : {"hub_id=a&hub_id=b", "from=x&from=y", "to=1&to=2"}) {
      net::Response r = lookup("r1", query, key);
      EXPECT_EQ(r.status, 400u) << query;
      // The text before the first '=' is the repeated key, which the message must name.
      std::string key_name = query.substr(0, query.find('='));
      EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `" + key_name + "`") << query;
    }
  }
  EXPECT_EQ(lookup("r1", "", std::nullopt).status, 401u);
  net::Response forbidden = lookup("r1", "", nobody_);
  EXPECT_EQ(forbidden.status, 403u);
  EXPECT_EQ(forbidden.body, kReadForbidden);
  // The byte FF occurs in no UTF-8 text, so such an id is refused as malformed instead of being
  // reported as not found.
  EXPECT_EQ(lookup("%ff").status, 400u);
}

TEST_F(TracesTest, LookupInTheLocalChain) {
  net::Response none = lookup(request_hex(5));
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(none.body, std::string(R"({"coverage":{"chain_first_seq":null,"chain_is_ephemeral":false,)"
                                   R"("chain_last_seq":null,"chain_mirrored":false,"chain_start_ms":null,)"
                                   R"("durable_mirror":null,"fleet_hubs_active":null,"hub_id":null,"note":")") +
                           std::string(kLocalNote) +
                           R"(","partial":false,"store":"local-redb"},)"
                           R"("error":"no events for request_id in the chain searched"})");

  // Of 70 events, "call 3" belongs to request 6 and the other 69 to request 5. Keeping the newest
  // 64 drops calls 0, 1, 2, 4 and 5, so the expected list starts at 6.
  for (int i = 0; i < 70; ++i) append_for(i == 3 ? 6 : 5, "call " + std::to_string(i));
  net::Response found = lookup(request_hex(5));
  EXPECT_EQ(found.status, 200u);
  EXPECT_TRUE(found.body.starts_with(R"({"chain_epoch":null,"coverage":{"chain_first_seq":1,)")) << found.body;
  auto answer = json::parse(found.body);
  ASSERT_TRUE(answer);
  std::vector<std::string> expected;
  for (int i = 6; i < 70; ++i) expected.push_back("call " + std::to_string(i));
  EXPECT_EQ(messages(*answer), expected);  // the newest 64, oldest first
  EXPECT_TRUE(answer->find("hub_id")->is_null());
  EXPECT_EQ(answer->find("coverage")->find("chain_last_seq")->as_u64().value_or(0), 70u);
  // Every object of the answer lists its keys in ascending order.
  const json::Object& event = answer->find("events")->as_array()[0].as_object();
  // The strict comparison of neighbours also rules out a repeated key.
  for (std::size_t i = 1; i < event.size(); ++i) EXPECT_LT(event.member(i - 1).key, event.member(i).key);

  EXPECT_EQ(messages(*json::parse(lookup(request_hex(6)).body)), std::vector<std::string>{"call 3"});
  // The window applies to the local chain; a bound that is not a time is
  // left out.
  EXPECT_EQ(lookup(request_hex(6), "from=2100-01-01T00:00:00Z").status, 404u);
  EXPECT_EQ(lookup(request_hex(6), "to=1999-01-01T00:00:00Z").status, 404u);
  // With both bounds unreadable the lookup runs without a window, whereas the search answers 400
  // to the same texts.
  EXPECT_EQ(lookup(request_hex(6), "from=yesterday&to=soon").status, 200u);
}

TEST_F(TracesTest, LookupInTheDurableStore) {
  auto store = attach_store();
  ASSERT_TRUE(log_->set_hub_id("hub-a"));
  // Two chains of hub-b (the second one newer) and one of hub-c, plus a
  // row of another request and a row that is not JSON.
  for (const audit::MirrorItem& item :
       {row("hub-b", 1, 9, 2000), row("hub-b", 1, 7, 2000), row("hub-b", 1, 8, 1500), row("hub-b", 2, 3, 5000),
        row("hub-c", 1, 4, 1000), row("hub-b", 2, 2, 9000, "r2")}) {
    put(*store, item);
  }
  // This row belongs to request r1 and the newest chain. It is counted in that chain's matches
  // entry, count 2, yet missing from the events, because its text does not parse.
  audit::MirrorItem broken = row("hub-b", 2, 4, 6000);
  broken.stored_json = "{not json";
  put(*store, broken);

  net::Response newest = lookup("r1");
  EXPECT_EQ(newest.status, 200u);
  auto answer = json::parse(newest.body);
  ASSERT_TRUE(answer) << newest.body;
  // The chain of hub-b with epoch 2 wins because its first event, at 5000, is later than 1500 and
  // 1000. The r2 row at 9000 in the same chain plays no part.
  EXPECT_EQ(messages(*answer), std::vector<std::string>{"hub-b#3"});
  EXPECT_EQ(answer->find("hub_id")->as_string(), "hub-b");
  EXPECT_EQ(answer->find("chain_epoch")->as_u64().value_or(0), 2u);
  EXPECT_TRUE(answer->find("ambiguous")->as_bool());
  // Ordered by first_ms, newest first. The same text is expected again for the unknown hub below,
  // since the list is made before hub_id chooses.
  const std::string matches =
      R"("matches":[{"chain_epoch":2,"count":2,"first_ms":5000,"hub_id":"hub-b"},)"
      R"({"chain_epoch":1,"count":3,"first_ms":1500,"hub_id":"hub-b"},)"
      R"({"chain_epoch":1,"count":1,"first_ms":1000,"hub_id":"hub-c"}])";
  EXPECT_TRUE(newest.body.ends_with(R"(,"events":[{"hub_id":"hub-b","message":"hub-b#3","seq":3,"timestamp_ms":5000}],)"
                                    R"("hub_id":"hub-b",)" + matches + "}"))
      << newest.body;
  const json::Value& coverage = *answer->find("coverage");
  EXPECT_EQ(coverage.find("store")->as_string(), "memory");
  EXPECT_TRUE(coverage.find("note")->as_string().starts_with("Searched the durable, fleet-wide trace store (memory)"));

  // A hub chooses among the chains; the rows come out by time, then seq.
  auto c = json::parse(lookup("r1", "hub_id=hub-c").body);
  EXPECT_EQ(messages(*c), std::vector<std::string>{"hub-c#4"});
  // Choosing a hub does not clear the flag: three chains still matched the request.
  EXPECT_TRUE(c->find("ambiguous")->as_bool());
  // The window leaves one chain: no ambiguity.
  auto old = json::parse(lookup("r1", "hub_id=hub-b&from=1970-01-01T00:00:01.2Z&to=1970-01-01T00:00:02Z").body);
  // The window runs from 1200 to 2000 milliseconds. It shuts out hub-c at 1000 and epoch 2 from
  // 5000 on, and its upper end is inclusive, as the rows at 2000 stay. Seq 8 at 1500 comes first,
  // then 7 and 9, which share a time and are ordered by seq.
  EXPECT_EQ(messages(*old), (std::vector<std::string>{"hub-b#8", "hub-b#7", "hub-b#9"}));
  EXPECT_EQ(old->find("chain_epoch")->as_u64().value_or(0), 1u);
  EXPECT_TRUE(old->find("ambiguous") == nullptr);
  EXPECT_TRUE(old->find("matches") == nullptr);

  // A hub without rows gives 404 even though other chains matched; the matches tell the caller
  // where to look instead.
  net::Response elsewhere = lookup("r1", "hub_id=hub-z");
  EXPECT_EQ(elsewhere.status, 404u);
  EXPECT_TRUE(elsewhere.body.starts_with(R"({"coverage":{)")) << elsewhere.body;
  EXPECT_TRUE(elsewhere.body.ends_with(R"(,"error":"no events for request_id on the requested hub",)" + matches + "}"))
      << elsewhere.body;

  // Rows only outside the window: the local chain answers, and the note says
  // the store had nothing.
  append_for(1, "local call");
  store->rows.clear();
  // The row's time, 1000 milliseconds, lies in 1970 and thus before the from of the next request,
  // so the store is read successfully but yields nothing.
  put(*store, row("hub-b", 1, 1, 1000, request_hex(1)));
  net::Response local = lookup(request_hex(1), "from=2000-01-01T00:00:00Z");
  EXPECT_EQ(local.status, 200u);
  auto local_answer = json::parse(local.body);
  EXPECT_EQ(messages(*local_answer), std::vector<std::string>{"local call"});
  EXPECT_EQ(local_answer->find("hub_id")->as_string(), "hub-a");
  const json::Value& local_coverage = *local_answer->find("coverage");
  // The store was read and had nothing, so it is still the one named, although the event came from
  // the local chain. After a failed read the name is "local-redb".
  EXPECT_EQ(local_coverage.find("store")->as_string(), "memory");
  EXPECT_TRUE(local_coverage.find("note")->as_string().ends_with(
      " The durable store holds no rows for this request id; its by-id index is eventually consistent, so the "
      "newest seconds can be missing there. The local chain was searched too."));
  EXPECT_TRUE(local_answer->find("ambiguous") == nullptr);
}

TEST_F(TracesTest, LookupAfterTheStoreFails) {
  auto store = attach_store();
  store->fail_lookup = true;
  append_for(1, "local call");
  // One request is in the local chain and one is not, so the same coverage is checked on a 200 and
  // on a 404: a miss after a store failure must also say that it is partial.
  for (auto [request, status] : {std::pair{request_hex(1), 200u}, std::pair{request_hex(2), 404u}}) {
    net::Response r = lookup(request);
    EXPECT_EQ(r.status, status);
    auto answer = json::parse(r.body);
    ASSERT_TRUE(answer) << r.body;
    const json::Value& coverage = *answer->find("coverage");
    EXPECT_EQ(coverage.find("store")->as_string(), "local-redb");
    EXPECT_EQ(coverage.find("durable_error")->as_string(), "memory: lookup is switched off");
    EXPECT_TRUE(coverage.find("partial")->as_bool());
    EXPECT_EQ(coverage.find("note")->as_string(),
              std::string(kLocalNote) +
                  " The durable trace store (memory) could not be read (lookup is switched off); this page was "
                  "answered from the local chain instead and is partial.");
  }
}

TEST_F(TracesTest, MainListenerRoutesNameBothPaths) {
  ingress::SuppliedRoutes routes = main_listener_routes(state_);
  std::vector<std::string> paths;
  for (const auto& route : routes) paths.push_back(route.method + " " + route.path);
  for (std::string_view path :
       {"GET /admin/audit-count", "GET /admin/traces", "GET /admin/traces/{request_id}"}) {
    // Exactly one, so a route that is missing and one that is registered twice both fail.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 1) << path;
  }
}

}  // namespace
}  // namespace zelm::admin
