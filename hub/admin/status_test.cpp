// The status report and the fleet hosts view, with a trace store and a
// host registry in memory and a manual clock.
#include <gtest/gtest.h>

#include "base/build_info/build_info.h"
#include "base/crypto/random.h"
#include "hub/admin/hosts.h"
#include "hub/admin/status.h"
#include "hub/admin/test_support.h"
#include "hub/audit/memory_trace_store.h"
#include "hub/guards/vault/vault.h"

namespace zelm::admin {
namespace {

using testing::request;

constexpr std::uint64_t kNow = 1'800'000'000;  // wall seconds of the fixture

// Derives the numeric fields from the epoch so that a row can be recognised in the expected JSON:
// epoch 4 gives started_ms 4000, mirrored_last_seq 40 and dropped 4. Without `ended` the chain
// counts as not ended.
audit::ChainRow chain_row(std::string hub, std::uint64_t epoch, std::string build,
                          std::optional<std::uint64_t> ended = std::nullopt) {
  audit::ChainRow row;
  row.hub_id = std::move(hub);
  row.epoch = epoch;
  row.build_sha = std::move(build);
  row.registered_ms = epoch * 1000;
  row.progress.mirrored_last_seq = epoch * 10;
  row.progress.dropped = epoch;
  row.ended_ms = ended;
  return row;
}

// `age` is in seconds before kNow, so 45 is the oldest heartbeat still live and 46 the first stale
// one. The defaults describe a host with one call in flight and a mirrored chain at epoch 1; the
// fixed values reappear in the rows expected by the hosts view test.
state::HostBeat beat(std::string hub, std::string build, std::uint64_t age, std::int64_t inflight = 1,
                     std::uint64_t epoch = 1, bool mirrored = true) {
  state::HostBeat b;
  b.hub_id = std::move(hub);
  b.build_sha = std::move(build);
  b.uptime_secs = 60;
  b.last_seen_unix = kNow - age;
  b.inflight = inflight;
  b.rss_bytes = 1024;
  b.cpu_seconds = 1.5;
  b.audit_events = 3;
  b.chain_epoch = epoch;
  b.chain_mirrored = mirrored;
  return b;
}

TEST(PreviousChain, CandidatesAndTies) {
  using Rows = std::vector<audit::ChainRow>;
  struct Case {
    const char* what;
    Rows rows;
    std::vector<LiveSibling> live;
    // Empty means that no predecessor is expected; hub_of_answer is then not looked at.
    std::optional<std::uint64_t> epoch_of_answer;
    std::string hub_of_answer;
  };
  // The cases are judged for a chain at epoch 5. Row 5 in "highest below" is thus the chain itself
  // and 4 wins, while in "nothing below" both 5 and 6 are out of range. In "the live pair must
  // match", {b, 3} has the wrong epoch and {c, 4} the wrong hub, so row {b, 4} stays a candidate.
  const std::vector<Case> cases = {
      {"nothing below", {chain_row("a", 5, "x"), chain_row("b", 6, "x")}, {}, std::nullopt, ""},
      {"highest below", {chain_row("a", 2, "x"), chain_row("a", 4, "x"), chain_row("a", 5, "x")}, {}, 4, "a"},
      {"another hub's chain", {chain_row("b", 3, "x")}, {}, 3, "b"},
      {"a live sibling is skipped", {chain_row("a", 2, "x"), chain_row("b", 4, "x")}, {{"b", 4}}, 2, "a"},
      {"the live pair must match", {chain_row("b", 4, "x")}, {{"b", 3}, {"c", 4}}, 4, "b"},
      {"an ended chain is a candidate again", {chain_row("b", 4, "x", 99)}, {{"b", 4}}, 4, "b"},
      {"last of equal epochs", {chain_row("a", 3, "x"), chain_row("b", 3, "x")}, {}, 3, "b"},
  };
  for (const Case& c : cases) {
    auto answer = previous_chain(c.rows, 5, c.live);
    // Fatal on mismatch, because the checks below dereference epoch_of_answer whenever there is an
    // answer.
    ASSERT_EQ(answer.has_value(), c.epoch_of_answer.has_value()) << c.what;
    if (answer) {
      EXPECT_EQ(answer->epoch, *c.epoch_of_answer) << c.what;
      EXPECT_EQ(answer->hub_id, c.hub_of_answer) << c.what;
    }
  }
  // The limit is inclusive: 100 - 55 = 45 s is live, 100 - 54 = 46 s is not.
  EXPECT_TRUE(host_live(100, 55));
  EXPECT_FALSE(host_live(100, 54));
  EXPECT_TRUE(host_live(100, 200)) << "a heartbeat from the future is 0 s old";
}

// Runs the views directly on a hub state with a manual clock, without the admin guard. The tests
// adjust state_ through with_store() and with_hosts(), then compare the text from status() or
// hosts(). By default there is no trace store or host registry and the analyzer cannot be reached,
// so the health is "down" until a vault rule is added.
class StatusTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    // The start instant is taken before the clock moves on, which is what makes the reports show
    // an uptime of exactly 90 s.
    state_.started_at = clock_.monotonic_now();
    clock_.advance(std::chrono::seconds(90));
    // The wall clock is set apart from the monotonic one and in milliseconds, hence the factor of
    // 1000. Heartbeat ages from beat() are measured against it.
    clock_.set_wall_ms(static_cast<std::int64_t>(kNow) * 1000);
    // Nothing listens on port 1: the analyzer is unreachable.
    auto config = std::make_shared<config::Config>();
    // The trailing slash also sends the address through the probe's trimming step.
    config->vault.analyzer_url = "http://127.0.0.1:1/";
    state_.config = config;
    reader_ = key_for("reader");
  }
  // Flattens both outcomes into one string, so a test can compare a report or an error with a
  // single EXPECT_EQ. An error reads "error 500: " followed by the response body.
  std::string status() {
    auto report = run(status_report(state_, clock_));
    if (!report) return "error " + std::to_string(report.error().status) + ": " + report.error().body;
    return json::to_string(*report, {.sort_keys = true});
  }
  json::Value audit_chain() {
    auto parsed = json::parse(status());
    // An ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
    // here and a default JSON value is returned.
    EXPECT_TRUE(parsed);
    return parsed ? (*parsed)["subsystems"]["audit_chain"] : json::Value();
  }
  std::string hosts() {
    auto view = run(hosts_view(state_, clock_));
    if (!view) return "error " + std::to_string(view.error().status) + ": " + view.error().body;
    return json::to_string(*view, {.sort_keys = true});
  }
  // Replaces the store and the registration with new ones, so nothing carries over from an earlier
  // call. Rows are keyed by hub id and epoch: two rows with the same pair would leave only the
  // later one.
  void with_store(std::vector<audit::ChainRow> rows) {
    store_ = std::make_shared<audit::testing::MemoryTraceStore>();
    for (auto& row : rows) store_->chains[{row.hub_id, row.epoch}] = row;
    state_.trace_store = store_;
    state_.mirror_registration = std::make_shared<audit::ChainRegistration>();
  }
  void with_hosts(std::vector<state::HostBeat> rows) {
    // The rows are captured by value, so the view owns them and gives the same answer each time it
    // is called.
    state_.views.list_hosts = [rows] { return Result<std::vector<state::HostBeat>>(rows); };
  }

