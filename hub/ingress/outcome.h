// hub/ingress/outcome.h: a pipeline refusal as the client's HTTP answer, and
// the one place that sets the context-window warning header.
//
// Failure bodies: plain text ("unauthorized\n", text/plain; charset=utf-8)
// or compact JSON whose members are written in ascending name order
// (application/json); texts in JSON bodies that are not valid UTF-8 have
// their ill-formed bytes replaced by U+FFFD, so the body is always JSON. An Internal error's message is logged (target
// "zelm_hub::ingress", "pipeline internal error", field `error`) and never
// sent: the client reads only "internal error\n".
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hub/call/pipeline_error.h"
#include "net/server/http.h"

namespace zelm::ingress {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";
inline constexpr std::string_view kContextWarningHeader = "x-zelm-context-warning";
inline constexpr std::string_view kUnauthorizedBody = "unauthorized\n";
inline constexpr std::string_view kForbiddenBody = "forbidden\n";
inline constexpr std::string_view kRateLimitBody = "rate limit\n";
inline constexpr std::string_view kInternalErrorBody = "internal error\n";
inline constexpr std::string_view kPipelineInternalError = "pipeline internal error";
inline constexpr std::string_view kVaultBlockedCode = "vault_blocked";
inline constexpr std::string_view kContextOverflowCode = "context_overflow";
inline constexpr std::string_view kRetryAfterHeader = "retry-after";
// Arguments: estimated tokens, model, limit tokens.
inline constexpr std::string_view kContextOverflowFormat = pipeline::kContextNoticeFormat;

[[nodiscard]] net::Response pipeline_error_response(pipeline::PipelineError error);

// Sets the warning header (replacing any) unless the text is absent or holds
// a control byte other than tab.
void set_context_warning_header(net::Headers& headers, const std::optional<std::string>& warning);

// The Retry-After value: the whole seconds of the wait (its fraction
// dropped), at least 1.
[[nodiscard]] std::uint64_t retry_after_seconds(const pipeline::RetryAfter& wait);

// "prompt is at least {estimated} tokens but {model}'s effective context is {limit}; ..."
[[nodiscard]] std::string context_overflow_warning(const pipeline::ContextOverflow& overflow);

}  // namespace zelm::ingress
