// hub/admin/registry/checks.h: the checks of a registry change before it
// is written, and the reinstall after it.
//
// validate_backend: id rule, "http://" or "https://", not the /v1 path,
// every secret reference (each one, messages joined by "; "; an env
// reference to a hub-internal variable is never looked up), then the extra
// headers in name order (a valid header name and value, and no "$NAME"
// variable: credentials belong in `auth`).
// validate_connector: id rule, model, wire, the backend row (read without
// the writer lock) and its static header form, upstream path, aliases,
// then the connector's own headers as above.
// check_snapshot_compiles: compiles `rows` and builds their route entries
// exactly as an install would, installing nothing.
// rebuild_snapshot_after_write: installs what the store holds now; on
// failure logs ERROR and gives the 500 "snapshot" answer with the cause.
//
// Threads: coroutines on any io thread; store reads go to the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hub/admin/registry/answers.h"
#include "hub/admin/registry/requests.h"
#include "hub/registry/snapshot.h"
#include "hub/registry/store.h"
#include "hub/state/hub_state.h"
#include "net/server/http.h"

namespace zelm::registry::admin {

inline constexpr std::string_view kRebuildFailedLog =
    "registry snapshot rebuild failed after write";

// Nothing, or the refusal answer.
[[nodiscard]] boost::asio::awaitable<std::optional<net::Response>> validate_backend(
    const state::HubState& state, std::string_view id, const BackendReq& req);
[[nodiscard]] boost::asio::awaitable<std::optional<net::Response>> validate_connector(
    const state::HubState& state, std::string_view id, const ConnectorReq& req);
[[nodiscard]] boost::asio::awaitable<std::optional<net::Response>> check_snapshot_compiles(
    const state::HubState& state, const RegistryRows& rows);

struct RebuildFailure {
  net::Response answer;
  std::string error;  // the installation's outermost message
};
[[nodiscard]] boost::asio::awaitable<std::expected<SnapshotSummary, RebuildFailure>>
rebuild_snapshot_after_write(const state::HubState& state);

// The outcome of a change whose write committed: success with `answer`,
// or, when the rebuild failed, its answer with the failure in the result
// ({"rebuild": "failed: <error>"}, merged into `result` when given).
[[nodiscard]] ChangeOutcome committed(
    std::expected<SnapshotSummary, RebuildFailure> rebuilt,
    const std::function<net::Response(const SnapshotSummary&)>& answer,
    std::optional<json::Value> result = std::nullopt);

// The store's scan on the blocking pool.
[[nodiscard]] boost::asio::awaitable<RegistryResult<RegistryRows>> scan_rows(
    const state::HubState& state);

}  // namespace zelm::registry::admin
