/*
 * Runs WebAssembly components that scan text for entities or mask a request body. Loading turns
 * each configured entry into a component with its own circuit breaker; a scan then runs the
 * admitted components side by side on the blocking pool and merges their verdicts, while masking
 * runs them one after another, each on the body the last one left. Both go through one helper that
 * makes a fresh instance per call, under a deadline taken from the entry's timeout. Metrics and
 * credentials sit in a snapshot that is replaced whole under a mutex, so a run keeps the one it
 * started with. Breakers are the state that carries over from one run to the next.
 */
#include "hub/plugins/vault/wasm_vault.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <sys/stat.h>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "hub/guards/vault/vault.h"
#include "hub/plugins/component_run.h"
#include "hub/plugins/driver.h"
#include "net/runtime/run_blocking.h"
#include "wasm/component/wit.h"

namespace zelm::plugins::wasm_vault {

namespace asio = boost::asio;
namespace wc = wasm::component;
using zelm::vault::MaskRun;
using zelm::vault::ScannerResult;
using zelm::vault::ScanRun;

// Not changed once published: a setter copies it, changes the copy and swaps the pointer, so runs
// can read it without a lock. The flags record that a setter was called, because null metrics also
// count as set.
struct WasmVault::Wired {
  std::shared_ptr<metrics::HubMetrics> metrics;
  std::vector<std::shared_ptr<const EgressAuthTable>> credentials;  // per component; empty: none set
  bool metrics_set = false;
  bool credentials_set = false;
};

namespace {

constexpr std::string_view kVaultTarget = "zelm_hub::wasm_vault";
constexpr std::string_view kHubTarget = "zelm_hub";
constexpr std::string_view kScanner = "zelm:vault/scanner@0.1.0";
constexpr std::string_view kMasker = "zelm:vault/masker@0.1.0";
constexpr std::size_t kMaxRuleBytes = 64;

// The signatures that a component's exports are looked up with.
struct VaultTypes {
  wc::TypeRef scan;
  wc::TypeRef mask;
  wc::TypeRef unmask;
};

const VaultTypes& vault_types() {
  // Built on first use and then shared; initialisation of a function's static is thread-safe,
  // which matters because pool threads may arrive here together.
  static const VaultTypes types = [] {
    wc::WitScope wit;
    // The records are defined first because the signatures below refer to them by name. Their
    // field order is also the order in which scan_answer and mask_answer index the values.
    auto defined = wit.define(
        "record entity { rule-id: string, score: f32, start: u32, end: u32 }"
        "record scan-result { block: bool, entities: list<entity>, duration-ms: u32 }"
        "record token-mapping { token: string, original: string, rule-id: string, start: u32, end: u32 }"
        "record mask-result { masked-body: list<u8>, tokens: list<token-mapping>, duration-ms: u32 }");
    (void)defined;
    return VaultTypes{*wit.func("func(text: list<u8>) -> result<scan-result, string>"),
                      *wit.func("func(body: list<u8>) -> result<mask-result, string>"),
                      *wit.func("func(body: list<u8>, tokens: list<token-mapping>) -> result<list<u8>, string>")};
  }();
  return types;
}

// An entity type that may stand as a metric label and a refusal's rule.
std::string bounded_rule(const std::string& rule) {
  // The id comes from the guest. One of 65 bytes, or one that valid_rule_id refuses, is replaced
  // by the fixed kInvalidEntityType, not cut short.
  if (rule.size() > kMaxRuleBytes || !zelm::vault::valid_rule_id(rule)) return std::string(kInvalidEntityType);
  return rule;
}

// "<VAULT:" rule ":" 8 lowercase hex digits ">".
bool token_form(std::string_view t) {
  const std::string_view open = zelm::vault::kTokenOpen;
  // The length check comes first so that the subtractions below cannot wrap. The shortest form has
  // a one-byte rule: "<VAULT:a:0123abcd>" is 7 + 1 + 1 + 8 + 1 = 18 bytes.
  if (t.size() < open.size() + 1 + 1 + zelm::vault::kTokenHexDigits + 1 || !t.starts_with(open) || t.back() != '>') {
    return false;
  }
  std::string_view inner = t.substr(open.size(), t.size() - open.size() - 1);
  // The colon is found by counting back from the end. For "a:0123abcd", 10 bytes, it is at 10 - 8
  // - 1 = 1, and everything before it must be a valid rule id.
  const std::size_t colon = inner.size() - zelm::vault::kTokenHexDigits - 1;
  if (inner[colon] != ':' || !zelm::vault::valid_rule_id(inner.substr(0, colon))) return false;
  return std::all_of(inner.begin() + static_cast<std::ptrdiff_t>(colon) + 1, inner.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The wording matters to other code: run_maskers compares a failure with this exact text, and
// classify_failure recognises "timed out" in it. Change them together.
std::string timeout_text(const VaultComponent& c) {
  return fmt::format("scanner '{}' timed out after {}ms", c.cfg.name, c.cfg.timeout_ms);
}

bool deadline_trap(std::string_view text) { return text.find(wasm::kTrapDeadline) != std::string_view::npos; }

enum class Role { Scan, Mask };

// Instantiates `c` and calls scan or mask with `bytes` under `deadline`;
// answers the export's result value.
Result<wc::Val> call_export(const VaultComponent& c, Role role, const std::string& bytes,
                            const VaultHostOptions& options, std::shared_ptr<const EgressAuthTable> credentials,
                            Clock::time_point deadline) {
  // Each call gets its own store and instance, so nothing a guest keeps in memory passes from one
  // call to the next.
  RunSetup setup;
  setup.memory_mib = options.memory_mib;
  for (const auto& [name, value] : c.cfg.env) setup.environment.emplace_back(name, value);
  setup.sender = component_sender(options.client, options.egress, c.cfg.name, std::move(credentials));
  setup.max_request_body = options.max_request_body;
  auto run = new_component_run(std::move(setup));
  // Set before instantiation, which can itself run into the deadline and is then reported with the
  // same timeout text as a slow call.
  apply_deadline(run->store, deadline);
  auto instance = wc::instantiate(run->store, *c.component, *run->linker);
  if (!instance) {
    if (deadline_trap(instance.error().one_line())) return fail(timeout_text(c));
    return std::unexpected(std::move(instance.error())
                               .context(role == Role::Scan ? "instantiate vault scanner" : "instantiate vault masker"));
  }
  // Looked up for the mask role too, so a masker without a matching scan export fails here.
  auto scan = (*instance)->typed_func(kScanner, "scan", *vault_types().scan);
  if (!scan) return std::unexpected(std::move(scan.error()));
  std::optional<wc::ComponentFunc> f = *scan;
  if (role == Role::Mask) {
    auto mask = (*instance)->typed_func(kMasker, "mask", *vault_types().mask);
    if (!mask) return std::unexpected(std::move(mask.error()));
    // Only mask is called, but unmask must also be exported with the right type; otherwise the
    // component is refused as a masker before any of its masking runs.
    auto unmask = (*instance)->typed_func(kMasker, "unmask", *vault_types().unmask);
    if (!unmask) return std::unexpected(std::move(unmask.error()));
    f = *mask;
  }
  // The run takes the instance over so that it stays alive while the call is driven.
  run->instance = std::move(*instance);
  std::vector<wc::Val> args;
  args.push_back(wc::Val::bytes(bytes));
  auto call = f->start(std::move(args));
  // Blocks this thread until the call ends or the deadline passes, which is why scans and masks
  // are sent to the blocking pool.
  const Driven driven = drive(call, *run->context, *run->waker, RunBounds{deadline, nullptr});
  if (driven.state != wc::ComponentCall::State::Done) {
    // A timeout is checked before the trap message is used, so callers see the common timeout text
    // instead of the trap's wording.
    if (driven.timed_out) return fail(timeout_text(c));
    return std::unexpected(Error(call.trap_message()).context(role == Role::Scan ? "call scan" : "call mask"));
  }
  return call.results().at(0);
}

// Case 0 is the result's ok side; the other case carries the guest's error string, or nothing,
// which then reads as empty. Fields are taken by position: block, entities, duration.
Result<ScanAnswer> scan_answer(const wc::Val& result) {
  if (result.case_index() != 0) {
    return fail("scanner returned error: " + (result.payload() ? result.payload()->str() : std::string()));
  }
  const wc::Val& v = *result.payload();
  ScanAnswer out;
  out.block = v.items()[0].as_u32() != 0;
  const auto& entities = v.items()[1].items();
  // Entities beyond kMaxEntities are dropped without an error; the block flag still stands,
  // whatever was cut.
  const std::size_t kept = std::min(entities.size(), kMaxEntities);
  out.entities.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const auto& e = entities[i].items();
    out.entities.push_back(Entity{bounded_rule(e[0].str()), e[1].as_f32(), e[2].as_u32(), e[3].as_u32()});
  }
  out.duration_ms = v.items()[2].as_u32();
  return out;
}

Result<MaskAnswer> mask_answer(const wc::Val& result) {
  if (result.case_index() != 0) {
    return fail("masker returned error: " + (result.payload() ? result.payload()->str() : std::string()));
  }
  const wc::Val& v = *result.payload();
  MaskAnswer out;
  out.body = v.items()[0].str();
  for (const auto& t : v.items()[1].items()) {
    // The limit counts the tokens kept, so mappings refused below do not use it up.
    if (out.tokens.size() >= kMaxEntities) break;
    const auto& f = t.items();
    // Only a token the hub can find again in the answer is kept.
    if (!token_form(f[0].str()) || out.body.find(f[0].str()) == std::string::npos) continue;
    // The order changes here: the guest's record is token, original, rule, while MaskerToken takes
    // rule, token, original. The start and end offsets are not kept.
    out.tokens.push_back(zelm::vault::MaskerToken{bounded_rule(f[2].str()), f[0].str(), f[1].str()});
  }
  out.duration_ms = v.items()[2].as_u32();
  return out;
}

Clock::time_point deadline_of(const VaultComponent& c, Clock::time_point from) {
  return from + std::chrono::milliseconds(c.cfg.timeout_ms);
}

metrics::CircuitState circuit(BreakerState s) {
  switch (s) {
    case BreakerState::Closed: return metrics::CircuitState::Closed;
    case BreakerState::Open: return metrics::CircuitState::Open;
    case BreakerState::HalfOpen: return metrics::CircuitState::HalfOpen;
  }
  // Reached only for a value outside the enum; the switch handles each named state.
  return metrics::CircuitState::Closed;
}

// The state gauge: 1 for `state`, 0 for the other two.
void show_state(metrics::HubMetrics& m, std::string_view name, BreakerState state) {
  // All three series are written each time, so the state just left drops to 0: for Open the gauges
  // become 0, 1, 0.
  for (BreakerState s : {BreakerState::Closed, BreakerState::Open, BreakerState::HalfOpen}) {
    m.vault_scanner_circuit_state.get({name, circuit(s)}).set(s == state ? 1 : 0);
  }
}

metrics::ScannerErrorKind error_kind(FailureKind k) {
  switch (k) {
    case FailureKind::Timeout: return metrics::ScannerErrorKind::Timeout;
    case FailureKind::HttpError: return metrics::ScannerErrorKind::HttpError;
    case FailureKind::ParseError: return metrics::ScannerErrorKind::ParseError;
    case FailureKind::Panic: return metrics::ScannerErrorKind::Panic;
  }
  return metrics::ScannerErrorKind::Panic;
}

// One scanner call's outcome, as its job left it. `ran` stays false when
// the job was dropped without running or threw.
struct Slot {
  bool ran = false;
  Result<ScanAnswer> answer = fail("");
  // The text reported for a job that was destroyed unrun; an exception replaces it with its own
  // message.
  std::string panic = "cancelled";
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

// Reports its slot once, when the job ends or is destroyed unrun.
class Report {
 public:
  Report(std::shared_ptr<Channel> channel, std::size_t index) : channel_(std::move(channel)), index_(index) {}
  // Moving empties the source's channel, so the moved-from object sends nothing and one job gives
  // one message however often it is moved on its way to the pool.
  Report(Report&& o) noexcept : channel_(std::move(o.channel_)), index_(o.index_) {}
  Report(const Report&) = delete;
  ~Report() {
    // try_send does not wait. The channel has room for one message per component and each job
    // sends one at most, so the buffer cannot be full here.
    if (channel_) (void)channel_->try_send(boost::system::error_code{}, index_);
  }

 private:
  std::shared_ptr<Channel> channel_;
  std::size_t index_;
};

}  // namespace

std::string_view breaker_text(BreakerState s) {
  switch (s) {
    case BreakerState::Closed: return "Closed";
    case BreakerState::Open: return "Open";
    case BreakerState::HalfOpen: return "HalfOpen";
  }
  return "Closed";
}

FailureKind classify_failure(std::string_view message) {
  std::string lower(message);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  // The order decides when several words match: "http request timed out" is a Timeout, and "http
  // parse error" is an HttpError. Whatever matches nothing counts as Panic.
  if (has("timed out") || has("timeout")) return FailureKind::Timeout;
  if (has("http")) return FailureKind::HttpError;
  if (has("parse") || has("invalid json")) return FailureKind::ParseError;
  return FailureKind::Panic;
}

// ---- breakers -----------------------------------------------------------------

BreakerState CircuitBreaker::allows() {
  std::lock_guard lock(mu_);
  // Asking is what moves an open breaker on: no timer runs, and the first call after the cooldown
  // turns it to HalfOpen. From then on each caller gets HalfOpen until success() or failure()
  // settles it.
  if (state_ == BreakerState::Open) {
    if (!opened_at_) {
      state_ = BreakerState::HalfOpen;
    } else {
      // Whole seconds are compared and the fraction is cut off: with a cooldown of 30, 29.9 s
      // counts as 29 and stays Open, while 30.0 s passes.
      const auto open_for = std::chrono::duration_cast<std::chrono::seconds>(clock_->monotonic_now() - *opened_at_);
      if (open_for.count() >= static_cast<std::int64_t>(cfg_.cooldown_seconds)) state_ = BreakerState::HalfOpen;
    }
  }
  return state_;
}

void CircuitBreaker::success() {
  std::lock_guard lock(mu_);
  // A success while Closed does not clear earlier failures, so the threshold counts failures
  // within the window, not failures in a row. A late success while Open is ignored as well.
  if (state_ != BreakerState::HalfOpen) return;
  state_ = BreakerState::Closed;
  failures_.clear();
  opened_at_.reset();
}

void CircuitBreaker::failure() {
  std::lock_guard lock(mu_);
  // With a threshold of 3 and a window of 60 s, failures at 0, 30 and 70 s leave the breaker
  // Closed, since the first is 70 s old by then and is dropped. One more at 80 s makes three
  // within the window and opens it. A failure exactly 60 s old still counts.
  const auto now = clock_->monotonic_now();
  const auto window = std::chrono::seconds(cfg_.window_seconds);
  while (!failures_.empty() && now - failures_.front() > window) failures_.pop_front();
  failures_.push_back(now);
  // The queue needs no more entries than the threshold asks for.
  while (failures_.size() > std::max<std::size_t>(cfg_.failure_threshold, 1)) failures_.pop_front();
  // A threshold of 0 acts like 1, because the failure just added already satisfies it. In HalfOpen
  // a single failure reopens the breaker and restarts the cooldown; while already Open, a late
  // failure does not move opened_at_, so it cannot prolong the wait.
  if (state_ == BreakerState::Closed && failures_.size() >= cfg_.failure_threshold) {
    state_ = BreakerState::Open;
    opened_at_ = now;
  } else if (state_ == BreakerState::HalfOpen) {
    state_ = BreakerState::Open;
    opened_at_ = now;
  }
}

BreakerState CircuitBreaker::state() const {
  // Reads without moving the breaker on, so it may still say Open after the cooldown has run out,
  // until the next allows().
  std::lock_guard lock(mu_);
  return state_;
}

// ---- calls ---------------------------------------------------------------------

Result<ScanAnswer> call_vault_scanner(const VaultComponent& c, const std::string& text,
                                      const VaultHostOptions& options,
                                      std::shared_ptr<const EgressAuthTable> credentials) {
  // Runs on the caller's thread and blocks it for up to the timeout. Neither the breaker nor the
  // metrics are touched, so a call made this way does not affect later runs.
  auto result = call_export(c, Role::Scan, text, options, std::move(credentials), deadline_of(c, Clock::now()));
  if (!result) return std::unexpected(std::move(result.error()));
  return scan_answer(*result);
}

Result<MaskAnswer> call_vault_masker(const VaultComponent& c, const std::string& body,
                                     const VaultHostOptions& options,
                                     std::shared_ptr<const EgressAuthTable> credentials) {
  auto result = call_export(c, Role::Mask, body, options, std::move(credentials), deadline_of(c, Clock::now()));
  if (!result) return std::unexpected(std::move(result.error()));
  return mask_answer(*result);
}

WasmVault::WasmVault(std::vector<VaultComponent> components, VaultHostOptions options)
    : components_(std::move(components)), options_(std::move(options)), wired_(std::make_shared<Wired>()) {}

std::shared_ptr<const WasmVault::Wired> WasmVault::wired() const {
  // The lock covers only the copy of the pointer; the snapshot then stays alive as long as the
  // caller holds it.
  std::lock_guard lock(mu_);
  return wired_;
}

void WasmVault::set_metrics(std::shared_ptr<metrics::HubMetrics> m) {
  std::lock_guard lock(mu_);
  // The first call wins, even if it passed null; later ones are ignored.
  if (wired_->metrics_set) return;
  // Every breaker shows from the start, not only after its first call.
  if (m) {
    for (const auto& c : components_) show_state(*m, c.cfg.name, c.breaker->state());
  }
  // Copied, not changed in place, because a run may be reading the present snapshot without the
  // lock.
  auto next = std::make_shared<Wired>(*wired_);
  next->metrics = std::move(m);
  next->metrics_set = true;
  wired_ = std::move(next);
}

void WasmVault::set_credentials(const EgressAuthTable& table, const std::function<bool(std::string_view)>& is_connector) {
  std::vector<std::shared_ptr<const EgressAuthTable>> own;
  own.reserve(components_.size());
  // One entry per component in the same order, so a run can pick its credentials by the
  // component's index. This is done before the lock is taken.
  for (const auto& c : components_) own.push_back(own_credentials(c.cfg.name, table, is_connector));
  std::lock_guard lock(mu_);
  if (wired_->credentials_set) return;
  auto next = std::make_shared<Wired>(*wired_);
  next->credentials = std::move(own);
  next->credentials_set = true;
  wired_ = std::move(next);
}

std::vector<ScannerStatus> WasmVault::breaker_state() const {
  std::vector<ScannerStatus> rows;
  rows.reserve(components_.size());
  // Uses state(), not allows(), so asking for the status never turns an open breaker to HalfOpen.
  for (const auto& c : components_) rows.push_back({c.cfg.name, c.cfg.timeout_ms, c.cfg.fail_closed, c.breaker->state()});
  return rows;
}

asio::awaitable<ScanRun> WasmVault::run_scanners(std::string body) {
  const auto started = Clock::now();
  // One copy of the body is shared by all jobs instead of one copy each.
  auto text = std::make_shared<const std::string>(std::move(body));
  auto wired = this->wired();
  // The raw pointer stays valid because `wired` is held in the coroutine's frame until the end.
  metrics::HubMetrics* m = wired->metrics.get();
  const std::size_t n = components_.size();
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, n);
  // Sized once and never resized, so each job can write its own element without a lock while the
  // others write theirs.
  auto slots = std::make_shared<std::vector<Slot>>(n);
  std::vector<bool> skipped(n, false);
  std::size_t started_calls = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const VaultComponent& c = components_[i];
    const BreakerState state = c.breaker->allows();
    if (m) show_state(*m, c.cfg.name, state);
    if (state == BreakerState::Open) {
      skipped[i] = true;
      continue;
    }
    auto credentials = wired->credentials.empty() ? nullptr : wired->credentials[i];
    // Only submitted jobs are counted. If a skipped component were counted too, the wait below
    // would expect a message that nobody sends.
    ++started_calls;
    // The deadline runs from the start of the whole scan, so time spent queueing in the pool uses
    // it up: with a 50 ms timeout and 30 ms in the queue, 20 ms are left for the guest. The job
    // also uses `this`, so the vault must outlive it.
    options_.blocking->submit([this, i, text, slots, credentials = std::move(credentials),
                               deadline = deadline_of(c, started), report = Report(channel, i)]() mutable {
      Slot& slot = (*slots)[i];
      try {
        auto result = call_export(components_[i], Role::Scan, *text, options_, std::move(credentials), deadline);
        slot.answer = result ? scan_answer(*result) : Result<ScanAnswer>(std::unexpected(std::move(result.error())));
        // Set last, so an exception while calling or while reading the answer leaves it false and
        // the slot is handled as a failed task.
        slot.ran = true;
      } catch (const std::exception& e) {
        slot.panic = e.what();
      }
    });
  }
  // Waits for as many messages as there were jobs, in whatever order they finish. The index
  // received is not needed, because the answers are read from the slots afterwards in component
  // order.
  for (std::size_t k = 0; k < started_calls; ++k) (void)co_await channel->async_receive(asio::use_awaitable);

