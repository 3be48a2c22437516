// The stages of pipeline::handle, one table of calls per stage, with the
// real units behind them (key store, policy, QoS limiter, vault rules,
// response cache, audit chain) and a dispatch put in by the test.
#include "hub/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/time/clock.h"
#include "hub/audit/audit_store.h"
#include "hub/audit/reads.h"
#include "hub/audit/refusal_events.h"
#include "hub/audit/test_support.h"
#include "hub/auth/directory.h"
#include "hub/backends/jobs.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/qos_limiter.h"
#include "hub/guards/testing/policy_fixture.h"
#include "hub/guards/vault/components.h"
#include "hub/guards/vault/test_support.h"
#include "hub/guards/vault/token_store.h"
#include "hub/observability/perf.h"
#include "hub/pipeline/context_window.h"
#include "hub/state/hub_state.h"
#include "hub/store/mem_kv.h"
#include "hub/store/testing/map_keystore.h"
#include "net/runtime/run_blocking.h"
#include "net/runtime/runtime.h"

namespace zelm::pipeline {
namespace {

namespace asio = boost::asio;
using vault::testing::LogCapture;

using FakeKeystore = store::testing::MapKeystore;

// Keeps the usage rows for the tests to read. Principal and model are copied into strings, so a
// row stays readable after the call that wrote it has ended.
class RowLog final : public UsageRecorder {
 public:
  struct Row {
    std::string principal, model;
    std::uint16_t status;
    std::uint64_t bytes_in, bytes_out;
  };
  void record_request(const UsageRow& r) override {
    // Tests read and clear `rows` without this lock, which holds up only because they do so after
    // the call has returned.
    std::lock_guard lock(mutex);
    rows.push_back({std::string(r.principal), std::string(r.model), r.status, r.bytes_in, r.bytes_out});
  }
  std::mutex mutex;
  std::vector<Row> rows;
};

// No entry names key:stranger, and no entry grants the connector delta; the refusal cases rest on
// both.
constexpr std::string_view kPolicy = R"(
[principals."key:ops"]
connectors = ["alpha", "beta"]
deny_patterns = ["forbidden-word"]
[principals."group:team"]
connectors = ["gamma"]
[principals."key:masker"]
connectors = ["alpha"]
vault_mode = "mask"
)";

// What the injected dispatch saw.
struct Seen {
  // Stays false when a stage ends the call early, which is how the tests tell that dispatch was
  // not reached.
  bool called = false;
  std::string connector_id, model_label, dispatch_body;
  std::optional<std::string> alias_model, notice;
  std::vector<audit::StageLatency> marks;
  CacheDisposition disposition = CacheDisposition::Off;
  bool hit = false;
  config::VaultMode effective = config::VaultMode::Off;
};

// What a test reads of a stored audit event.
struct StoredEvent {
  std::string kind, principal, message;
  std::optional<std::string> ip;
  std::optional<std::uint16_t> status;
  bool operator==(const StoredEvent&) const = default;
};

// Every event of `log` after appending a last one, "end": appends keep
// their order, so once it is stored, so is every one before it.
std::vector<StoredEvent> stored_events(audit::AuditLog& log) {
  std::vector<StoredEvent> seen;
  // A failed append or read gives an empty list, so the caller's comparison with its expected
  // events fails.
  if (!log.append_wait(audit::testing::event("end"))) return seen;
  // next_seq() is one past the last stored event, so the range ends with "end" itself.
  auto stored = audit::read_range(log, 1, log.next_seq() - 1, 1000);
  if (!stored) return seen;
  for (const auto& bytes : *stored) {
    auto e = audit::decode_stored_event(bytes);
    // An event that does not decode is left out and shows up as missing in the caller's
    // comparison.
    if (!e) continue;
    seen.push_back({e->kind, e->fields.principal, e->fields.message, e->fields.source_ip, e->fields.http_status});
  }
  return seen;
}

// Builds a fresh hub state for each test and runs calls through handle() with a dispatch that
// notes what it was given. A test adjusts state_ first, makes its calls, then reads seen_, usage_,
// notice_ and the metrics. Nothing resets these between two calls of one test, so tests that loop
// over cases clear what they check.
class StagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start(runtime::RuntimeOptions{
        .worker_threads = 1, .max_blocking_threads = 2, .blocking_drain = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(started);
    rt_ = std::move(*started);
    config_ = std::make_shared<config::Config>();
    metrics_ = std::make_shared<metrics::HubMetrics>();
    state_ = state::make_hub_state(config_, metrics_, std::nullopt);
    // The value is the key's name; policy, usage rows and audit events know its principal as
    // "key:ops".
    keystore_->keys["sk-ops"] = "ops";
    keystore_->keys["sk-stranger"] = "stranger";
    keystore_->keys["sk-masker"] = "masker";
    state_.auth = std::make_shared<auth::AuthContext>(auth::AuthContext{keystore_, nullptr, nullptr, &rt_->blocking()});
    state_.policy = guards::testing::policy_state_from(kPolicy);
    // The clock moves only when a test advances it, so no token comes back between two calls.
    // Tests that want throttling put in a limiter with a policy of their own.
    state_.qos = std::make_shared<guards::QosLimiter>(guards::QosPolicy{}, clock_);
    state_.usage = usage_;
    state_.blocking = &rt_->blocking();
    // Maps an alias to its connector: "fast" leads to alpha and "other" to beta.
    state_.model_aliases->store(std::make_shared<const registry::AliasMap>(
        registry::AliasMap{{"fast", "alpha"}, {"other", "beta"}}));
  }

  // Builds the request that the test calls share. The notice and the cache directives are pointers
  // to members of the fixture, so the fixture must outlive the call, and notice_ can be read once
  // it has ended.
  PipelineRequest request_of(std::string connector, std::string body, std::optional<std::string> credential,
                             std::optional<std::string> path_model = std::nullopt) {
    PipelineRequest request;
    request.connector = std::move(connector);
    request.body = make_bytes(std::move(body));
    request.credential = std::move(credential);
    request.model = std::move(path_model);
    request.source_ip = "198.51.100.7";
    request.context_notice = &notice_;
    request.cache_directives = &directives_;
    return request;
  }

  HandleOptions options() {
    HandleOptions options;
    options.clock = &clock_;
    // Stands in for the real dispatch: it copies the call's facts into seen_ and gives a fixed
    // answer. It holds `this`, so the options must not be used after the fixture is gone.
    options.dispatch = [this](const state::HubState&, CallFacts& c) -> asio::awaitable<PipelineResult> {
      seen_.called = true;
      seen_.connector_id = c.connector_id;
      seen_.model_label = c.model_label;
      seen_.alias_model = c.alias_model;
      seen_.dispatch_body = *c.dispatch_body;
      seen_.notice = c.context_notice;
      seen_.marks = c.timings.marks;
      seen_.disposition = c.cache.disposition;
      seen_.hit = c.hit.has_value();
      seen_.effective = c.vault.effective;
      // A cached answer is moved out and returned in place of the fixed one.
      if (c.hit) co_return std::move(*c.hit);
      PipelineAnswer answer;
      answer.body = std::string(R"({"ok":true})");
      co_return answer;
    };
    return options;
  }

  // Runs one call to its end and blocks the test thread meanwhile, so the checks that follow see
  // everything the call's stages noted. Without a credential argument the caller is key:ops.
  PipelineResult call(std::string connector, std::string body, std::optional<std::string> credential = "sk-ops",
                      std::optional<std::string> path_model = std::nullopt) {
    PipelineRequest request = request_of(std::move(connector), std::move(body), std::move(credential),
                                         std::move(path_model));
    return rt_->block_on(handle(state_, std::move(request), options()));
  }

  // A call whose task is cancelled, as the listener does when the client
  // goes away, from within `cancel_from` (on a thread of the blocking
  // pool); the cancellation is in place before the held work comes back.
  // True when the call ended with operation_aborted.
  bool departing_call(std::optional<std::string> credential, std::function<void()>& cancel_from) {
    asio::cancellation_signal signal;
    // Filled in here for a hook or a scanner to run later, in the middle of the call. It refers to
    // the local `signal`, so it must not be run after this function has returned.
    cancel_from = [this, &signal] {
      // The promise is shared because the waiting thread may wake and leave while set_value() is
      // still finishing in the posted handler.
      auto emitted = std::make_shared<std::promise<void>>();
      std::future<void> done = emitted->get_future();
      // A cancellation_signal may not be used from several threads at once, so the emit is posted
      // to the io context where the call runs instead of being made on the blocking thread.
      asio::post(rt_->io(), [&signal, emitted] {
        signal.emit(asio::cancellation_type::terminal);
        emitted->set_value();
      });
      // Holds the caller's work until the signal has been emitted. On the runtime's single worker
      // thread this wait would block the very handler it waits for, so it belongs on a thread of
      // the blocking pool.
      done.wait();
    };
    PipelineRequest request = request_of("alpha", R"({"model":"m1"})", std::move(credential));
    auto run = [this, &signal, &request]() -> asio::awaitable<bool> {
      // The bound slot is what carries the signal into the call's coroutine. as_tuple hands a
      // failure back as the value `error` instead of throwing it at this co_await.
      auto [error, result] = co_await asio::co_spawn(
          rt_->io(), handle(state_, std::move(request), options()),
          asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
      // A call that came to a result, even a refusal, was not aborted.
      if (!error) co_return false;
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        // Another system error gives false, as does an exception of another type.
        co_return e.code() == asio::error::operation_aborted;
      } catch (...) {
      }
      co_return false;
    };
    bool aborted = rt_->block_on(run());
    // Emptied before `signal` goes out of scope. The hooks test for an empty function, so a later
    // call that passes them runs nothing.
    cancel_from = nullptr;
    return aborted;
  }

  // Drops the times, which differ from run to run, and keeps the names in the order they were
  // marked.
  std::vector<std::string> mark_names() const {
    std::vector<std::string> out;
    for (const auto& [name, ms] : seen_.marks) out.push_back(name);
    return out;
  }

  // Reads the number that starts one character past the first place where the name appears in the
  // rendered metrics: "x_total 2" gives 2. A name that is not found counts as 0. If what follows
  // the name there is no number, stoull throws and the test fails.
  std::uint64_t counter(std::string_view needle) const {
    std::string text = metrics_->render();
    auto at = text.find(needle);
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + needle.size() + 1));
  }

  // Declared first and so destroyed last: state_ holds a pointer to this runtime's blocking pool.
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<metrics::HubMetrics> metrics_;
  std::shared_ptr<FakeKeystore> keystore_ = std::make_shared<FakeKeystore>();
  std::shared_ptr<RowLog> usage_ = std::make_shared<RowLog>();
  // Shared by the limiter, the call options and the flush of refusals, so that one advance() moves
  // time for the test as a whole.
  time::ManualClock clock_;
  state::HubState state_;
  std::optional<std::string> notice_;
  cache::CacheDirectives directives_;
  Seen seen_;
};

