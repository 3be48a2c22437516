#include "hub/audit/records.h"

#include <atomic>
#include <cstdlib>

#include "base/log/log.h"
#include "hub/audit/startup.h"

namespace zelm::audit {
namespace {
constexpr std::string_view kTarget = "zelm_hub::audit";
constexpr std::uint64_t kHubMadeBit = std::uint64_t{1} << 63;
std::atomic<std::uint64_t> g_request_counter{0};
}  // namespace

RequestId next_request_id() {
  return RequestId{kHubMadeBit, g_request_counter.fetch_add(1, std::memory_order_relaxed)};
}

AuditEvent admin_mutation_event(std::string principal, std::string_view action, std::string_view detail) {
  AuditEvent event;
  event.request_id = next_request_id();
  event.kind = EventKind::AdminMutation;
  event.fields.principal = std::move(principal);
  event.fields.message.reserve(action.size() + 1 + detail.size());
  event.fields.message.append(action).append(" ").append(detail);
  return event;
}

AuditEvent auth_failure_event(std::string_view surface, std::optional<std::string> client_addr) {
  AuditEvent event;
  event.request_id = next_request_id();
  event.kind = EventKind::AuthFailure;
  event.fields.principal = std::string(kAnonymousPrincipal);
  event.fields.message = std::string(kAuthRejectedAt) + std::string(surface);
  event.fields.source_ip = std::move(client_addr);
  return event;
}

void log_auth_failure_append_error(const AuditError& error, std::string_view surface) {
  log::warn(kTarget, kAuthFailureAppendFailed, {{"error", error.one_line()}, {"surface", surface}});
}

bool stdout_mirror_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZELM_AUDIT_STDOUT");
    return v != nullptr && env_switch_on(std::string_view(v));
  }();
  return enabled;
}

bool inline_commit_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZELM_AUDIT_INLINE_COMMIT");
    return v == nullptr || env_switch_on(std::string_view(v));
  }();
  return enabled;
}

}  // namespace zelm::audit
