// hub/state/registry_install.h: installing a routing snapshot into the
// shared state.
//
// install_snapshot() reads the registry rows, resolves the backends'
// secrets, compiles (hub/registry/snapshot.h), builds the route entries
// (placeholders expanded once, here) and then replaces, in this order, the
// proxy route table, the model alias map and the policy's tier overlay,
// then records the installed version and counts. The outbound client of the
// installed route table is kept (its pool and keep-alives); only the
// entries are rebuilt. Every connector id new to the route table, or gone
// from it, leaves the dispatch failure set and the learned context limits,
// so a connector that becomes routable starts afresh. A failure anywhere
// before the first swap replaces nothing.
//
// One install at a time: the registry's install gate is held from the row
// scan to the last store, so the install that scanned last publishes last.
//
// Threads: a coroutine on any executor; store reads run on the state's
// blocking pool.
#pragma once

#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "hub/registry/snapshot.h"
#include "hub/state/hub_state.h"

namespace zelm::state {

inline constexpr std::string_view kSnapshotInstalled = "registry: snapshot installed";

// The snapshot of `rows` with its route entries (placeholders expanded),
// built as an install builds them but published nowhere: what a change
// would install. REQUIRES: state.registry and state.secrets are set.
struct CompiledRoutes {
  registry::CompiledSnapshot snapshot;
  std::map<std::string, pipeline::proxy::ProxyConnectorEntry> entries;
};
[[nodiscard]] boost::asio::awaitable<Result<CompiledRoutes>> compile_routes(const HubState& state,
                                                                            const registry::RegistryRows& rows);

// REQUIRES: state.registry, state.secrets, state.blocking and
// state.proxy_registry are set.
[[nodiscard]] boost::asio::awaitable<Result<registry::SnapshotSummary>> install_snapshot(const HubState& state);

// The installed route table, or null before the proxy connector stage.
[[nodiscard]] std::shared_ptr<const pipeline::proxy::ProxyRegistry> proxy_routes(const HubState& state);

}  // namespace zelm::state