  time::ManualClock clock_;
  // Kept with its concrete type so that a test can reach members such as fail_list_chains, while
  // state_ shares the same object.
  std::shared_ptr<audit::testing::MemoryTraceStore> store_;
  std::string reader_;
};

// Compares the whole body as text, so a change in member names, order or null handling shows up.
// The epoch is set without a trace store, which is the combination that produces the "note"
// member. "down" follows from an unreachable analyzer and no vault.
TEST_F(StatusTest, FixtureWithoutTraceStoreIsByteExact) {
  ASSERT_TRUE(log_->set_hub_id("hub-x"));
  ASSERT_TRUE(log_->set_chain_epoch(5));
  // The build values are read from build_info at run time, so the expectation holds for whichever
  // build runs the test.
  const std::string build = std::string(R"({"build":{"sha":")") + std::string(build_info::git_sha()) +
                            R"(","time":")" + std::string(build_info::build_time()) + R"("},)";
  EXPECT_EQ(status(),
            build + R"("egress":{"allow_hosts_count":0},"hub_id":"hub-x","overall":"down","subsystems":{)"
                    R"("agents":{"dynamic":0,"mcp_exposed":0,"static":0,"total":0},)"
                    R"("audit_chain":{"appends":{"failures":0,"last_error":null,"state":"ok"},"chain_epoch":5,"chain_is_ephemeral":false,"chain_mirrored":false,)"
                    R"("durable_store":null,"events":0,"mirror":null,"note":"no durable trace store configured: )"
                    R"(the epoch is local to this node's audit file and resets to 1 if the file is deleted",)"
                    R"("registration":null},"bundles":{"count":0,"total_bytes":0},)"
                    R"("connectors":{"loaded":0,"modalities":[]},"knowledge_bases":{"by_backend":{},"total":0},)"
                    R"("search":{"backends":[]},"vault":{"presidio_reachable":false,"status":"down",)"
                    R"("tier1_rules":0,"tier2_scanners":[],"tier2_scanners_loaded":0}},"uptime_seconds":90})");
}

