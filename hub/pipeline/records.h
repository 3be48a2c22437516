// hub/pipeline/records.h: the usage rows and the stand-alone audit
// events that the stages write.
//
// Recording never fails a call: a row goes to the state's UsageRecorder
// (dropped when there is none) and returns at once; an audit failure is
// only logged.
//
// Threads: any; the functions hold no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "hub/call/usage.h"
#include "hub/pipeline/contract.h"

namespace zelm::state {
struct HubState;
}

namespace zelm::pipeline {

inline constexpr std::string_view kLogTarget = "zelm_hub::pipeline";

// Hands one row to the state's usage recorder, if any.
void write_usage(const state::HubState& state, const UsageRow& row);

// The row of a refused call: the principal's label, the model label,
// `status`, the milliseconds since the call started, no tokens, the
// request's length in, nothing out.
void record_refusal_usage(const state::HubState& state, const CallFacts& call, std::uint16_t status);

}  // namespace zelm::pipeline
