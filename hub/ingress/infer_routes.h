// hub/ingress/infer_routes.h: the handlers that hand a request to the
// request pipeline: POST /v1/infer/{connector}[/{model}] and, when the
// passthrough table has entries, the fallback for unmatched paths.
//
// The inference handler takes, in order: a hold on the shared state,
// the percent-decoded path segments (a segment that is not UTF-8 after
// decoding is answered 400 "Invalid URL: ..."), the peer address, the
// headers and the whole body (already decoded by the compression layer and
// bounded by the route's limit), and answers what the pipeline's inference
// entry answers. It decides nothing about the call itself.
//
// Until the pipeline's entries are installed in the state, both handlers
// answer 501 "not implemented\n", as an unconfigured feature does.
//
// Threads: any io thread; a handler holds no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"

namespace zelm::ingress {

inline constexpr std::string_view kInvalidUrlPrefix = "Invalid URL: ";
inline constexpr std::string_view kSegmentNotUtf8 = "a path segment is not valid UTF-8 after percent-decoding";

// %XX (either case) becomes its byte; a '%' not followed by two hex digits
// stays as it is. Answers nullopt when the result is not valid UTF-8.
[[nodiscard]] std::optional<std::string> decode_path_segment(std::string_view raw);

// The state a handler serves its calls with: each call holds it for the
// call's whole life (the handler may be replaced meanwhile), which costs a
// reference count instead of a copy of every handle per call.
[[nodiscard]] std::shared_ptr<const state::HubState> share(state::HubState state);

// 400 "Invalid URL: ..." for a path segment decode_path_segment refused.
[[nodiscard]] net::Response invalid_url_response();

// The handler for both inference paths; the model comes from the capture
// "model" when the path has it. The request's install context goes to the
// pipeline, whose authentication completes it.
[[nodiscard]] Handler infer_handler(state::HubState state);

// Hands any unmatched request to the local-backend passthrough.
[[nodiscard]] Handler passthrough_fallback(state::HubState state);

}  // namespace zelm::ingress
