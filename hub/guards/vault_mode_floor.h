// hub/guards/vault_mode_floor.h: the vault-mode word a call runs under,
// with the hub's configured mode as the floor of what a local policy says.
//
// The merged policy (build_state) takes the stricter word where both
// documents name a mode for an entry, and the local word where only the
// local document does. That last word must not weaken the hub's own mode:
// a local policy may only strengthen it. vault_mode_for() here answers the
// word as guards::vault_mode_for() does, except that a word which only the
// local document gives counts as no less than `configured`.
//
// Reads the enforced and the global documents of `state` anew on every
// call; safe from any thread, as the PolicyState's snapshots are.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hub/config/config.h"
#include "hub/guards/policy_state.h"

namespace zelm::guards {

[[nodiscard]] std::optional<std::string> vault_mode_for(const PolicyState& state, std::string_view principal,
                                                        std::span<const std::string> groups,
                                                        config::VaultMode configured);

}  // namespace zelm::guards
