/*
 * Gathers the vault stage's parts from the hub state; the policy source is made only when a policy
 * is set, and is otherwise null.
 */
#include "hub/pipeline/vault_parts.h"

#include "hub/state/hub_state.h"

namespace zelm::pipeline {

vault::VaultStage::Parts vault_stage_parts(const state::HubState& state) {
  return vault::VaultStage::Parts{
      .vault = state.vault,
      .tokens = state.vault_tokens,
      .policy = state.policy ? vault::policy_vault_source(state.policy, state.vault->mode()) : nullptr,
      .components = state.vault_components,
      .metrics = state.metrics,
  };
}

}  // namespace zelm::pipeline
