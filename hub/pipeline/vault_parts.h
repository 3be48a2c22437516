// hub/pipeline/vault_parts.h: the vault stage as the shared state
// configures it, for every entry that scans what a caller sends (the
// pipeline's own vault stage, the WebSocket bridge).
//
// Threads: any; reads handles of the state that never change.
#pragma once

#include "hub/guards/vault/vault_stage.h"

namespace zelm::state {
struct HubState;
}

namespace zelm::pipeline {

// The compiled rules, the token store, the policy's per-principal modes
// and the metrics of `state`; no scanner components.
// REQUIRES: state.vault and state.vault_tokens are set.
[[nodiscard]] vault::VaultStage::Parts vault_stage_parts(const state::HubState& state);

}  // namespace zelm::pipeline