TEST_F(StatusTest, ViewsOfOtherSubsystemsAreCountedAndSorted) {
  config::VaultCfg vault;
  // A single tier-one rule lifts the health from "down" to "degraded" while the analyzer stays
  // unreachable.
  vault.rules.push_back({"card", "\\d{16}", config::RuleValidator::Luhn});
  auto built = vault::Vault::build(vault, crypto::system_random());
  ASSERT_TRUE(built);
  state_.vault = *built;
  state_.views.agents = [] {
    // Each of the two flags is set in two of the three rows, giving dynamic 2, mcp_exposed 2 and
    // static 1.
    return std::vector<state::AgentFacts>{{false, true}, {true, false}, {true, true}};
  };
  state_.views.knowledge_base_backends = [] { return std::vector<std::string>{"pg", "lance", "pg"}; };
  state_.views.bundle_objects = [] { return std::vector<state::BundleObject>{{"a", 10}, {"b", 32}}; };
  state_.views.connector_manifests = [] {
    // "text" occurs in both manifests but must be listed once, so four entries come out as three
    // sorted names.
    return std::vector<state::ConnectorFacts>{{"x", {"text", "image"}}, {"y", {"text", "audio"}}};
  };
  state_.views.search_providers = [] { return std::vector<state::SearchProviderRow>{{"anthropic", true}}; };
  state_.views.scanners = [] {
    return Result<std::vector<state::ScannerRow>>(std::vector<state::ScannerRow>{{"pii", false, 250, "HalfOpen"}});
  };
  auto report = json::parse(status());
  ASSERT_TRUE(report);
  const json::Value& s = (*report)["subsystems"];
  EXPECT_EQ(json::to_string(s["agents"], {.sort_keys = true}), R"({"dynamic":2,"mcp_exposed":2,"static":1,"total":3})");
  EXPECT_EQ(json::to_string(s["knowledge_bases"], {.sort_keys = true}), R"({"by_backend":{"lance":1,"pg":2},"total":3})");
  // The comparisons without sort_keys rely on status() having sorted the text already and on
  // parsing keeping that order.
  EXPECT_EQ(json::to_string(s["bundles"]), R"({"count":2,"total_bytes":42})");
  EXPECT_EQ(json::to_string(s["connectors"]), R"({"loaded":2,"modalities":["audio","image","text"]})");
  EXPECT_EQ(json::to_string(s["search"]), R"({"backends":[{"id":"anthropic","is_default":true}]})");
  EXPECT_EQ(json::to_string(s["vault"]),
            R"({"presidio_reachable":false,"status":"degraded","tier1_rules":1,)"
            R"("tier2_scanners":[{"cb_state":"HalfOpen","fail_closed":false,"name":"pii","timeout_ms":250}],)"
            R"("tier2_scanners_loaded":1})");
  EXPECT_EQ((*report)["overall"].as_string(), "degraded");

  // The one source whose failure replaces the report: the message comes back as a plain 500 body
  // with a newline added.
  state_.views.scanners = [] { return Result<std::vector<state::ScannerRow>>(fail("circuit breaker mutex poisoned")); };
  EXPECT_EQ(status(), "error 500: circuit breaker mutex poisoned\n");
}