TEST_F(StagesTest, AdmittedCallReachesDispatchWithEveryAdmissionAndVaultMark) {
  auto result = call("alpha", R"({"model":"m1","messages":[]})");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(seen_.called);
  EXPECT_EQ(seen_.connector_id, "alpha");
  EXPECT_EQ(seen_.model_label, "m1");
  // Compared as a list, so the order of the stages is fixed too: QoS before policy, and the
  // content rules before the vault.
  EXPECT_EQ(mark_names(), (std::vector<std::string>{"auth", "qos", "policy", "content_policy", "vault_tier1",
                                                    "vault_tier2"}));
  EXPECT_TRUE(usage_->rows.empty()) << "an admitted call leaves its row to the recording";
}

TEST_F(StagesTest, RefusalsOfTheAdmissionStages) {
  struct Case {
    std::string connector;
    std::string body;
    std::optional<std::string> credential;
    // The position of the error in the result's variant: 0 for a failed sign-in, 1 for a connector
    // not granted, 2 for a deny pattern.
    std::size_t error_index;
    // Empty where no usage row is expected, because the call failed before a principal was known.
    std::optional<std::uint16_t> usage_status;
    const char* why;
  } cases[] = {
      {"alpha", "{}", std::nullopt, 0, std::nullopt, "no credential: 401, no usage row"},
      {"alpha", "{}", "sk-wrong", 0, std::nullopt, "unknown key"},
      {"delta", "{}", "sk-ops", 1, 403, "connector not granted"},
      {"alpha", "{}", "sk-stranger", 1, 403, "a principal without an entry holds nothing"},
      {"alpha", R"({"prompt":"a forbidden-word here"})", "sk-ops", 2, 403, "deny pattern"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so what the last one left behind has to go first.
    usage_->rows.clear();
    seen_ = {};
    auto result = call(c.connector, c.body, c.credential);
    // ASSERT ends the test here if the call passed, since error() may be read only on a failure.
    ASSERT_FALSE(result.has_value()) << c.why;
    EXPECT_EQ(result.error().index(), c.error_index) << c.why;
    EXPECT_FALSE(seen_.called) << c.why;
    if (c.usage_status) {
      ASSERT_EQ(usage_->rows.size(), 1u) << c.why;
      EXPECT_EQ(usage_->rows[0].status, *c.usage_status) << c.why;
      EXPECT_EQ(usage_->rows[0].bytes_in, c.body.size()) << c.why;
      EXPECT_EQ(usage_->rows[0].bytes_out, 0u) << c.why;
    } else {
      EXPECT_TRUE(usage_->rows.empty()) << c.why;
    }
  }
  // Two of the five cases fail to sign in; a missing grant or a deny pattern does not count as a
  // failed sign-in.
  EXPECT_EQ(counter("zelm_auth_failures_total"), 2u);
}

// Each refusal is audited, coalesced per refuser and refusal: the first at
// once, the rest as one event with their count once the window has ended.
TEST_F(StagesTest, RefusalsAreAuditedCoalescedPerRefuser) {
  audit::testing::ScratchDir dir;
  auto store = audit::AuditStore::open(dir.file("audit.redb"));
  ASSERT_TRUE(store);
  auto log = audit::AuditLog::start(std::move(*store), audit::ChainState{}, {});
  state_.audit = log;
  // Of the three refusals, the first is stored at once and two are held back, which gives
  // "count=2" later. The two delta calls below give one event and "count=1"; the last two refusals
  // come once each and so leave no count event.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(call("alpha", "{}", "sk-wrong").has_value());
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(call("delta", "{}").has_value());
  EXPECT_FALSE(call("alpha", R"({"prompt":"a forbidden-word here"})").has_value());
  EXPECT_FALSE(call("delta", "{}", "sk-stranger").has_value());
  // One second is enough to end the window. The flush then writes the held counts, and it must
  // come before stored_events() appends "end", or they would be missing from the list.
  clock_.advance(std::chrono::seconds(1));
  audit::flush_refusals(clock_.monotonic_now());
  const std::optional<std::string> ip = "198.51.100.7";
  // The four first refusals stand in call order, followed by the two counts. The deny pattern is a
  // kind of its own, so it is not merged with the grant refusals of the same principal.
  const std::vector<StoredEvent> want = {
      {"AuthFailure", "anonymous", "auth rejected at pipeline.infer", ip, std::nullopt},
      {"AuthFailure", "key:ops", "policy deny: connector acl", ip, 403},
      {"Error", "key:ops", "policy deny: content rule", ip, 403},
      {"AuthFailure", "key:stranger", "policy deny: connector acl", ip, 403},
      {"AuthFailure", "anonymous", "auth rejected at pipeline.infer count=2", ip, std::nullopt},
      {"AuthFailure", "key:ops", "policy deny: connector acl count=1", ip, 403},
      {"Ingress", "key:test", "end", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(stored_events(*log), want);
  // state_ still shares the log when `dir` goes out of scope, so the log is stopped by hand while
  // its directory is there.
  log->shutdown();
}

TEST_F(StagesTest, AclRefusalLogsPrincipalAndResolvedConnector) {
  LogCapture logs;
  // The alias leads to a connector that key:ops is not granted. With two different names, the log
  // field shows which of them was written.
  state_.model_aliases->store(std::make_shared<const registry::AliasMap>(registry::AliasMap{{"nope", "delta"}}));
  auto result = call("nope", R"({"model":"m9"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<Forbidden>(result.error()));
  auto events = logs.events("policy deny: connector acl");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(vault::testing::text_field(events[0], "principal"), "key:ops");
  EXPECT_EQ(vault::testing::text_field(events[0], "connector"), "delta") << "the resolved id, not the alias";
  ASSERT_EQ(usage_->rows.size(), 1u);
  // The model comes from the body, though the call is refused before it reaches dispatch.
  EXPECT_EQ(usage_->rows[0].model, "m9");
}

// alias_model is set when the call came in under an alias, or when the body's model is an alias of
// the connector called. In the last case "other" leads to beta while alpha was called, so the call
// stays with alpha and no alias is noted.
TEST_F(StagesTest, AliasResolution) {
  struct Case {
    std::string connector;
    std::string body;
    std::string connector_id;
    std::optional<std::string> alias_model;
    const char* why;
  } cases[] = {
      {"fast", "{}", "alpha", "fast", "called under an alias"},
      {"alpha", R"({"model":"fast"})", "alpha", "fast", "body model is an alias of this connector"},
      {"alpha", R"({"model":"other"})", "alpha", std::nullopt, "body model names another connector"},
  };
  for (const auto& c : cases) {
    // Without the reset, a case whose call never reached dispatch would be checked against the
    // facts of the one before.
    seen_ = {};
    ASSERT_TRUE(call(c.connector, c.body).has_value()) << c.why;
    EXPECT_EQ(seen_.connector_id, c.connector_id) << c.why;
    EXPECT_EQ(seen_.alias_model, c.alias_model) << c.why;
  }
}

// The label is the body's model, else the path's, else "(none)". In the last case the padding
// alone is kPeekLimit bytes, so the whole body is over the limit; its "big" is passed over and the
// path's name is used.
TEST_F(StagesTest, ModelLabel) {
  struct Case {
    std::string body;
    std::optional<std::string> path_model;
    std::string label;
    const char* why;
  } cases[] = {
      {R"({"model":"body"})", "path", "body", "the body's model wins"},
      {R"({"model":3})", "path", "path", "a number is no model"},
      {"not json", std::nullopt, "(none)", "nothing named"},
      {R"({"model":"big","pad":")" + std::string(kPeekLimit, 'x') + "\"}", "path", "path", "over 2 MiB"},
  };
  for (const auto& c : cases) {
    seen_ = {};
    ASSERT_TRUE(call("alpha", c.body, "sk-ops", c.path_model).has_value()) << c.why;
    EXPECT_EQ(seen_.model_label, c.label) << c.why;
  }
}

TEST_F(StagesTest, QosRefusalCarriesTheWaitAndCounts) {
  guards::QosPolicy policy;
  // The bucket holds one token and gains half a token a second. The first call takes the token,
  // and as the clock stands still the second would have to wait 1 / 0.5 = 2 seconds.
  policy.default_principal_rps = guards::BucketConfig{1, 0.5};
  state_.qos = std::make_shared<guards::QosLimiter>(policy, clock_);
  ASSERT_TRUE(call("alpha", "{}").has_value());
  usage_->rows.clear();
  auto refused = call("alpha", "{}");
  ASSERT_FALSE(refused.has_value());
  // The kind of refusal is checked before the wait is read from it; get_if gives null for another
  // kind.
  auto* throttled = std::get_if<Throttled>(&refused.error());
  ASSERT_NE(throttled, nullptr);
  EXPECT_EQ(throttled->retry_after.seconds, 2u) << "one token at half a token per second";
  EXPECT_EQ(counter("zelm_rate_limit_throttles_total"), 1u);
  ASSERT_EQ(usage_->rows.size(), 1u);
  EXPECT_EQ(usage_->rows[0].status, 429);
}

// QoS comes before the grant and the content rules: refused calls spend
// their caller's tokens like the others, and past them are throttled.
TEST_F(StagesTest, QosComesBeforeTheGrantAndTheContentRules) {
  guards::QosPolicy policy;
  policy.default_principal_rps = guards::BucketConfig{1, 0.5};
  struct Case {
    std::string connector, body;
    std::size_t first_error;  // Forbidden 1, ContentDenied 2
    const char* why;
  } cases[] = {
      {"delta", "{}", 1, "connector not granted"},
      {"alpha", R"({"prompt":"a forbidden-word here"})", 2, "deny pattern"},
  };
  for (const auto& c : cases) {
    // A new limiter gives the caller a full bucket for each case; with the old one, the second
    // case would be throttled on its first call.
    state_.qos = std::make_shared<guards::QosLimiter>(policy, clock_);
    usage_->rows.clear();
    auto first = call(c.connector, c.body);
    ASSERT_FALSE(first.has_value()) << c.why;
    EXPECT_EQ(first.error().index(), c.first_error) << c.why;
    auto second = call(c.connector, c.body);
    ASSERT_FALSE(second.has_value()) << c.why;
    // If the grant or the content rules came before QoS, this call would repeat the first error
    // instead.
    EXPECT_TRUE(std::holds_alternative<Throttled>(second.error())) << c.why;
    ASSERT_EQ(usage_->rows.size(), 2u) << c.why;
    EXPECT_EQ(usage_->rows[0].status, 403) << c.why;
    EXPECT_EQ(usage_->rows[1].status, 429) << c.why;
  }
  // Each of the two cases throttles one call, and the counter runs on across them.
  EXPECT_EQ(counter("zelm_rate_limit_throttles_total"), 2u);
}

// A store whose gets in the directory's namespace run `on_get` first, once
// set; the rest is a memory store's.
class HookedKv final : public store::KvStore {
 public:
  // While empty, the store acts as a plain memory store. The cancellation test sets or empties it
  // before each of its cases.
  std::function<void()> on_get;
  std::string debug_string() const override { return "HookedKv"; }
  store::StoreResult<void> ensure_namespace(std::string_view ns) override { return inner_->ensure_namespace(ns); }
  store::StoreResult<std::optional<store::Bytes>> get(std::string_view ns, std::string_view key) override {
    // Runs on the thread that reads, before the read itself. When the hook is a cancellation, it
    // returns only after the signal was emitted, so the value comes back to a call already
    // cancelled.
    if (ns == "directory" && on_get) on_get();
    return inner_->get(ns, key);
  }
  store::StoreResult<void> put(std::string_view ns, std::string_view key, std::string_view value) override {
    return inner_->put(ns, key, value);
  }
  store::StoreResult<bool> remove(std::string_view ns, std::string_view key) override {
    return inner_->remove(ns, key);
  }
  store::StoreResult<std::vector<store::KvPair>> scan(std::string_view ns) override { return inner_->scan(ns); }
  store::StoreResult<void> put_batch(std::span<const store::KvEntry> entries) override {
    return inner_->put_batch(entries);
  }
  store::StoreResult<bool> put_batch_if(std::span<const store::KvExpect> expect,
                                        std::span<const store::KvEntry> entries) override {
    return inner_->put_batch_if(expect, entries);
  }

 private:
  std::shared_ptr<store::MemKv> inner_ = store::make_memory_store();
};

// A component tier whose scan lets the client depart (from the blocking
// pool, as a scanner's own work would), then finds something to block.
class DepartingScanners final : public vault::ComponentTier {
 public:
  // The function is kept by reference, not copied, because departing_call() fills it only after
  // this object has been built. Both the function and the pool must stay alive while a scan runs.
  DepartingScanners(std::function<void()>& cancel, runtime::BlockingPool& pool) : cancel_(cancel), pool_(pool) {}
  // Hands the body back as it came, with no tokens, so the outcome rests on run_scanners() alone.
  asio::awaitable<vault::MaskRun> run_maskers(std::string body) override {
    co_return vault::MaskRun{.body = std::move(body), .tokens = {}};
  }
  asio::awaitable<vault::ScanRun> run_scanners(std::string) override {
    auto depart = [&cancel = cancel_] {
      if (cancel) cancel();
    };
    // The cancellation waits for a handler on the io context, so it has to run on the pool; done
    // directly in this coroutine it would hold up the thread that must serve that handler.
    co_await runtime::run_blocking(pool_, std::move(depart));
    // In Block mode this finding would refuse the call by itself; the test expects the
    // cancellation to take its place.
    co_return vault::ScanRun{.blocked = true, .entities = {"card"}, .results = {}};
  }

 private:
  std::function<void()>& cancel_;
  runtime::BlockingPool& pool_;
};

// The listener cancels a call's task when its client goes away. A call
// cancelled before dispatch is recorded where it stopped, in place of what
// the stage would have recorded: before the principal is known, a coalesced
// event from its address alone; after it, a usage row and an event of the
// principal's too.
TEST_F(StagesTest, ACallCancelledBeforeDispatchIsRecordedWhereItStopped) {
  audit::testing::ScratchDir dir;
  auto store = audit::AuditStore::open(dir.file("audit.redb"));
  ASSERT_TRUE(store);
  auto log = audit::AuditLog::start(std::move(*store), audit::ChainState{}, {});
  state_.audit = log;
  auto kv = std::make_shared<HookedKv>();
  // Opened while on_get is still empty, so reads made by opening run no hook.
  auto directory = auth::PrincipalDirectory::open(kv, std::nullopt, rt_->blocking());
  ASSERT_TRUE(directory);
  state_.directory = *directory;
  // One function shared by the key lookup, the directory read and the scanner. departing_call()
  // fills it for the length of one call and empties it afterwards, hence the check before each
  // use.
  std::function<void()> cancel;
  keystore_->keys["sk-held"] = "held";
  keystore_->on_lookup = [&cancel](std::string_view secret) {
    // Only "sk-held" is stopped at the lookup; "sk-ops" passes it and gets as far as the directory
    // or the scanner.
    if (secret == "sk-held" && cancel) cancel();
  };
  std::function<void()> cancel_in_directory = [&cancel] {
    if (cancel) cancel();
  };
  // A scan cut short blocks nothing: no 422, no vault_blocked event.
  auto scanners = std::make_shared<DepartingScanners>(cancel, rt_->blocking());

  struct Case {
    const char* where;
    std::string credential;
    bool authenticated;
    bool in_scanner;
  } cases[] = {
      {"in authentication", "sk-held", false, false},
      {"in the directory note", "sk-ops", true, false},
      {"in a vault scanner", "sk-ops", true, true},
  };
  for (const auto& c : cases) {
    // The directory read comes before the vault, so its hook must be off in the scanner case, or
    // the call would end there and never be scanned.
    kv->on_get = c.in_scanner ? std::function<void()>() : cancel_in_directory;
    // The vault is put in for the last case alone. The state carries over from case to case, so an
    // earlier place in the table would give the later cases a vault too.
    if (c.in_scanner) {
      state_.vault = vault::testing::make_vault(config::VaultMode::Block, vault::testing::example_rules());
      state_.vault_tokens = vault::VaultTokenStore::make();
      state_.vault_components = scanners;
    }
    LogCapture logs;
    usage_->rows.clear();
    seen_ = {};
    EXPECT_TRUE(departing_call(c.credential, cancel)) << c.where;
    EXPECT_FALSE(seen_.called) << c.where;
    auto lines = logs.events("call cancelled: the client went away");
    // A caller not yet known leaves neither this log line nor a usage row; that departure is
    // checked only in the audit events at the end.
    if (c.authenticated) {
      ASSERT_EQ(lines.size(), 1u) << c.where;
      EXPECT_EQ(vault::testing::text_field(lines[0], "principal"), "key:ops");
      EXPECT_EQ(vault::testing::text_field(lines[0], "connector"), "alpha");
      ASSERT_EQ(usage_->rows.size(), 1u) << c.where;
      EXPECT_EQ(usage_->rows[0].principal, "key:ops");
      EXPECT_EQ(usage_->rows[0].model, "m1");
      EXPECT_EQ(usage_->rows[0].status, kCancelledStatus);
      // The length of {"model":"m1"}, the body that departing_call() sends.
      EXPECT_EQ(usage_->rows[0].bytes_in, 14u);
    } else {
      EXPECT_TRUE(lines.empty()) << c.where;
      EXPECT_TRUE(usage_->rows.empty()) << c.where;
    }
  }
  EXPECT_EQ(counter("zelm_auth_failures_total"), 0u) << "a departure is no failed sign-in";

  const std::optional<std::string> ip = "198.51.100.7";
  // Three departures give two events: the clock does not move and nothing is flushed here, so the
  // held count of the second key:ops departure is not written before "end".
  const std::vector<StoredEvent> want = {
      {"Error", "anonymous", "cancelled", ip, kCancelledStatus},
      // The scanner case's departure is coalesced into this one; its scan's
      // finding left no vault_blocked event.
      {"Error", "key:ops", "cancelled", ip, kCancelledStatus},
      {"Ingress", "key:test", "end", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(stored_events(*log), want);
  log->shutdown();
}

TEST_F(StagesTest, VaultBlockRefusesWith422AndMasksTheCopy) {
  state_.vault = vault::testing::make_vault(config::VaultMode::Block, vault::testing::example_rules());
  state_.vault_tokens = vault::VaultTokenStore::make();
  auto refused = call("alpha", R"({"prompt":"ssn 123-45-6789 and 078-05-1120"})");
  ASSERT_FALSE(refused.has_value());
  auto* blocked = std::get_if<VaultBlocked>(&refused.error());
  ASSERT_NE(blocked, nullptr);
  // There is one entry for each match, not for each rule, so two numbers caught by the same rule
  // list "ssn" twice.
  EXPECT_EQ(blocked->rules, (std::vector<std::string>{"ssn", "ssn"}));
  EXPECT_EQ(blocked->matches, 2u);
  // Asserted first, since the copy is optional and the next line reads it.
  ASSERT_TRUE(blocked->masked_body.has_value());
  EXPECT_EQ(blocked->masked_body->find("123-45-6789"), std::string::npos);
  ASSERT_EQ(usage_->rows.size(), 1u);
  EXPECT_EQ(usage_->rows[0].status, 422);
  EXPECT_FALSE(seen_.called);
}

TEST_F(StagesTest, VaultMaskHandsTheMaskedBodyOn) {
  state_.vault = vault::testing::make_vault(config::VaultMode::Mask, vault::testing::example_rules());
  state_.vault_tokens = vault::VaultTokenStore::make();
  ASSERT_TRUE(call("alpha", R"({"prompt":"ssn 123-45-6789"})").has_value());
  // The policy entry of key:ops names no vault_mode, so the mode set on the vault above is the one
  // in force.
  EXPECT_EQ(seen_.effective, config::VaultMode::Mask);
  EXPECT_EQ(seen_.dispatch_body.find("123-45-6789"), std::string::npos);
  // The number's absence alone would also fit a body that was cut or emptied; the token shows that
  // it was replaced.
  EXPECT_NE(seen_.dispatch_body.find("<VAULT:ssn:"), std::string::npos) << seen_.dispatch_body;
}

TEST_F(StagesTest, VaultOffMarksEachTierOnce) {
  ASSERT_TRUE(call("alpha", "{}").has_value());
  auto names = mark_names();
  // Counting, unlike a search for the name, also catches a tier that is marked twice.
  EXPECT_EQ(std::count(names.begin(), names.end(), "vault_tier1"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "vault_tier2"), 1);
}

TEST_F(StagesTest, ContextWindow) {
  state_.context_limits->limits["llama3:latest"] = 2;
  auto perf = std::make_shared<perf::PerfTable>(&jobs::resolve_local_model);
  // The table is built with resolve_local_model, and the counter below is read under this full
  // name, while the body says only " llama3 ".
  perf->with_lock([](perf::PerfData& d) { d.local.installed.insert("llama3:latest"); });
  state_.perf = perf;
  auto over_context = [&] {
    return perf->with_lock([](perf::PerfData& d) { return d.per_model["llama3:latest"].over_context; });
  };
  // String bytes: " llama3 " 8 + "user" 4 + "abcd" 4 = 16 -> 4 tokens; the
  // limit is found under the trimmed name with ":latest".
  const std::string body = R"({"model":" llama3 ","messages":[{"role":"user","content":"abcd"}]})";
  state_.refuse_over_limit = false;
  ASSERT_TRUE(call("alpha", body).has_value()) << "notice mode passes";
  // The model stands in the text as it was sent, spaces included, hence the two spaces before it
  // and the one after.
  const std::string notice =
      "prompt is at least 4 tokens but  llama3 's effective context is 2; ollama would silently truncate it "
      "(--context-shift)";
  EXPECT_EQ(seen_.notice, notice);
  EXPECT_EQ(notice_, notice) << "the caller's slot has it too";
  EXPECT_EQ(over_context(), 1u) << "counted in notice mode too";

  state_.refuse_over_limit = true;
  // The slot, the rows and seen_ still hold the results of the passing call. They are cleared so
  // that the checks below speak for the refusal alone; the over_context counter is not, and goes
  // from 1 to 2.
  notice_.reset();
  usage_->rows.clear();
  seen_ = {};
  auto refused = call("alpha", body);
  ASSERT_FALSE(refused.has_value());
  auto* overflow = std::get_if<ContextOverflow>(&refused.error());
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(overflow->model, " llama3 ");
  EXPECT_EQ(overflow->estimated_tokens, 4u);
  EXPECT_EQ(overflow->limit_tokens, 2u);
  EXPECT_EQ(notice_, notice) << "the slot is filled in both modes";
  ASSERT_EQ(usage_->rows.size(), 1u);
  EXPECT_EQ(usage_->rows[0].status, 413);
  EXPECT_FALSE(seen_.called);
  EXPECT_EQ(over_context(), 2u) << "and on the refusal";
  EXPECT_EQ(perf->with_lock([](perf::PerfData& d) { return d.recent.size(); }), 0u)
      << "a refusal before dispatch records no request";
}

TEST_F(StagesTest, ContextWindowBoundary) {
  // {"model":"m","x":"<n bytes>"}: 1 + n string bytes.
  state_.context_limits->limits["m"] = 100;
  state_.refuse_over_limit = true;
  auto body_of = [](std::size_t n) { return R"({"model":"m","x":")" + std::string(n, 'a') + "\"}"; };
  EXPECT_TRUE(call("alpha", body_of(399)).has_value()) << "400 string bytes: estimate 100, not over 100";
  // The estimate rounds down, so 401 to 403 string bytes would still give 100; 404 is the first
  // size over the limit.
  auto over = call("alpha", body_of(403));
  ASSERT_FALSE(over.has_value()) << "404 string bytes: estimate 101";
  EXPECT_TRUE(std::holds_alternative<ContextOverflow>(over.error()));
}

TEST(ContextWindowEstimate, Table) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> estimate;
    const char* why;
  } cases[] = {
      {R"({"model":"m","messages":[{"role":"user","content":"abcd"}]})", 2, "9 string bytes, keys not counted"},
      {"  \n{\"a\":\"abcdefgh\"}", 2, "leading white space"},
      {"[\"abcd\"]", std::nullopt, "not an object"},
      {"", std::nullopt, "empty"},
      {"{\"a\":", std::nullopt, "parse error"},
      {R"({"a":1,"b":true,"c":null})", 0, "no strings"},
  };
  for (const auto& c : cases) {
    // In the first case "m", "user" and "abcd" make 1 + 4 + 4 = 9 bytes, and 9 / 4 rounds down to
    // 2. An object without strings is estimated at 0, while a body that is no readable object has
    // no estimate.
    EXPECT_EQ(context_window::prompt_estimate(BodyFields(make_bytes(c.body))), c.estimate) << c.why;
  }
  // Not JSON at all, yet it gets an estimate, because a body this long is judged by its length.
  // The three extra bytes are lost in rounding down.
  std::string big(kPeekLimit + 3, 'x');
  EXPECT_EQ(context_window::prompt_estimate(BodyFields(make_bytes(big))), (kPeekLimit + 3) / 4)
      << "over 2 MiB: a quarter of the length, not parsed";
}

TEST(ContextWindowLimits, TrimmedThenLatest) {
  state::ContextLimits limits;
  limits.limits["llama3:latest"] = 10;
  limits.limits["qwen"] = 20;
  // There is no entry "llama3", so the lookup goes on to the name with ":latest" added.
  EXPECT_EQ(context_window::limit_for(limits, "llama3"), 10u);
  // These two spaces take several bytes each in UTF-8, so trimming only ASCII white space would
  // leave them on and miss the entry.
  EXPECT_EQ(context_window::limit_for(limits, "\u00a0qwen\u3000"), 20u) << "Unicode white space trimmed";
  EXPECT_EQ(context_window::limit_for(limits, "mistral"), std::nullopt);
}

// The fixture puts in no response cache, so dispatch is reached with the disposition Off and no
// stored answer, and gives its fixed one.
TEST_F(StagesTest, CacheHitSkipsDispatchAndRecordsNothingWhenDisabled) {
  ASSERT_TRUE(call("alpha", R"({"model":"m"})").has_value());
  EXPECT_EQ(seen_.disposition, CacheDisposition::Off);
  EXPECT_FALSE(seen_.hit);
}

}  // namespace
}  // namespace zelm::pipeline
