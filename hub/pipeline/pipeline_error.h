// hub/pipeline/pipeline_error.h: the refusal or failure of a model call.
//
// The request pipeline returns a PipelineError when it does not answer a
// call; the ingress turns each variant into the client's HTTP answer. The
// variants, in this order, are part of the contract: Unauthorized,
// Forbidden, ContentDenied, Throttled, VaultBlocked, Unavailable, Internal,
// BadRequest, ContextOverflow, CredentialRefused. A new variant goes after
// the last one, so the indices of the others stay.
//
// Threads: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelm::pipeline {

// The context-window notice, also the message of a ContextOverflow answer.
// Arguments: estimated tokens, the model as sent, the limit in tokens.
inline constexpr std::string_view kContextNoticeFormat =
    "prompt is at least {} tokens but {}'s effective context is {}; ollama would silently truncate it "
    "(--context-shift)";

struct Unauthorized {};
struct Forbidden {};
struct ContentDenied {};
// A wait as whole seconds and the nanoseconds beyond them (< 10^9).
struct RetryAfter {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};
struct Throttled {
  RetryAfter retry_after;
};
struct VaultBlocked {
  std::vector<std::string> rules;
  std::uint64_t matches = 0;
  std::optional<std::string> masked_body;
};
struct Unavailable {
  std::string message;
};
struct Internal {
  std::string message;  // for the log only; never sent to a client
};
struct BadRequest {
  std::string message;
};
struct ContextOverflow {
  std::string model;
  std::uint64_t estimated_tokens = 0;
  std::uint64_t limit_tokens = 0;
};
// Every upstream tried refused the hub's own credential (401 or 403): the
// operator's key is wrong, not the caller's request. The client gets 502
// with a fixed text; `message` is the last upstream error, for the records.
struct CredentialRefused {
  std::string message;
};

using PipelineError = std::variant<Unauthorized, Forbidden, ContentDenied, Throttled, VaultBlocked, Unavailable,
                                   Internal, BadRequest, ContextOverflow, CredentialRefused>;

}  // namespace zelm::pipeline
