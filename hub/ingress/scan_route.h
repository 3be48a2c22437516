// hub/ingress/scan_route.h: /v1/scan on the main listener.
//
// The handler takes the whole body as UTF-8 text (the framework's body
// refusals, extract.h, come first, before any authentication), then
// authenticates the caller's credential and answers what the vault's rule
// tier would do with the text under the hub-wide mode
// (hub/guards/vault/scan_api.h). A failed authentication counts
// `auth_failures` and answers 401 "unauthorized\n"; a banned principal is
// counted the same way, logged and answered 403 "forbidden\n". Either
// refusal appends an AuthFailure "auth rejected at ingress.scan" with the
// peer's address, coalesced like every refusal (ingress::audit_main_refusal).
// A scan itself is not audited and records no usage.
//
// Threads: the handler may run on any io thread, concurrently.
#pragma once

#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"

namespace zelm::ingress {

inline constexpr std::string_view kScanSurface = "ingress.scan";

// The scan handler over `state` (its vault, metrics and authentication).
// Without a compiled vault or an authentication context it answers as an
// unbuilt feature does.
[[nodiscard]] Handler scan_handler(state::HubState state);

}  // namespace zelm::ingress
