/*
 * Checks the helpers behind a trace answer: cursors survive encoding and decoding, RFC 3339 texts
 * and millisecond values convert correctly at their limits, and the durable coverage is worked out
 * from a local log and hand-built fleet inputs. The coverage tests start an empty AuditLog in a
 * scratch directory, place registry rows at chosen distances before kNow, and compare fields, note
 * text and JSON with exact expectations. kNow is passed in as the current time, so chain ages in
 * these tests do not depend on the wall clock.
 */
#include "hub/audit/trace_answer.h"

#include <cctype>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hub/audit/audit_store.h"
#include "hub/audit/test_support.h"

namespace zelm::audit {
namespace {

using testing::event;
using testing::ScratchDir;

constexpr std::uint64_t kNow = 1'797'206'400'000;  // 2026-12-14T00:00:00Z

std::shared_ptr<AuditLog> fresh_log(const ScratchDir& dir) {
  auto store = AuditStore::open(dir.file("audit.redb"));
  EXPECT_TRUE(store);
  return AuditLog::start(std::move(*store), ChainState{}, AuditLogOptions{});
}

// Leaves progress at zeros and ended_ms unset, so a row from here looks like a chain that
// registered and then neither flushed nor stopped; tests set those fields afterwards when a case
// needs them.
ChainRow chain(std::string hub, std::uint64_t epoch, std::uint64_t registered_ms) {
  ChainRow row;
  row.hub_id = std::move(hub);
  row.epoch = epoch;
  row.registered_ms = registered_ms;
  return row;
}

TEST(TraceCursorTest, RoundTripAndInputForms) {
  TraceCursor cursor{"2026-12-14", "1797206400000#hub-a#0000000042"};
  std::string hex = encode_trace_cursor(cursor);
  EXPECT_EQ(hex.substr(0, 16), "7b22646179223a22");  // {"day":"
  EXPECT_EQ(decode_trace_cursor(hex), cursor);
  std::string upper = hex;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode_trace_cursor(upper), cursor);
  // The array form, with blanks, tabs, CR and LF after it.
  std::string text = R"(["2026-12-14","1797206400000#hub-a#0000000042"])"
                     " \t\r\n";
  std::string array_hex;
  for (unsigned char c : text) array_hex += fmt::format("{:02x}", c);
  EXPECT_EQ(decode_trace_cursor(array_hex), cursor);
  EXPECT_FALSE(decode_trace_cursor(""));  // empty: no JSON value
}

TEST(TraceTimeTest, ParseAndFormat) {
  // The fourth fractional digit is dropped, not rounded: .1239 s gives 123 ms.
  EXPECT_EQ(parse_rfc3339_ms("2026-12-14T00:00:00.1239Z"), kNow + 123);
  // The offset is subtracted, so 01:00 at +01:00 is midnight UTC, the same instant as kNow.
  EXPECT_EQ(parse_rfc3339_ms("2026-12-14T01:00:00+01:00"), kNow);
  EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59.9995Z"), 0u);  // under a millisecond before 1970
  // Exactly one millisecond before 1970 is already refused, while the half millisecond above still
  // truncates to 0.
  EXPECT_FALSE(parse_rfc3339_ms("1969-12-31T23:59:59.999Z"));
  EXPECT_FALSE(parse_rfc3339_ms("2026-12-14"));
  EXPECT_EQ(format_ms(kNow + 999), "2026-12-14T00:00:00Z");
  // The last millisecond that still has a four-digit year; one more switches to the plain number
  // below.
  EXPECT_EQ(format_ms(253'402'300'799'999), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_ms(253'402'300'800'000), "253402300800000 ms");
}

TEST(DurableCoverageTest, RegistryRowsAgainstTheAnsweringHub) {
  ScratchDir dir;
  auto log = fresh_log(dir);
  // The id matches a registry row below, but that row has epoch 1 while this log's chain is
  // expected at epoch 0, so the two count as different chains.
  ASSERT_TRUE(log->set_hub_id("hub-a"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log->append_wait(event("e")));

  FleetInputs fleet;
  // The ages sit on both sides of a limit: a chain registered 45,000 ms ago is reported, one
  // registered 44,999 ms ago is left out as too young.
  fleet.chains = {chain("hub-a", 1, kNow - 100'000), chain("hub-b", 2, kNow - 45'000),
                  chain("hub-c", 3, kNow - 44'999), chain("hub-d", 4, kNow - 200'000)};
  // Progress 40 s old does not make hub-b too young, which shows that the age is taken from the
  // registration and not from the last flush.
  fleet.chains[1].progress.updated_ms = kNow - 40'000;
  fleet.chains[1].progress.mirrored_last_seq = 10;
  fleet.chains[3].ended_ms = kNow - 1000;
  DurableWindow window{kNow - 200'000, std::nullopt};

  auto c = durable_trace_coverage(*log, fleet, "memory", 30, window, kNow);
  ASSERT_TRUE(c) << c.error().one_line();
  EXPECT_EQ(c->store, "memory");
  // 30 days of 86,400,000 ms each make 2,592,000,000 ms.
  EXPECT_EQ(c->window_floor_ms, kNow - 2'592'000'000);
  EXPECT_EQ(c->durable_since_ms, kNow - 100'000);
  // The window starts 200 s back, well inside the 30 days, but 100 s before durable_since_ms, and
  // that alone is enough to set the flag.
  EXPECT_TRUE(c->from_before_floor);
  // The total counts all four registry rows, including the two that the chains list below leaves
  // out.
  EXPECT_EQ(c->chains_total, 4u);
  // The three events appended above, none of which reached the store.
  EXPECT_EQ(c->mirror_lag_events, 3u);
  EXPECT_TRUE(c->partial);
  ASSERT_EQ(c->chains.size(), 3u);  // hub-c is too young, hub-d ended cleanly
  // The local chain comes first although no registry row exists for it; it is the entry that
  // carries a local_last_seq.
  EXPECT_EQ(c->chains[0], (ChainMirrorState{"hub-a", 0, false, 0, 3, 0, std::nullopt, std::nullopt, std::nullopt}));
  // Without a progress record the tail window falls back to the registration time, whereas hub-b
  // below uses its last progress time.
  EXPECT_EQ(c->chains[1], (ChainMirrorState{"hub-a", 1, true, 0, std::nullopt, 0, std::nullopt, "unclean",
                                            std::pair(kNow - 100'000, kNow - 100'000)}));
  EXPECT_EQ(c->chains[2], (ChainMirrorState{"hub-b", 2, true, 10, std::nullopt, 0, std::nullopt, "unclean",
                                            std::pair(kNow - 40'000, kNow - 40'000)}));
  EXPECT_EQ(c->note,
            "Searched the durable, fleet-wide trace store (memory) that every hub mirrors its chain into; rows from "
            "different hubs are ordered by each writer's clock. It retains 30 days (floor 2026-11-14T00:00:00Z) and "
            "its history begins at 2026-12-13T23:58:20Z — the first chain registered after the store was "
            "configured; nothing before that was mirrored. Answered by hub-a (NOT registered with the store: its own "
            "chain is not on this page). The requested window starts at 2026-12-13T23:56:40Z — before that floor — "
            "so it was NOT searched in full, and an empty page is not evidence that nothing happened then: older "
            "records, if any, are in the stdout mirror (the container log group), which this endpoint cannot query "
            "(zelm#218). 1 active hub(s) are not mirroring into the store — hub-a (3 events) — their chain "
            "registration has not succeeded (or their build predates the mirror), so every event they served is "
            "missing from this page; their local chains and the stdout mirror still hold them. 2 chain(s) ended "
            "without a graceful drain (killed, or the server exited on an error) — hub-a (epoch 1, mirrored to seq "
            "0, tail window 2026-12-13T23:58:20Z – 2026-12-13T23:58:20Z); hub-b (epoch 2, mirrored to seq 10, tail "
            "window 2026-12-13T23:59:20Z – 2026-12-13T23:59:20Z) — so whatever they had queued after their last "
            "mirror flush (at least one batch; more under a slow store) never reached the store and is missing from "
            "this page; the stdout mirror still holds it.");
  std::string json = trace_coverage_json(*c);
  EXPECT_TRUE(json.starts_with(R"({"hub_id":"hub-a","store":"memory","chain_first_seq":null,"chain_last_seq":null,)"
                               R"("chain_start_ms":null,"local_chain":{"first_seq":1,"last_seq":3,"start_ms":)"))
      << json;
  // Unset members of a chain entry are left out of the JSON, unlike the top-level chain_first_seq,
  // which is written as null.
  EXPECT_NE(json.find(R"("chains":[{"hub_id":"hub-a","epoch":0,"mirrored":false,"mirrored_last_seq":0,)"
                      R"("local_last_seq":3,"dropped":0},{"hub_id":"hub-a","epoch":1,"mirrored":true,)"
                      R"("mirrored_last_seq":0,"dropped":0,"ended":"unclean","unmirrored_tail_ms":[)"),
            std::string::npos)
      << json;
}

TEST(DurableCoverageTest, LagSentenceFromTwentySixAndUnknownEnds) {
  ScratchDir dir;
  auto log = fresh_log(dir);
  // The lag is the live host's event count minus a mirrored sequence number of 0, so 25 and 26 sit
  // on either side of the point where the note and the partial flag change.
  for (std::uint64_t events : {25u, 26u}) {
    FleetInputs fleet;
    fleet.live = {LiveHost{"hub-z", 5, events, true}};
    fleet.chains = {chain("hub-z", 5, kNow - 1'000'000)};
    auto c = durable_trace_coverage(*log, fleet, "memory", std::nullopt, DurableWindow{}, kNow);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mirror_lag_events, events);
    EXPECT_EQ(c->partial, events == 26u);
    EXPECT_EQ(c->note.ends_with(" The mirror is 26 events behind the local chains, so the newest events may be "
                                "missing here."),
              events == 26u);
    EXPECT_FALSE(c->window_floor_ms);
    EXPECT_TRUE(c->note.find("It keeps every row (no retention floor). Answered by an unidentified hub") !=
                std::string::npos)
        << c->note;
  }
  FleetInputs unreadable;
  // With the fleet unreadable, a chain without an end record may still be running, so its end is
  // expected as "unknown" with no tail window instead of "unclean".
  unreadable.count = FleetReadFailed{};
  unreadable.chains = {chain("hub-y", 1, kNow - 1'000'000)};
  auto c = durable_trace_coverage(*log, unreadable, "memory", 30, DurableWindow{}, kNow);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->chains.size(), 1u);
  EXPECT_EQ(c->chains[0].ended, "unknown");
  EXPECT_FALSE(c->chains[0].unmirrored_tail_ms);
  EXPECT_TRUE(c->partial);
  EXPECT_TRUE(c->note.ends_with(" this page is partial because the fleet could not be checked."));
}

}  // namespace
}  // namespace zelm::audit