// Checks which registry members audit_chain shows for the chain {hub-x, 5}. Setting the hub id and
// the epoch on the log is what lets the report find its own row; the rows and heartbeats then vary
// by case.
TEST_F(StatusTest, ChainRegistryCases) {
  const std::string own_build = "a1";
  ASSERT_TRUE(log_->set_hub_id("hub-x"));
  ASSERT_TRUE(log_->set_chain_epoch(5));
  struct Case {
    const char* what;
    std::vector<audit::ChainRow> rows;
    std::optional<std::vector<state::HostBeat>> hosts;  // none: no host registry
    // Takes precedence over `hosts`: when true, the view returns an error whatever heartbeats the
    // case lists.
    bool registry_fails = false;
    std::string expected;  // the registry members of audit_chain
  };
  // In the 45 s case hub-y at epoch 4 is live and skipped, so the search falls back to hub-z at
  // epoch 3, whose build b2 differs from a1 and gives "new_build". At 46 s the heartbeat no longer
  // shields hub-y, which becomes the predecessor. In "no rows" the own row is missing as well, so
  // there is no restart_kind.
  const std::vector<Case> cases = {
      {"no rows", {}, std::nullopt, false, R"("chains_total":null,"prev_chain":null)"},
      {"own row alone", {chain_row("hub-x", 5, own_build)}, std::nullopt, false,
       R"("chains_total":5,"prev_chain":null,"restart_kind":"first")"},
      {"same build, not ended, no live heartbeat",
       {chain_row("hub-x", 5, own_build), chain_row("hub-y", 4, own_build)}, std::nullopt, false,
       R"("chains_total":5,"prev_chain":{"build_sha":"a1","dropped":4,"ended_ms":null,"epoch":4,"hub_id":"hub-y",)"
       R"("mirrored_last_seq":40,"started_ms":4000},"restart_kind":"same_build_restart")"},
      {"a live sibling at 45 s is skipped",
       {chain_row("hub-x", 5, own_build), chain_row("hub-y", 4, own_build), chain_row("hub-z", 3, "b2", 7)},
       std::vector<state::HostBeat>{beat("hub-y", own_build, 45, 0, 4)}, false,
       R"("chains_total":5,"prev_chain":{"build_sha":"b2","dropped":3,"ended_ms":7,"epoch":3,"hub_id":"hub-z",)"
       R"("mirrored_last_seq":30,"started_ms":3000},"restart_kind":"new_build")"},
      {"at 46 s it is no longer live", {chain_row("hub-x", 5, own_build), chain_row("hub-y", 4, "b2")},
       std::vector<state::HostBeat>{beat("hub-y", "b2", 46, 0, 4)}, false,
       R"("chains_total":5,"prev_chain":{"build_sha":"b2","dropped":4,"ended_ms":null,"epoch":4,"hub_id":"hub-y",)"
       R"("mirrored_last_seq":40,"started_ms":4000},"restart_kind":"new_build")"},
      {"an unmirrored host is no sibling", {chain_row("hub-x", 5, own_build), chain_row("hub-y", 4, own_build)},
       std::vector<state::HostBeat>{beat("hub-y", own_build, 0, 0, 4, false)}, false,
       R"("chains_total":5,"prev_chain":{"build_sha":"a1","dropped":4,"ended_ms":null,"epoch":4,"hub_id":"hub-y",)"
       R"("mirrored_last_seq":40,"started_ms":4000},"restart_kind":"same_build_restart")"},
      {"host registry unreadable", {chain_row("hub-x", 5, own_build), chain_row("hub-y", 4, own_build)},
       std::vector<state::HostBeat>{}, true,
       R"("chains_total":5,"prev_chain":null,"restart_kind_note":"host registry unreadable: cannot tell a live )"
       R"(sibling from a replaced chain, so restart_kind is omitted")"},
  };
  for (const Case& c : cases) {
    with_store(c.rows);
    // Cleared first, since the view set by the previous case would otherwise remain and turn "no
    // host registry" into a registry with old rows.
    state_.views.list_hosts = nullptr;
    if (c.hosts) with_hosts(*c.hosts);
    // Must come after with_hosts(), which sets the same view.
    if (c.registry_fails) state_.views.list_hosts = [] { return Result<std::vector<state::HostBeat>>(fail("scan")); };
    json::Value chain = audit_chain();
    json::Object registry;
    // Copies only the members that are present. An unexpected note or error therefore changes the
    // text, and a missing member is noticed as well.
    for (const char* key : {"chains_total", "prev_chain", "restart_kind", "restart_kind_note", "durable_error", "note"}) {
      if (chain.is_object() && chain.as_object().find(key) != nullptr) registry.emplace_back(key, chain[key]);
    }
    std::string text = json::to_string(json::Value(std::move(registry)), {.sort_keys = true});
    EXPECT_EQ(text, "{" + c.expected + "}") << c.what;
  }
  // The chain list fails: its error, and nothing of the registry.
  with_store({chain_row("hub-x", 5, own_build)});
  // Set after with_store(), because that call creates a new store and would drop the flag.
  store_->fail_list_chains = true;
  json::Value chain = audit_chain();
  EXPECT_EQ(chain["durable_error"].as_string(), "list chains: chain registry unreachable");
  // The keys must be absent and not null: a null prev_chain would read as "no predecessor"
  // although the list was never obtained.
  EXPECT_EQ(chain.as_object().find("chains_total"), nullptr);
  EXPECT_EQ(chain.as_object().find("prev_chain"), nullptr);
  // The store's name does not depend on the failed list call, so it is still reported.
  EXPECT_EQ(chain["durable_store"].as_string(), "memory");
}

