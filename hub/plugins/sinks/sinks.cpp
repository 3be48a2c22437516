/*
 * Turns audit records into calls of WebAssembly sink components, off the caller's thread.
 * start_emit() queues a record and, below the in-flight limit, submits another work() loop to the
 * blocking pool; such a loop takes records from the front and hands them to call_sink_emit() until
 * the queue is empty or the sink closed. Queue, counters and credentials share one mutex, which is
 * released before a delivery begins, so a slow guest blocks no caller. Credentials are picked up
 * per record, so they have to be set before the first record that needs them.
 */
#include "hub/plugins/sinks/sinks.h"

#include <utility>
#include <vector>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "hub/plugins/component_run.h"
#include "hub/plugins/driver.h"
#include "hub/plugins/package_dir.h"
#include "wasm/component/wit.h"

namespace zelm::plugins::sinks {
namespace {

namespace wc = wasm::component;

constexpr std::string_view kSinkTarget = "zelm_hub::sink";
constexpr std::string_view kHubTarget = "zelm_hub";
constexpr std::string_view kAuditSink = "zelm:sink/audit-sink@0.1.0";

// Parsed on first use and shared afterwards. Several workers may get here together, and the
// initialisation of a function-local static is thread-safe.
const wc::TypeRef& emit_type() {
  static const wc::TypeRef type = [] {
    wc::WitScope wit;
    auto defined = wit.define(
        "record audit-event { seq: u64, timestamp-ms: u64, request-id: string, principal: string, kind: string, "
        "message: string, session-id: option<string>, source-ip: option<string>, connector-id: option<string>, "
        "http-method: option<string>, http-status: option<u16>, latency-ms: option<u64>, "
        "request-bytes: option<u64>, response-bytes: option<u64>, vault-verdict: option<string>, "
        "policy-decision: option<string>, user-agent: option<string> }");
    (void)defined;
    return *wit.func("func(event: audit-event) -> result<_, string>");
  }();
  return type;
}

wc::Val text(std::string_view s) { return wc::Val::string(text::utf8_lossy(s)); }
// A present but empty string becomes some(""), which the guest can tell apart from none.
wc::Val opt_text(const std::optional<std::string>& v) { return v ? wc::Val::some(text(*v)) : wc::Val::none(); }
wc::Val opt_u64(const std::optional<std::uint64_t>& v) { return v ? wc::Val::some(wc::Val::u64(*v)) : wc::Val::none(); }

// The values are positional: their order and types must follow the audit-event record in
// emit_type(), so a new field has to be added at the same place in both.
wc::Val record_val(const audit::SinkRecord& r) {
  return wc::Val::record({
      wc::Val::u64(r.seq),
      wc::Val::u64(r.timestamp_ms),
      text(r.request_id),
      text(r.principal),
      text(r.kind),
      text(r.message),
      opt_text(r.session_id),
      opt_text(r.source_ip),
      opt_text(r.connector_id),
      opt_text(r.http_method),
      r.http_status ? wc::Val::some(wc::Val::u16(*r.http_status)) : wc::Val::none(),
      opt_u64(r.latency_ms),
      opt_u64(r.request_bytes),
      opt_u64(r.response_bytes),
      opt_text(r.vault_verdict),
      opt_text(r.policy_decision),
      opt_text(r.user_agent),
  });
}

// The outermost text and the rest of the chain, for the failure line.
void log_failure(const std::string& sink, const Error& e) {
  // Causes "a" and "b" are logged as "a: b"; an error without causes logs an empty string.
  std::string cause;
  for (const auto& c : e.causes()) {
    if (!cause.empty()) cause += ": ";
    cause += c;
  }
  audit::log_sink_emit_failure(sink, e.message(), cause);
}

}  // namespace

Result<void> call_sink_emit(const wc::Component& component, const std::string& name, const audit::SinkRecord& record,
                            const SinkHostOptions& options, std::shared_ptr<const EgressAuthTable> credentials,
                            std::shared_ptr<std::atomic<bool>> cancelled) {
  RunSetup setup;
  setup.memory_mib = options.memory_mib;
  setup.sender = component_sender(options.client, options.egress, name, std::move(credentials));
  setup.max_request_body = options.max_request_body;
  auto run = new_component_run(std::move(setup));
  // Computed once, before instantiation, and given to both the store and drive(), so time spent
  // instantiating comes out of the same budget as the call.
  const auto deadline = deadline_after(options.deadline);
  apply_deadline(run->store, deadline);
  auto instance = wc::instantiate(run->store, component, *run->linker);
  if (!instance) return std::unexpected(std::move(instance.error()).context("instantiate sink"));
  // A component without this export fails here, before a record is built, and reports the same
  // context as a failed instantiation.
  auto emit = (*instance)->typed_func(kAuditSink, "emit", *emit_type());
  if (!emit) return std::unexpected(std::move(emit.error()).context("instantiate sink"));
  // The run takes the instance over so that it lives as long as the store while the call is
  // driven.
  run->instance = std::move(*instance);
  std::vector<wc::Val> args;
  args.push_back(record_val(record));
  auto call = emit->start(std::move(args));
  const Driven driven = drive(call, *run->context, *run->waker, RunBounds{deadline, std::move(cancelled)});
  if (driven.state != wc::ComponentCall::State::Done) {
    return std::unexpected(Error(call.trap_message()).context("call emit"));
  }
  // For result<_, string>, case 0 is ok and carries nothing; the other case is err with the
  // guest's text, so err("down") becomes "sink returned error: down".
  const wc::Val& result = call.results().at(0);
  if (result.case_index() != 0) {
    const wc::Val* e = result.payload();
    return fail("sink returned error: " + (e ? e->str() : std::string()));
  }
  return {};
}

WasmSink::WasmSink(std::string name, std::shared_ptr<const wc::Component> component, SinkHostOptions options)
    : name_(std::move(name)), component_(std::move(component)), options_(std::move(options)) {
  // Zero would disable the sink: with queue 0 each record would count as finding it full, and with
  // in_flight 0 the check in start_emit() would return before submitting a worker.
  if (options_.queue == 0) options_.queue = 1;
  if (options_.in_flight == 0) options_.in_flight = 1;
}

void WasmSink::start_emit(std::string, audit::SinkRecord record) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= options_.queue) {
      note_drop();
      return;
    }
    queue_.push_back(std::move(record));
    // Returning here strands no record: a worker leaves only after seeing the queue empty under
    // this same lock, so one still counted in running_ will look again. Counting the new worker
    // before unlocking keeps concurrent callers from exceeding the limit.
    if (running_ >= options_.in_flight) return;
    ++running_;
  }
  // The captured pointer keeps the sink alive until its worker returns. shared_from_this()
  // requires that a shared_ptr already owns the sink.
  options_.blocking->submit([self = shared_from_this()] { self->work(); });
}

