// hub/pipeline/context_window.h: the context-window check of a model
// call.
//
// The prompt's size in tokens is estimated from the request body (a
// quarter of the bytes of its string values; a quarter of its length when
// it is over 2 MiB) and held against the effective context length known
// for the body's model (`ContextLimits`, looked up trimmed, then with
// ":latest"). A prompt strictly over the limit gets the notice text
// (kContextNoticeFormat) in the caller's notice slot and a WARN line
// "prompt exceeds the model's effective context window", and the
// over_context counter of the model's performance entry goes up by one; with
// `refuse_over_limit` the call is refused with ContextOverflow after one
// Error audit event ("context_overflow: refused for <principal>", status
// 413, carrying the notice and the caller's real principal) and a usage row
// with status 413. Otherwise the notice travels on to the final record.
//
// Threads: on the call's task; the limits table is locked for the lookup
// only, the performance table for the counter only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "hub/pipeline/contract.h"

namespace zelm::state {
struct HubState;
struct ContextLimits;
}

namespace zelm::pipeline::context_window {

inline constexpr std::string_view kOverLimit = "prompt exceeds the model's effective context window";
inline constexpr std::string_view kRefusedFor = "context_overflow: refused for ";
inline constexpr std::string_view kAuditFailed = "context_overflow audit append failed";

// The summed UTF-8 lengths of every string value in `value` (object keys
// not counted), saturating.
[[nodiscard]] std::uint64_t json_text_bytes(const json::Value& value);

// The prompt estimate in tokens of `body`, or none (empty, not a JSON
// object, or not JSON).
[[nodiscard]] std::optional<std::uint64_t> prompt_estimate(const BodyFields& body);

// The limit of `model`: the entry of the name without surrounding
// whitespace, else of that name + ":latest".
[[nodiscard]] std::optional<std::uint64_t> limit_for(const state::ContextLimits& limits, std::string_view model);

// Whether check() could find a limit for `call`: it names a model and the
// hub keeps limits. Without one, check() does nothing and need not run.
[[nodiscard]] bool may_apply(const state::HubState& state, const CallFacts& call);

// Runs the check on `call` (body_model, body, principal); a refusal is
// answered, otherwise the notice (if any) is in call.context_notice.
[[nodiscard]] boost::asio::awaitable<std::optional<PipelineError>> check(const state::HubState& state,
                                                                        CallFacts& call);

}  // namespace zelm::pipeline::context_window
