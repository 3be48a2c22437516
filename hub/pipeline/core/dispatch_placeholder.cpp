// Stands in for dispatch and recording until they are part of the build:
// every call that passes the stages is answered 503 with a plain reason.
#include "hub/pipeline/core/dispatch.h"

namespace zelm::pipeline {

boost::asio::awaitable<PipelineResult> dispatch_and_record(const state::HubState&, CallFacts&) {
  co_return std::unexpected(PipelineError(Unavailable{"dispatch is not built yet\n"}));
}

}  // namespace zelm::pipeline
