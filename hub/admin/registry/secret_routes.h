// hub/admin/registry/secret_routes.h: the secrets admin routes on the main
// listener. Values never appear in an answer, a log line or an audit
// record.
//
//   GET    /admin/registry/secrets                  admin:read
//   POST   /admin/registry/secrets[?recover]        admin:write  create / restore
//   PUT    /admin/registry/secrets/{scheme}/{name}  admin:write  rotate
//   DELETE /admin/registry/secrets/{scheme}/{name}[?purge] admin:write
// A change that backends use raises the registry version and reinstalls the
// snapshot, so every replica's next install resolves the new value. A
// secret that a backend references is never deleted. Whether a secret
// exists is asked of its provider, not of the resolver's cache. An env name
// that is one of the hub's own variables is refused before anything is
// asked, so no answer tells whether it is set.
//
// Threads: coroutines on any io thread; nothing is held between requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "hub/ingress/router.h"
#include "hub/secrets/secret_ref.h"
#include "hub/state/hub_state.h"

namespace zelm::registry::admin {

[[nodiscard]] boost::asio::awaitable<net::Response> list_secrets(state::HubState state,
                                                                 ingress::RouteRequest routed);
[[nodiscard]] boost::asio::awaitable<net::Response> create_secret(state::HubState state,
                                                                  ingress::RouteRequest routed);
[[nodiscard]] boost::asio::awaitable<net::Response> rotate_secret(state::HubState state,
                                                                  ingress::RouteRequest routed);
[[nodiscard]] boost::asio::awaitable<net::Response> delete_secret(state::HubState state,
                                                                  ingress::RouteRequest routed);

// The ids of the backends (in id order) one of whose references names
// `ref`'s scheme, vault and name, whatever the version; or the store's
// error answer.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, net::Response>>
backends_using_secret(const state::HubState& state, const secrets::SecretRef& ref);

}  // namespace zelm::registry::admin
