// hub/ingress/passthrough_route.h: the `[[proxies]]`
// passthrough route, the main listener's fallback for every path no other
// route takes.
//
// The route does not talk to the upstream itself: it finds the route of
// the path (none: 501 "not implemented\n"), reads the caller's credential
// and cache directives, builds the forwarded header list (forwarding.h) and
// hands a PipelineRequest for the connector "passthrough" to
// pipeline::handle, which authenticates, admits, scans, dispatches and
// records. It then shapes the answer:
//   - a refusal: the ingress's mapping of the PipelineError;
//   - the status as dispatch recorded it when 100..999, else 502;
//   - a streamed answer is relayed chunk by chunk; its content type is the
//     upstream's when it sent one, else "text/event-stream" for a 2xx;
//   - a whole answer outside 2xx: "application/octet-stream"; a whole 2xx
//     answer: its own valid content type, else one sniffed from the body;
//   - the cache status and context-warning headers as the pipeline left
//     them.
// The body may be at most 10,000,000 bytes; a longer or unreadable one is
// answered 400 "read body: <cause>". Routes that name a supervised local
// backend pass straight through: the backend gate, its retry and the
// speech-engine checks come with the local backends.
//
// Threads: any io thread, concurrently; the route tables are read-only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "net/server/http.h"

namespace zelm::state {
struct HubState;
}

namespace zelm::ingress {

// REQUIRES: `state` outlives the awaitable.
[[nodiscard]] boost::asio::awaitable<net::Response> passthrough(const state::HubState& state, net::Request request);

}  // namespace zelm::ingress