TEST_F(StatusTest, MirrorAndRegistrationState) {
  with_store({});
  // A new registration has epoch 0, so it shows as "pending" and has no "epoch" member.
  EXPECT_EQ(json::to_string(audit_chain()["registration"], {.sort_keys = true}),
            R"({"attempts":0,"last_error":null,"replayed":0,"state":"pending"})");
  state_.mirror_registration->attempts = 3;
  // A nonzero epoch alone switches the state to "registered".
  state_.mirror_registration->epoch = 2;
  state_.mirror_registration->replayed = 7;
  {
    // The counters are atomics, but last_error is a string and is written under the registration's
    // mutex.
    std::lock_guard lock(state_.mirror_registration->mutex);
    state_.mirror_registration->last_error = "first try refused";
  }
  auto stats = std::make_shared<audit::MirrorStats>();
  stats->queued = 4;
  stats->sent = 3;
  stats->dropped = 1;
  stats->max_seq_sent = 3;
  // Only the first drop time is set. The expected text has no dropped_last_ms, which shows that an
  // unset time is omitted and not written as null.
  stats->dropped_first_ms = 11;
  ASSERT_TRUE(log_->set_mirror({nullptr, stats, std::make_shared<std::atomic<std::int64_t>>(0)}));
  json::Value chain = audit_chain();
  EXPECT_EQ(json::to_string(chain["registration"], {.sort_keys = true}),
            R"({"attempts":3,"epoch":2,"last_error":"first try refused","replayed":7,"state":"registered"})");
  EXPECT_EQ(json::to_string(chain["mirror"], {.sort_keys = true}),
            R"({"batches_failed":0,"dropped":1,"dropped_first_ms":11,"last_error":null,"max_seq_sent":3,)"
            R"("oversize":0,"queued":4,"sent":3})");
  EXPECT_TRUE(chain["chain_mirrored"].as_bool());
  // The registration's epoch 2 does not stand in for the log's own, which this test never sets.
  // chain_epoch therefore stays null.
  EXPECT_TRUE(chain["chain_epoch"].is_null());
  EXPECT_EQ(chain.as_object().find("note"), nullptr);
}

