/*
 * Fills a usage row from the facts of a refused call and passes it to write_usage(), which holds
 * the check for a missing recorder.
 */
#include "hub/pipeline/records.h"

#include "hub/state/hub_state.h"

namespace zelm::pipeline {

void write_usage(const state::HubState& state, const UsageRow& row) {
  if (state.usage) state.usage->record_request(row);
}

void record_refusal_usage(const state::HubState& state, const CallFacts& call, std::uint16_t status) {
  // Tokens and outgoing bytes are zero, as dispatch answered nothing; the request's size is still
  // counted.
  write_usage(state, UsageRow{.principal = call.principal.principal,
                              .model = call.model_label,
                              .status = status,
                              .latency_ms = call.elapsed_ms(),
                              .input_tokens = 0,
                              .output_tokens = 0,
                              .bytes_in = call.request_bytes,
                              .bytes_out = 0});
}

}  // namespace zelm::pipeline
