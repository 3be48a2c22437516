// hub/guards/testing/policy_fixture.h: policy state for tests, from a
// policy document's text.
#pragma once

#include <memory>
#include <string_view>

#include "hub/guards/policy_state.h"

namespace zelm::guards::testing {

// The state a hub holds after loading `text` as its global policy (no local
// document). A text that does not parse or compile is a fault of the test:
// the process ends with the reason on standard error.
[[nodiscard]] std::shared_ptr<PolicyState> policy_state_from(std::string_view text);

}  // namespace zelm::guards::testing
