/*
 * Supplies what the stages of a model call share: a lazily read view of the body, stage timing,
 * alias resolution, the texts and statuses of a PipelineError, and request numbers. BodyFields
 * parses on first demand and model() and stream() answer from that stored result, across copies
 * and threads. Timing starts with start_timings, after which each mark_stage measures from the
 * mark before it, so marks must be made in the order the stages end. The request counter is
 * process-wide and atomic.
 */
#include "hub/pipeline/contract.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/select.h"
#include "base/time/elapsed.h"
#include "hub/call/audit_text.h"
#include "hub/observability/install_beacon.h"

namespace zelm::pipeline {
namespace {

// Joins several lambdas into one visitor. The visits below have no catch-all lambda, so a new
// PipelineError alternative has to be given its own text before they compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The limit applies to the message alone and the prefix comes on top: "error: " plus a full
// message makes up to 7 + 240 = 247 bytes.
std::string cut(std::string_view prefix, std::string_view message) {
  std::string out(prefix);
  out += cut_utf8(message, kRecordedTextLimit);
  return out;
}

// Goes through the JSON writer, so quotes and backslashes inside the text come out escaped.
std::string quoted(std::string_view s) { return json::to_string(json::Value(std::string(s))); }

std::atomic<std::uint64_t> g_request_counter{1};

}  // namespace

Bytes make_bytes(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Read at most once, by whichever copy asks first. Not std::call_once:
// glibc's once wakes waiters with a system call on every first use, one per
// call here; an uncontended mutex costs none.
struct BodyFields::Parsed {
  // Once this is true, `read` is never written again, which is why read() can hand out a pointer
  // to it without holding the mutex.
  std::atomic<bool> done{false};
  std::mutex mutex;
  Read read;
};

// Copies of the object copy the pointer to Parsed, and that is how they share one read. A
// default-constructed object has no Parsed at all.
BodyFields::BodyFields(Bytes body) : body_(std::move(body)), parsed_(std::make_shared<Parsed>()) {}

// Double-checked locking around one parse. The returned pointer leads into the shared Parsed, so
// it is valid only while some copy of this object lives.
const BodyFields::Read* BodyFields::read() const {
  if (!parsed_ || !body_) return nullptr;
  // Acquire pairs with the release store below: a thread that sees true also sees the completed
  // fields.
  if (!parsed_->done.load(std::memory_order_acquire)) {
    std::lock_guard lock(parsed_->mutex);
    // Another thread may have finished the parse while this one waited. Relaxed is enough because
    // the mutex already orders the two.
    if (!parsed_->done.load(std::memory_order_relaxed)) {
      json::RawStats stats;
      auto raw = json::read_raw(*body_, &stats);
      Read& r = parsed_->read;
      // A failed parse leaves the defaults in place, with json false, and still counts as done, so
      // a malformed body is not parsed again.
      if (raw) {
        r.json = true;
        r.string_value_bytes = stats.string_value_bytes;
        if (auto model = raw->find("model"); model && model->is_string()) r.model = model->string();
        // A value that is not a boolean counts as false, so "stream":"true" does not ask for a
        // stream.
        if (auto flag = raw->find("stream")) r.stream = flag->if_bool().value_or(false);
      }
      // Must come after the last write to the fields, or a reader on the lock-free path could see
      // them half filled.
      parsed_->done.store(true, std::memory_order_release);
    }
  }
  return &parsed_->read;
}

// The size is tested before read(), so asking for the model does not parse a large body. stream()
// has no such cap and does parse it, yet model() still answers none afterwards.
std::optional<std::string> BodyFields::model() const {
  if (!body_ || body_->size() > kPeekLimit) return std::nullopt;
  const Read* r = read();
  return r != nullptr ? r->model : std::nullopt;
}

bool BodyFields::stream() const {
  const Read* r = read();
  return r != nullptr && r->stream;
}

StageTimings start_timings(time::MonotonicTime started) {
  StageTimings t;
  // Room for one mark per stage named in mark_text, so a call that marks each stage once allocates
  // a single time.
  t.marks.reserve(8);
  t.last = started;
  return t;
}

void mark_stage(StageTimings& timings, metrics::HubMetrics* metrics, metrics::PipelineStage stage,
                std::string_view name, time::MonotonicTime now) {
  // Compared before subtracting: a negative difference would turn into a huge number in the
  // unsigned milliseconds below.
  auto elapsed = now > timings.last ? now - timings.last : time::MonotonicTime::duration::zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Only the mark loses the fraction: 1500 microseconds are recorded as 1 ms here but observed as
  // 0.0015 s in the metric.
  auto ms = static_cast<std::uint64_t>(ns / 1'000'000);
  timings.marks.emplace_back(std::string(name), ms);
  // Moves even when `now` lies before the old mark, so the next stage is measured from the earlier
  // time.
  timings.last = now;
  if (metrics != nullptr) {
    metrics->stage_duration(stage).observe(static_cast<double>(ns) / 1e9);
  }
}

std::string_view mark_text(metrics::PipelineStage stage) {
  using S = metrics::PipelineStage;
  switch (stage) {
    case S::Auth: return kMarkAuth;
    case S::Policy: return kMarkPolicy;
    case S::ContentPolicy: return kMarkContentPolicy;
    case S::Qos: return kMarkQos;
    case S::VaultTier1: return kMarkVaultTier1;
    case S::VaultTier2: return kMarkVaultTier2;
    case S::Dispatch: return kMarkDispatch;
    case S::Audit: return kMarkAudit;
  }
  // Reached only by a value outside the listed stages. With no default label in the switch,
  // compilers can still warn about a stage that has no case.
  return kMarkAudit;
}

// Parses anew on each call; use BodyFields where several stages need the same body.
std::optional<std::string> peek_model(std::string_view body) {
  if (body.size() > kPeekLimit) return std::nullopt;
  auto raw = json::read_raw(body);
  if (!raw) return std::nullopt;
  auto model = raw->find("model");
  if (!model || !model->is_string()) return std::nullopt;
  return model->string();
}

std::optional<std::string> resolve_connector_alias(const registry::AliasMap& aliases, std::string_view requested,
                                                   std::string_view resolved,
                                                   const std::optional<std::string>& body_model) {
  // The requested name wins over the body model, even when both are aliases.
  if (requested != resolved) return std::string(requested);
  if (body_model) {
    auto it = aliases.find(*body_model);
    // The alias must lead to this very connector: with "other" mapped to "b", a body model "other"
    // gives no alias for a call to "a".
    if (it != aliases.end() && it->second == resolved) return *body_model;
  }
  return std::nullopt;
}

// Denials record a fixed word, so matched vault rules and retry times do not reach this text.
// Free-form messages pass through cut() to bound their length.
std::string recorded_text(const PipelineError& error) {
  return std::visit(Overloaded{
                        [](const Unauthorized&) { return std::string("unauthorized"); },
                        [](const Forbidden&) { return std::string("forbidden"); },
                        [](const ContentDenied&) { return std::string("content_denied"); },
                        [](const Throttled&) { return std::string("throttled"); },
                        [](const VaultBlocked&) { return std::string("vault_blocked"); },
                        [](const Unavailable& e) { return cut("error: ", e.message); },
                        [](const Internal& e) { return cut("error: ", e.message); },
                        [](const BadRequest& e) { return cut("bad_request: ", e.message); },
                        [](const ContextOverflow& e) {
                          return fmt::format("context_overflow: est {} > limit {}", e.estimated_tokens,
                                             e.limit_tokens);
                        },
                        [](const BadGateway& e) { return cut("error: ", e.message); },
                    },
                    error);
}

std::uint16_t recorded_status(const PipelineError& error) {
  // Indexed by the variant's position, so the rows must follow the order of its alternatives. The
  // assertion below catches a missing row but not two swapped ones.
  static constexpr std::uint16_t kStatus[] = {401, 403, 403, 429, 422, 500, 500, 400, 413, 502};
  static_assert(std::size(kStatus) == std::variant_size_v<PipelineError>);
  return kStatus[error.index()];
}

std::string debug_string(const PipelineError& error) {
  return std::visit(
      Overloaded{
          [](const Unauthorized&) { return std::string("Unauthorized"); },
          [](const Forbidden&) { return std::string("Forbidden"); },
          [](const ContentDenied&) { return std::string("ContentDenied"); },
          [](const Throttled& e) {
            // The nanoseconds are padded to nine digits because they stand after the decimal
            // point: 1 s and 5 ns is 1.000000005, where unpadded it would read 1.5.
            return fmt::format("Throttled {{ retry_after: {}.{:09}s }}", e.retry_after.seconds, e.retry_after.nanos);
          },
          [](const VaultBlocked& e) {
            std::string rules;
            for (std::size_t i = 0; i < e.rules.size(); ++i) rules += (i ? ", " : "") + quoted(e.rules[i]);
            // Doubled braces print as single ones in fmt.
            return fmt::format("VaultBlocked {{ rules: [{}], matches: {}, masked_body: {} }}", rules, e.matches,
                               e.masked_body ? "Some(" + quoted(*e.masked_body) + ")" : std::string("None"));
          },
          [](const Unavailable& e) { return "Unavailable(" + quoted(e.message) + ")"; },
          [](const Internal& e) { return "Internal(" + quoted(e.message) + ")"; },
          [](const BadRequest& e) { return "BadRequest(" + quoted(e.message) + ")"; },
          [](const ContextOverflow& e) {
            return fmt::format("ContextOverflow {{ model: {}, estimated_tokens: {}, limit_tokens: {} }}",
                               quoted(e.model), e.estimated_tokens, e.limit_tokens);
          },
          [](const BadGateway& e) { return "BadGateway(" + quoted(e.message) + ")"; },
      },
      error);
}

// Unlike recorded_text, this keeps the whole message without cutting it.
std::string display_text(const PipelineError& error) {
  return std::visit(Overloaded{
                        [](const Unauthorized&) { return std::string("unauthorized"); },
                        [](const Forbidden&) { return std::string("forbidden"); },
                        [](const ContentDenied&) { return std::string("content denied"); },
                        [](const Throttled&) { return std::string("throttled"); },
                        [](const VaultBlocked&) { return std::string("vault blocked"); },
                        [](const Unavailable& e) { return "unavailable: " + e.message; },
                        [](const Internal& e) { return "internal: " + e.message; },
                        [](const BadRequest& e) { return "bad request: " + e.message; },
                        [](const ContextOverflow& e) {
                          return fmt::format("context overflow: est {} > limit {}", e.estimated_tokens,
                                             e.limit_tokens);
                        },
                        [](const BadGateway& e) { return "bad gateway: " + e.message; },
                    },
                    error);
}

std::uint64_t CallFacts::elapsed_ms() const { return time::elapsed_ms(started, clock->monotonic_now()); }

std::uint64_t next_request_number() {
  // Relaxed order suffices because the counter only has to give distinct numbers and publishes no
  // other data. fetch_add returns the old value, so the first caller gets 1.
  std::uint64_t n = g_request_counter.fetch_add(1, std::memory_order_relaxed);
  return n;
}

// Draws from the same counter as next_request_number, so a direct call to that function leaves a
// gap in the ids.
audit::RequestId next_pipeline_request_id() { return audit::RequestId{0, next_request_number()}; }

void stamp_install(const CallFacts& call, audit::EventFields& fields) {
  if (call.install == nullptr) return;
  // Looks the fields up with the call's principal, so events should be stamped after
  // authentication has filled it.
  installs::InstallAuditFields install = installs::install_audit_fields(call.install, call.principal.principal);
  fields.install_id = std::move(install.install_id);
  fields.app_version = std::move(install.app_version);
  fields.build_sha = std::move(install.build_sha);
  fields.channel = std::move(install.channel);
}

}  // namespace zelm::pipeline
