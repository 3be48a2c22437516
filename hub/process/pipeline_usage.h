// hub/process/pipeline_usage.h: the pipeline's usage seam served by the
// usage rollup.
//
// The pipeline hands one row per call to a `pipeline::UsageRecorder`; this
// builds the one the hub installs: each row goes to usage::record_request
// on a recorder over the store chosen at start-up, so the call pays for a
// few copies and at most one hand-off to the blocking pool; the rows are
// written in summed rounds (hub/observability/usage_recorder.h), and
// flush() writes what is pending.
#pragma once

#include <cstddef>
#include <memory>

#include "hub/call/usage.h"
#include "hub/observability/usage_store.h"

namespace zelm::runtime {
class BlockingPool;
}

namespace zelm::process {

// REQUIRES: `pool` outlives every call of the answer.
[[nodiscard]] std::shared_ptr<pipeline::UsageRecorder> pipeline_usage(std::shared_ptr<usage::UsageStore> store,
                                                                      runtime::BlockingPool& pool,
                                                                      std::size_t writers);

}  // namespace zelm::process
