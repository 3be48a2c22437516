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
// answered 400 "read body: <cause>".
//
// A route that names a `backend` (a local model server) does more:
//   - before anything may wake the server, a caller whose credential
//     authenticates but who is banned or lacks the "passthrough" grant is
//     refused 403 "forbidden\n" (a credential that does not authenticate is
//     left to the pipeline's 401);
//   - the backend gate (hub/backends/gate.h) may start the server on demand
//     and answers its refusals unchanged;
//   - an internal failure whose text begins with "upstream send to " is
//     retried once, after the upstream's QoS cooldown is cleared and the
//     gate passed again;
//   - a 2xx error body of the speech engine "whisper" becomes its failure
//     answer, with the self-heal decision (backend_answers.h).
// On every route whose backend, or else id, is "whisper", an empty
// transcription of WAV audio under 1 s gains "reason":"too_short".
//
// Threads: any io thread, concurrently; the route tables are read-only.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/server/http.h"

namespace zelm::state {
struct HubState;
}

namespace zelm::backend_supervisor {
class SupervisorRegistry;
}

namespace zelm::installs {
struct InstallContext;
}

namespace zelm::ingress {

// REQUIRES: `state` outlives the awaitable. Without `backends` no local
// model server is supervised here: the gate forwards every call, and a
// speech engine's failure is not this hub's to heal. `install`: the
// request's install context (router.h), handed to the pipeline.
[[nodiscard]] boost::asio::awaitable<net::Response> passthrough(const state::HubState& state, net::Request request);
[[nodiscard]] boost::asio::awaitable<net::Response> passthrough(
    const state::HubState& state, net::Request request,
    std::shared_ptr<backend_supervisor::SupervisorRegistry> backends, installs::InstallContext* install = nullptr);

}  // namespace zelm::ingress
