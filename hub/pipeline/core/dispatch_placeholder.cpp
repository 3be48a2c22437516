// Stands in for dispatch and recording until they are part of the build:
// every call that passes the stages is answered 503 with a plain reason.
#include "hub/pipeline/core/cache_stage.h"
#include "hub/pipeline/core/dispatch.h"

namespace zelm::pipeline {

boost::asio::awaitable<PipelineResult> dispatch_and_record(const state::HubState& state, CallFacts& call) {
  PipelineResult result = std::unexpected(PipelineError(Unavailable{"dispatch is not built yet\n"}));
  (void)cache_stage::record_cache_disposition(state, call, result);
  co_return result;
}

}  // namespace zelm::pipeline