// REQUIRES: mu_ held.
void WasmSink::note_drop() {
  ++dropped_;
  ++unreported_;
  const auto now = std::chrono::steady_clock::now();
  // The first drop warns with 1. If 500 more follow inside the period they are only counted, and
  // the next drop after it reports 501. dropped_ keeps the running total and is not reset.
  if (warned_at_ && now - *warned_at_ < kDropWarnPeriod) return;
  warned_at_ = now;
  log::warn(kSinkTarget, kSinkQueueFull, {{"sink", name_}, {"dropped", std::exchange(unreported_, 0)}});
}

void WasmSink::work() {
  for (;;) {
    audit::SinkRecord record;
    std::shared_ptr<const EgressAuthTable> credentials;
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.empty()) {
        --running_;
        return;
      }
      record = std::move(queue_.front());
      queue_.pop_front();
      credentials = credentials_;
    }
    auto delivered = call_sink_emit(*component_, name_, record, options_, std::move(credentials), cancelled_);
    if (!delivered) log_failure(name_, delivered.error());
  }
}

void WasmSink::set_credentials(std::shared_ptr<const EgressAuthTable> credentials) {
  std::lock_guard lock(mu_);
  // A separate flag is needed because null is a valid value: a first call with null also settles
  // the matter, and later calls change nothing.
  if (credentials_set_) return;
  credentials_set_ = true;
  credentials_ = std::move(credentials);
}

// Does not wait for workers. They lower running_ themselves when they next take the lock, and the
// records cleared here are not added to dropped_.
void WasmSink::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  cancelled_->store(true);
}

std::size_t WasmSink::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t WasmSink::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::uint64_t WasmSink::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Result<std::shared_ptr<audit::MultiSink>> build_multi_sink(const std::optional<std::string>& dir,
                                                           std::shared_ptr<audit::AuditLog> log,
                                                           const SinkHostOptions& options) {
  auto out = std::make_shared<audit::MultiSink>();
  out->audit = std::move(log);
  if (!dir) return out;
  auto entries = list_packages(*dir);
  if (!entries) {
    if (entries.error().missing) return out;
    return std::unexpected(Error(entries.error().text)
                               .context(entries.error().unreadable_entry ? "read dir entry" : "read sinks dir")
                               .context("build multi-sink"));
  }
  for (const auto& e : *entries) {
    // The stem is also the key under which set_sink_credentials() looks up the sink's credentials.
    const std::string name = e.stem_utf8 ? e.stem : "unknown";
    const std::string load_context = "load sink " + text::utf8_lossy(e.path);
    auto bytes = fs::read_file(e.path);
    // One unreadable or invalid package fails the whole build, so the caller gets no partial set.
    if (!bytes) {
      return std::unexpected(bytes.error().to_error().context(load_context).context("build multi-sink"));
    }
    auto component = wc::load_component(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!component) {
      return std::unexpected(Error(component.error().message).context(load_context).context("build multi-sink"));
    }
    log::info(kSinkTarget, "sink plugin loaded", {{"sink", name}, {"path", text::utf8_lossy(e.path)}});
    out->sinks.push_back({name, std::make_shared<WasmSink>(name, std::move(*component), options)});
  }
  if (!out->sinks.empty()) {
    log::info(kHubTarget, "external audit sinks loaded", {{"sinks", static_cast<std::uint64_t>(out->sinks.size())}});
  }
  return out;
}

void set_sink_credentials(const audit::MultiSink& sinks, const EgressAuthTable& table,
                          const std::function<bool(std::string_view)>& is_connector) {
  for (const auto& sink : sinks.sinks) {
    // Emitters of another type in the fan-out are skipped.
    auto wasm = std::dynamic_pointer_cast<WasmSink>(sink.emitter);
    if (wasm) wasm->set_credentials(own_credentials(sink.name, table, is_connector));
  }
}

void close_sinks(const audit::MultiSink& sinks) {
  for (const auto& sink : sinks.sinks) {
    if (auto wasm = std::dynamic_pointer_cast<WasmSink>(sink.emitter)) wasm->close();
  }
}

}  // namespace zelm::plugins::sinks
