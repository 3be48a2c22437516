#include "hub/pipeline/core/context_window.h"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.h"
#include "hub/audit/async_append.h"
#include "hub/audit/records.h"
#include "hub/pipeline/core/records.h"
#include "hub/state/hub_state.h"

namespace zelm::pipeline::context_window {
namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The length of the Unicode white space character at the start of `s`, or 0.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;                                                // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::size_t space_at_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_at_start(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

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
  if (body.size() > kPeekLimit) return static_cast<std::uint64_t>(body.size()) / 4;
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  if (i == body.size() || body[i] != '{') return std::nullopt;
  const json::Value* parsed = fields.value();
  if (parsed == nullptr) return std::nullopt;
  return json_text_bytes(*parsed) / 4;
}

std::optional<std::uint64_t> limit_for(const state::ContextLimits& limits, std::string_view model) {
  std::string name(trim_unicode(model));
  std::lock_guard lock(limits.mutex);
  if (auto it = limits.limits.find(name); it != limits.limits.end()) return it->second;
  if (auto it = limits.limits.find(name + ":latest"); it != limits.limits.end()) return it->second;
  return std::nullopt;
}

boost::asio::awaitable<std::optional<PipelineError>> check(const state::HubState& state, CallFacts& call) {
  std::optional<std::uint64_t> estimate = prompt_estimate(call.body_fields);
  if (!call.body_model || !state.context_limits) co_return std::nullopt;
  std::optional<std::uint64_t> limit = limit_for(*state.context_limits, *call.body_model);
  if (!limit || !estimate || *estimate <= *limit) co_return std::nullopt;

  std::string notice = fmt::format(kContextNoticeFormat, *estimate, *call.body_model, *limit);
  log::warn(kLogTarget, kOverLimit,
            {{"principal", call.principal.principal},
             {"model", *call.body_model},
             {"estimated_tokens", *estimate},
             {"limit_tokens", *limit},
             {"refused", state.refuse_over_limit}});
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
    audit::AppendResult appended = co_await audit::async_append(*state.audit, std::move(event));
    if (!appended) log::warn(kLogTarget, kAuditFailed, {{"error", appended.error().message()}});
  }
  record_refusal_usage(state, call, 413);
  co_return ContextOverflow{*call.body_model, *estimate, *limit};
}

}  // namespace zelm::pipeline::context_window
