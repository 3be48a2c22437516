// hub/pipeline/pipeline.h: the one road of every model call.
//
// pipeline::handle runs, in this order (pipeline.cpp writes it once):
//    1. entry bookkeeping: start instant, stage timings, alias resolution;
//    2. authentication                                   mark "auth"
//    3. model label and alias model;
//    4. ban check, tier label, principal directory note;
//    5. QoS admission                                    mark "qos"
//    6. connector ACL                                    mark "policy"
//    7. content policy                                   mark "content_policy"
//    8. vault mode, tier 1 and tier 2                    marks "vault_tier1", "vault_tier2"
//    9. context-window check, then the cache stage (a hit answers from here);
//   10. dispatch and recording (dispatch.h), a call that goes upstream
//       within its principal's bound of calls in flight.
// A stage that refuses the call counts, logs and records what it must and
// returns its PipelineError; nothing after it runs. QoS comes before the
// grant and the content rules, so a caller's refused calls are rate
// limited like its others, and a throttled caller costs no policy work.
//
// A call whose task is cancelled before dispatch (the listener does so when
// the client goes away) is recorded as cancelled where it stops, in place
// of any refusal the cancelled stage would have made, and the awaitable
// ends with operation_aborted:
//   - before the principal is known: an Error event "cancelled" by
//     "anonymous" from the source address, with the status
//     kCancelledStatus, coalesced per source address like the refusal
//     events (audit/refusal_events.h); nothing else;
//   - after it: INFO "call cancelled: the client went away" (principal,
//     connector, latency_ms), a usage row of status kCancelledStatus and an
//     Error event "cancelled" by the principal, coalesced per principal.
// From dispatch on, dispatch_and_record records it (dispatch.h).
//
// Threads: runs on the caller's task and spawns nothing of its own besides
// the background records; a caller that drops the awaitable stops the call
// at its current suspension point.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "hub/pipeline/contract.h"
#include "hub/pipeline/dispatch.h"

namespace zelm::state {
struct HubState;
}

namespace zelm::pipeline {

struct HandleOptions {
  // Takes the place of dispatch_and_record (tests).
  DispatchFn dispatch;
  // The clock of the stage timings and latencies; null: the system clock.
  const time::Clock* clock = nullptr;
};

// REQUIRES: `state` outlives the awaitable, and so do the records that
// `request` points to.
[[nodiscard]] boost::asio::awaitable<PipelineResult> handle(const state::HubState& state, PipelineRequest request,
                                                           HandleOptions options = {});

}  // namespace zelm::pipeline
