// hub/call/pipeline_error.h: the refusal or failure of a model call.
//
// The request pipeline returns a PipelineError when it does not answer a
// call; the ingress turns each variant into the client's HTTP answer. The
// variants, in this order, are part of the contract: Unauthorized,
// Forbidden, ContentDenied, Throttled, VaultBlocked, Unavailable, Internal,
// BadRequest, ContextOverflow, BadGateway. A new variant goes after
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
// The upstream gave no usable answer: every member of the chain refused the
// hub's own credential (401 or 403), an answer was not one (over the body
// limit, a 1xx final status, a redirect elsewhere), or the connection broke
// before the answer was whole. The client gets `status` (502; 504 when the
// upstream went silent or ran past the whole-call bound) with `message` as
// its plain-text body, so it should name what the operator can fix.
struct BadGateway {
  std::string message;
  unsigned status = 502;
};

using PipelineError = std::variant<Unauthorized, Forbidden, ContentDenied, Throttled, VaultBlocked, Unavailable,
                                   Internal, BadRequest, ContextOverflow, BadGateway>;

}  // namespace zelm::pipeline
