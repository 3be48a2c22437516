// hub/audit/records.h: the records every subsystem appends for
// administrative changes and refused credentials, the process-wide request
// id counter and the standard-output switch.
//
// Both builders return the event for the caller to append (with
// AuditLog::append or async_append); the awaiting and the reaction to a
// failure are the caller's (audit-first handlers refuse their change; auth
// failures only log, see log_auth_failure_append_error).
//
// Threads: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hub/audit/audit_error.h"
#include "hub/audit/event.h"

namespace zelm::audit {

inline constexpr std::string_view kAuthRejectedAt = "auth rejected at ";
inline constexpr std::string_view kAnonymousPrincipal = "anonymous";
inline constexpr std::string_view kAuthFailureAppendFailed = "AuthFailure audit append failed";

// A fresh hub-made request id: top bit set, the next value of the one
// process-wide counter (starting at 0) in the low 64 bits.
[[nodiscard]] RequestId next_request_id();

// AdminMutation by `principal` with the message action + " " + detail.
[[nodiscard]] AuditEvent admin_mutation_event(std::string principal, std::string_view action,
                                              std::string_view detail);
// AuthFailure by "anonymous": "auth rejected at " + surface; source_ip when given.
[[nodiscard]] AuditEvent auth_failure_event(std::string_view surface, std::optional<std::string> client_addr);
// The WARN line of a failed AuthFailure append (fields error, surface).
void log_auth_failure_append_error(const AuditError& error, std::string_view surface);

// The ZELM_AUDIT_STDOUT switch, read once per process.
[[nodiscard]] bool stdout_mirror_enabled();
// The ZELM_AUDIT_INLINE_COMMIT switch (AuditLogOptions::inline_commit),
// read once per process: on when unset, else on only for an on word
// ("0", "off" and any other value turn inline commits off).
[[nodiscard]] bool inline_commit_enabled();

}  // namespace zelm::audit