  ScanRun run;
  for (std::size_t i = 0; i < n; ++i) {
    const VaultComponent& c = components_[i];
    const std::string& name = c.cfg.name;
    ScannerResult r;
    r.scanner = name;
    // Shared by the two paths where a call really failed: it counts against the breaker, and with
    // fail_closed it blocks the request.
    auto failed = [&](std::string error) {
      c.breaker->failure();
      if (c.cfg.fail_closed) run.blocked = true;
      r.error = std::move(error);
      r.blocked = c.cfg.fail_closed;
    };
    // A skip blocks under fail_closed just as a failure does, but it is not recorded as a new
    // failure, since no call was made.
    if (skipped[i]) {
      log::warn(kVaultTarget, "vault scanner skipped: circuit breaker open",
                {{"scanner", name}, {"fail_closed", c.cfg.fail_closed}});
      if (c.cfg.fail_closed) run.blocked = true;
      r.error = "circuit_open";
      r.blocked = c.cfg.fail_closed;
    } else if (const Slot& slot = (*slots)[i]; !slot.ran) {
      const std::string error = "scanner task panicked: " + slot.panic;
      log::error(kVaultTarget, "vault scanner task failed", {{"scanner", name}, {"error", error}});
      if (m) {
        m->vault_scanner_requests.get({name, metrics::ScannerVerdict::Error}).inc();
        m->vault_scanner_errors.get({name, metrics::ScannerErrorKind::Panic}).inc();
      }
      failed(error);
    } else if (slot.answer) {
      const ScanAnswer& a = *slot.answer;
      if (m) {
        // The duration is the one the guest reports, turned from milliseconds to seconds: 250
        // becomes 0.25.
        m->vault_scanner_duration_seconds.get({name}).observe(a.duration_ms / 1000.0);
        m->vault_scanner_requests.get({name, a.block ? metrics::ScannerVerdict::Block : metrics::ScannerVerdict::Allow})
            .inc();
      }
      for (const Entity& e : a.entities) {
        if (m) m->vault_scanner_entities.get({name, e.rule}).inc();
        run.entities.push_back(e.rule);
      }
      // Only ever set to true, so one blocking scanner decides and a later one that allows cannot
      // undo it.
      if (a.block) run.blocked = true;
      // A block verdict is a success for the breaker; only calls that gave no usable answer count
      // against it.
      c.breaker->success();
      r.entities = a.entities.size();
      r.duration_ms = a.duration_ms;
      r.blocked = a.block;
    } else {
      const Error& e = slot.answer.error();
      // The kind chooses the metric labels only; the breaker counts a timeout and a parse error
      // alike.
      const FailureKind kind = classify_failure(e.message());
      log::warn(kVaultTarget, "vault scanner failed",
                {{"scanner", name}, {"error", e.one_line()}, {"fail_closed", c.cfg.fail_closed}});
      if (m) {
        m->vault_scanner_requests
            .get({name, kind == FailureKind::Timeout ? metrics::ScannerVerdict::Timeout : metrics::ScannerVerdict::Error})
            .inc();
        m->vault_scanner_errors.get({name, error_kind(kind)}).inc();
      }
      failed(e.message());
    }
    run.results.push_back(std::move(r));
  }
  co_return run;
}

// Maskers run in turn because each must see what the previous one produced. One that is skipped or
// fails leaves the body as it was, and the next gets that same body.
asio::awaitable<MaskRun> WasmVault::run_maskers(std::string body) {
  auto wired = this->wired();
  MaskRun run;
  run.body = std::move(body);
  for (std::size_t i = 0; i < components_.size(); ++i) {
    const VaultComponent& c = components_[i];
    if (!c.mask_capable) continue;
    const std::string& name = c.cfg.name;
    if (c.breaker->allows() == BreakerState::Open) {
      log::warn(kVaultTarget, "wasm vault mask skipped: circuit breaker open", {{"scanner", name}});
      continue;
    }
    auto credentials = wired->credentials.empty() ? nullptr : wired->credentials[i];
    // The job gets its own copy of the body, since run.body is still needed if this masker fails.
    // Each masker's deadline starts at its own turn, so three with 50 ms each can take about 150
    // ms in all.
    auto job = [this, i, input = run.body, credentials = std::move(credentials),
                deadline = deadline_of(c, Clock::now())]() mutable -> Result<MaskAnswer> {
      auto result = call_export(components_[i], Role::Mask, input, options_, std::move(credentials), deadline);
      if (!result) return std::unexpected(std::move(result.error()));
      return mask_answer(*result);
    };
    Result<MaskAnswer> answer = co_await runtime::run_blocking(*options_.blocking, std::move(job));
    if (!answer) {
      c.breaker->failure();
      if (answer.error().message() == timeout_text(c)) {
        log::warn(kVaultTarget, "wasm vault mask timed out", {{"scanner", name}, {"timeout_ms", c.cfg.timeout_ms}});
      } else {
        log::warn(kVaultTarget, "wasm vault mask failed", {{"scanner", name}, {"error", answer.error().one_line()}});
      }
      continue;
    }
    c.breaker->success();
    // Body and tokens are taken from the same successful answer, and tokens gather across maskers
    // in the order they ran.
    run.body = std::move(answer->body);
    for (auto& t : answer->tokens) run.tokens.push_back(std::move(t));
  }
  co_return run;
}

// ---- loading ---------------------------------------------------------------------

Result<std::shared_ptr<WasmVault>> load_wasm_vault(const std::vector<config::WasmVaultCfg>& entries,
                                                   const VaultHostOptions& options) {
  // Wraps each failure in the same outer context. The first entry that fails ends the load, so no
  // vault is built from only part of the configuration.
  auto loading = [](Error e) { return std::unexpected(std::move(e).context("load wasm vault scanners")); };
  std::vector<VaultComponent> components;
  for (const auto& cfg : entries) {
    struct stat st {};
    // Checked ahead of the read so that a path that cannot be looked up gets its own short
    // message.
    if (::stat(cfg.path.c_str(), &st) != 0) return loading(Error("vault scanner not found: " + cfg.path));
    const std::string load_context = "load vault scanner " + cfg.path;
    auto bytes = fs::read_file(cfg.path);
    if (!bytes) return loading(bytes.error().to_error().context(load_context));
    auto component = wc::load_component(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!component) return loading(Error(component.error().message).context(load_context));
    VaultComponent c;
    c.cfg = cfg;
    c.component = std::move(*component);
    // Held by pointer because a breaker contains a mutex and cannot be moved, while the component
    // around it is moved into the list.
    c.breaker = std::make_shared<CircuitBreaker>(cfg.circuit_breaker, options.clock);
    for (const auto& e : c.component->exports()) {
      // Matched without the version, whereas call_export asks for the exact name in kMasker.
      if (e.name.find("zelm:vault/masker") != std::string::npos) c.mask_capable = true;
    }
    // Only the names of the environment variables go to the log, joined by commas, never their
    // values.
    std::string env_keys;
    for (const auto& [key, value] : cfg.env) {
      if (!env_keys.empty()) env_keys += ",";
      env_keys += key;
    }
    log::info(kVaultTarget, "vault scanner loaded",
              {{"scanner", cfg.name},
               {"path", cfg.path},
               {"fail_closed", cfg.fail_closed},
               {"timeout_ms", cfg.timeout_ms},
               {"mask_capable", c.mask_capable},
               {"cb_threshold", cfg.circuit_breaker.failure_threshold},
               {"cb_window", cfg.circuit_breaker.window_seconds},
               {"cb_cooldown", cfg.circuit_breaker.cooldown_seconds},
               {"env_keys", env_keys}});
    components.push_back(std::move(c));
  }
  if (!components.empty()) {
    log::info(kHubTarget, "wasm vault scanners loaded", {{"scanners", static_cast<std::uint64_t>(components.size())}});
  }
  // An empty configuration still gives a vault: its scans finish at once with nothing blocked, and
  // masking returns the body unchanged.
  return std::make_shared<WasmVault>(std::move(components), options);
}

}  // namespace zelm::plugins::wasm_vault
