/*
 * Estimates the token size of a request body, holds it against the limit kept for the body's
 * model, and turns an excess into a notice, a log line, a counter and, with refusal switched on,
 * an audit event and an error. Control meets in check, which joins prompt_estimate and limit_for
 * and returns nullopt whenever the call may go on. It reads the body model, the body fields and
 * the principal from the call's facts, so earlier stages must have filled these.
 */
#include "hub/pipeline/context_window.h"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/unicode.h"
#include "hub/audit/async_append.h"
#include "hub/audit/records.h"
#include "hub/observability/perf.h"
#include "hub/pipeline/records.h"
#include "hub/state/hub_state.h"

namespace zelm::pipeline::context_window {
namespace {

// Subtracts from the maximum instead of adding first, so the test itself cannot wrap: with a = max
// - 1 and b = 2, a exceeds max - 2 and the result is max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Recurses once per nesting level. Numbers, booleans and null add 0, so {"a":"hi","b":["xyz",7]}
// gives 2 + 3 = 5.
std::uint64_t json_text_bytes(const json::Value& value) {
  if (value.is_string()) return value.as_string().size();
  std::uint64_t total = 0;
  if (value.is_array()) {
    for (const auto& item : value.as_array()) total = sat_add(total, json_text_bytes(item));
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) total = sat_add(total, json_text_bytes(member.value));
  }
  return total;
}

std::optional<std::uint64_t> prompt_estimate(const BodyFields& fields) {
  if (!fields.bytes()) return std::nullopt;
  std::string_view body = *fields.bytes();
  // Such a body is never parsed here, so its keys and punctuation count too, and it gets an
  // estimate even when it is not JSON.
  if (body.size() > kPeekLimit) return static_cast<std::uint64_t>(body.size()) / 4;
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  // read() accepts any JSON value, so arrays and bare strings have to be turned away here, before
  // the parse.
  if (i == body.size() || body[i] != '{') return std::nullopt;
  const BodyFields::Read* read = fields.read();
  if (read == nullptr || !read->json) return std::nullopt;
  // The division rounds down: 403 bytes of text give 100 tokens and 404 give 101, so against a
  // limit of 100 only the second is over.
  return read->string_value_bytes / 4;
}

std::optional<std::uint64_t> limit_for(const state::ContextLimits& limits, std::string_view model) {
  // Held until the return value has been built, so the number is copied out before the table can
  // change.
  std::lock_guard lock(limits.mutex);
  if (limits.limits.empty()) return std::nullopt;
  std::string name(text::trim_unicode_space(model));
  if (auto it = limits.limits.find(name); it != limits.limits.end()) return it->second;
  if (auto it = limits.limits.find(name + ":latest"); it != limits.limits.end()) return it->second;
  return std::nullopt;
}

// Does not look the model up: a non-empty table is enough for true, and check may still find no
// limit.
bool may_apply(const state::HubState& state, const CallFacts& call) {
  if (!call.body_model || !state.context_limits) return false;
  std::lock_guard lock(state.context_limits->mutex);
  return !state.context_limits->limits.empty();
}

boost::asio::awaitable<std::optional<PipelineError>> check(const state::HubState& state, CallFacts& call) {
  std::optional<std::uint64_t> estimate = prompt_estimate(call.body_fields);
  if (!call.body_model || !state.context_limits) co_return std::nullopt;
  std::optional<std::uint64_t> limit = limit_for(*state.context_limits, *call.body_model);
  // An unknown limit or an unknown estimate lets the call pass, as does an estimate equal to the
  // limit.
  if (!limit || !estimate || *estimate <= *limit) co_return std::nullopt;

  std::string notice = fmt::format(kContextNoticeFormat, *estimate, *call.body_model, *limit);
  log::warn(kLogTarget, kOverLimit,
            {{"principal", call.principal.principal},
             {"model", *call.body_model},
             {"estimated_tokens", *estimate},
             {"limit_tokens", *limit},
             {"refused", state.refuse_over_limit}});
  if (state.perf) perf::add_over_context(*state.perf, *call.body_model);
  // Set before the refusal is decided, so the notice is in the call's facts on both paths.
  call.context_notice = notice;
  if (!state.refuse_over_limit) co_return std::nullopt;

  // The refusal is recorded under the caller's own principal, so an
  // operator can see who was refused.
  if (state.audit) {
    audit::AuditEvent event;
    event.request_id = audit::next_request_id();
    event.kind = audit::EventKind::Error;
    event.fields.principal = call.principal.principal;
    event.fields.message = std::string(kRefusedFor) + call.principal.principal;
    event.fields.connector_id = call.connector_id;
    event.fields.http_status = 413;
    event.fields.context_notice = notice;
    event.fields.source_ip = call.source_ip;
    stamp_install(call, event.fields);
    // The coroutine may suspend here; the limits lock was already released inside limit_for. A
    // failed append is only logged and does not stop the refusal.
    audit::AppendResult appended = co_await audit::async_append(*state.audit, std::move(event));
    if (!appended) log::warn(kLogTarget, kAuditFailed, {{"error", appended.error().message()}});
  }
  record_refusal_usage(state, call, 413);
  co_return ContextOverflow{*call.body_model, *estimate, *limit};
}

}  // namespace zelm::pipeline::context_window