// While the chain's disk refuses commits the calls go on unrecorded; the
// report says so, with the cause, until a commit goes through again.
TEST_F(StatusTest, FailingAppendsAreShownWithTheLastError) {
  // Makes commits fail from here until the flag is cleared. Each of the two refused appends counts
  // once, hence failures 2.
  audit_failing_ = true;
  EXPECT_FALSE(log_->append_wait(audit::testing::event("lost")));
  EXPECT_FALSE(log_->append_wait(audit::testing::event("lost")));
  json::Value appends = audit_chain()["appends"];
  EXPECT_EQ(appends["state"].as_string(), "failing");
  EXPECT_EQ(appends["failures"].as_u64(), 2u);
  EXPECT_EQ(appends["last_error"].as_string(), "audit commit: injected failure at commit") << json::to_string(appends);
  audit_failing_ = false;
  EXPECT_TRUE(log_->append_wait(audit::testing::event("kept")));
  appends = audit_chain()["appends"];
  EXPECT_EQ(appends["state"].as_string(), "ok");
  // A successful commit clears only the state. The count is cumulative and the last cause is kept,
  // so a past loss remains visible.
  EXPECT_EQ(appends["failures"].as_u64(), 2u);
  EXPECT_FALSE(appends["last_error"].is_null());
}

