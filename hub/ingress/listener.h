// hub/ingress/listener.h: the main (public) listener.
//
// serve_ingress decides whether the demo provisioning route exists, loads
// the TLS materials when both tls_cert and tls_key are set, builds the
// route table over the HubState (whose compression state start-up made)
// and serves HTTPS (ALPN h2 / http/1.1) or plain HTTP (HTTP/1.1, or HTTP/2
// by prior knowledge) on server.bind until `shutdown` completes. Then open
// connections may finish for at most kDrainGrace, in both modes; those
// still open are closed. Plain HTTP binds before the route table is built,
// HTTPS after.
//
// Once bound it logs "ingress listener bound" with the field `addr`, the
// address actually bound (the configured port may be 0).
//
// Errors (chains, outermost first):
//   "load TLS materials" / "load cert=C key=K" / cause
//   "bind HTTP listener" / OS text            (plain mode)
//   "ingress listener exited with error" / cause   (HTTPS, bind included)
//   "HTTP listener exited with error" / cause
//   the route table's error (a plug-in route it cannot take)
//
// Threads: a coroutine on the process runtime.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "hub/ingress/routes.h"
#include "hub/state/hub_state.h"

namespace zelm::ingress {

inline constexpr std::string_view kHttpsListening = "ingress listener (HTTPS)";
inline constexpr std::string_view kHttpListening = "ingress listener (HTTP \u2014 no TLS)";
inline constexpr std::string_view kListenerBound = "ingress listener bound";
inline constexpr std::string_view kLoadTlsContext = "load TLS materials";
inline constexpr std::string_view kLoadCertKeyContext = "load cert={} key={}";  // the two configured paths
inline constexpr std::string_view kHttpsServeContext = "ingress listener exited with error";
inline constexpr std::string_view kHttpBindContext = "bind HTTP listener";
inline constexpr std::string_view kHttpServeContext = "HTTP listener exited with error";
inline constexpr std::string_view kProvisionEmpty =
    "provisioning.secret resolved empty; refusing to register an unguarded token endpoint";
// How long in-flight requests may run on after the shutdown signal, plain or
// TLS; connections still open then are closed, so a stop is always bounded.
inline constexpr std::chrono::seconds kDrainGrace{30};

// The guard from the provisioning section, or nullopt (logged as the
// provisioning rules say). `getenv` is injectable for tests.
[[nodiscard]] std::optional<ProvisionGuard> provision_guard(
    const std::optional<config::ProvisioningCfg>& section,
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

// "provisioning.secret references $NAME but it's not set; ..." for `name`.
[[nodiscard]] std::string provision_unset_message(std::string_view name);

// The socket address of a configured bind address (either family).
[[nodiscard]] boost::asio::ip::tcp::endpoint endpoint_of(const config::SocketAddr& address);

// `connection_executors`: where accepted connections run (the runtime's
// io threads); empty runs them on the caller's executor. `supplied`: the
// handlers of later subsystems for routes of the table (routes.h).
// `priority_executor` (the runtime's, when given): where the listener
// accepts and where a plain connection that opens with "GET /healthz " is
// answered, so the health check never waits behind a loaded worker.
[[nodiscard]] boost::asio::awaitable<Result<void>> serve_ingress(
    std::shared_ptr<const config::Config> config, state::HubState state,
    std::function<boost::asio::awaitable<void>()> shutdown,
    std::vector<boost::asio::any_io_executor> connection_executors = {}, SuppliedRoutes supplied = {},
    boost::asio::any_io_executor priority_executor = {});

}  // namespace zelm::ingress