TEST_F(StatusTest, HostsViewSummarisesTheFleet) {
  ASSERT_TRUE(log_->set_hub_id("hub-x"));
  // Hosts a, b and c are live at 0, 45 and 10 s; d is stale at 46 s. The summary therefore has
  // inflight 2 + 3 + 4 = 9 without d's 100, builds A with 2 hosts and B with 1 but no C, and a
  // version skew because two live builds differ.
  with_hosts({beat("a", "A", 0, 2), beat("b", "B", 45, 3), beat("c", "A", 10, 4), beat("d", "C", 46, 100)});
  const std::string local = std::string(R"("local":{"build":{"sha":")") + std::string(build_info::git_sha()) +
                            R"("},"chain_epoch":null,"chain_mirrored":false,"events":0,"hub_id":"hub-x",)"
                            R"("uptime_seconds":90},)";
  // Rebuilds the JSON of one fleet row from the fixed values in beat(), so a change there has to
  // be repeated here.
  auto row = [](std::string hub, std::string build, std::uint64_t age, int inflight) {
    return R"({"audit_events":3,"build_sha":")" + build + R"(","chain_epoch":1,"chain_mirrored":true,)"
           R"("cpu_seconds":1.5,"hub_id":")" + hub + R"(","inflight":)" + std::to_string(inflight) +
           R"(,"last_seen_unix":)" + std::to_string(kNow - age) + R"(,"rss_bytes":1024,"uptime_secs":60})";
  };
  // The stale host d still appears in the fleet list; only the summary leaves it out.
  EXPECT_EQ(hosts(), R"({"federated":[],"fleet":[)" + row("a", "A", 0, 2) + "," + row("b", "B", 45, 3) + "," +
                         row("c", "A", 10, 4) + "," + row("d", "C", 46, 100) +
                         R"(],"fleet_summary":{"active":3,"builds":[{"build_sha":"A","hosts":2},)"
                         R"({"build_sha":"B","hosts":1}],"inflight_total":9,"stale":1,"version_skew":true},)" +
                         local + R"("now":1800000000,"stale_secs":45})");

  struct Case {
    const char* what;
    std::vector<state::HostBeat> rows;
    std::string summary;
  };
  // Z is given before M with one host each, so the expected M, Z order cannot come from input
  // order. In the second case the stale host runs another build, which must not count as skew.
  // Each beat has one call in flight by default, so the totals are 2 and 1.
  const std::vector<Case> cases = {
      {"two builds with one host each, in build order", {beat("a", "Z", 0), beat("b", "M", 0)},
       R"({"active":2,"builds":[{"build_sha":"M","hosts":1},{"build_sha":"Z","hosts":1}],"inflight_total":2,)"
       R"("stale":0,"version_skew":true})"},
      {"one live build, stale rows on others", {beat("a", "A", 1), beat("b", "B", 300)},
       R"({"active":1,"builds":[{"build_sha":"A","hosts":1}],"inflight_total":1,"stale":1,"version_skew":false})"},
      {"no rows", {}, R"({"active":0,"builds":[],"inflight_total":0,"stale":0,"version_skew":false})"},
  };
  for (const Case& c : cases) {
    with_hosts(c.rows);
    auto view = json::parse(hosts());
    ASSERT_TRUE(view) << c.what;
    EXPECT_EQ(json::to_string((*view)["fleet_summary"], {.sort_keys = true}), c.summary) << c.what;
  }

  // An unreadable registry: 200 with the zero summary; so without one.
  state_.views.list_hosts = [] { return Result<std::vector<state::HostBeat>>(fail("scan hosts")); };
  auto unreadable = json::parse(hosts());
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(json::to_string((*unreadable)["fleet"]), "[]");
  // Refers to the "no rows" case by its position, so that entry has to stay third in the table.
  EXPECT_EQ(json::to_string((*unreadable)["fleet_summary"], {.sort_keys = true}), cases[2].summary);
  state_.views.list_hosts = nullptr;
  // With no registry view at all, the answer is again an empty fleet and not an error.
  EXPECT_EQ(json::to_string((*json::parse(hosts()))["fleet"]), "[]");
}

// Exercises the guard in front of both handlers. Two handlers with two refused requests each make
// four refusals, which the audit log shows as one plain entry and one with count=3. The two
// successful reads leave no entry.
TEST_F(StatusTest, MainListenerRoutesSitBehindAdminRead) {
  // The handlers are called directly, without routing, so the same request path serves for both.
  for (const auto& handler : {main_admin_status(state_), main_admin_hosts(state_)}) {
    net::Response none = run_handler(handler, request("GET", "/admin/status"));
    EXPECT_EQ(none.status, 401u);
    // This caller has a key but lacks the needed right, so the answer is a "forbidden" body that
    // names admin:read, unlike the 401 for a request without a key.
    net::Response writer = run_handler(handler, request("GET", "/admin/status", "", key_for("writer")));
    EXPECT_EQ(writer.body, R"({"error":"forbidden","message":"principal not authorized for admin:read"})");
    net::Response ok = run_handler(handler, request("GET", "/admin/status", "", reader_));
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.headers.get("content-type").value_or(""), "application/json");
    EXPECT_TRUE(ok.body.starts_with("{\"")) << ok.body;
  }
  // The reads append nothing; the refusals are audited, coalesced.
  EXPECT_EQ(audit_messages(),
            (std::vector<std::string>{"auth rejected at ingress.admin", "auth rejected at ingress.admin count=3"}));
}

}  // namespace
}  // namespace zelm::admin
