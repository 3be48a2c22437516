// hub/plugins/component_run.h: what one call of a component that gets WASI
// and wasi:http (a connector, a vault component, an audit sink) runs in,
// and the outbound credentials of the kinds that are no connector.
//
// A ComponentRun is built afresh for every call: a store capped at the
// kind's memory, the WASI context with the kind's environment and the
// sender that holds the component's outgoing requests, both bound to the
// store. The linker (WASI 0.2.6 and wasi:http) is not the call's: it is
// prepared once per request-body bound and shared by every call, its host
// functions finding the call's context and sender through the store. The
// run is dropped with the call.
//
// Threads: a run belongs to the one thread that drives its call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/plugins/driver.h"
#include "hub/plugins/egress_auth.h"
#include "hub/plugins/egress_client.h"
#include "wasm/component/instance.h"
#include "wasm/core/runtime.h"
#include "wasm/wasi/wasi.h"

namespace zelm::plugins {

inline constexpr std::string_view kComponentNamedLikeConnector =
    "component name is a connector id; no credentials applied";

struct ComponentRun {
  explicit ComponentRun(wasm::StoreLimits limits) : store(limits) {}
  wasm::Store store;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::shared_ptr<wasm::wasi::Context> context;
  std::shared_ptr<ComponentSender> sender;
  std::shared_ptr<const wasm::component::Linker> linker;
  std::unique_ptr<wasm::component::Instance> instance;  // destroyed first
};

// The shared linker of the component calls whose outgoing bodies are
// bounded by `max_request_body`: built on first use, then the same one.
// Thread-safe.
[[nodiscard]] std::shared_ptr<const wasm::component::Linker> component_linker(std::uint64_t max_request_body);

struct RunSetup {
  std::uint32_t memory_mib = 256;
  std::vector<std::pair<std::string, std::string>> environment;
  std::shared_ptr<ComponentSender> sender;  // REQUIRES: set
  std::uint64_t max_request_body = 16 * 1024 * 1024;
};

[[nodiscard]] std::unique_ptr<ComponentRun> new_component_run(RunSetup setup);

// The sender of a vault component or sink named `name`: the allow-list of
// `egress`, then the credentials of `auth` (null: none).
[[nodiscard]] std::shared_ptr<ComponentSender> component_sender(
    std::shared_ptr<const EgressClient> client, std::shared_ptr<const pipeline::egress::EgressState> egress,
    const std::string& name, std::shared_ptr<const EgressAuthTable> auth);

// The credentials a vault component or sink named `name` gets: the one
// entry of `table` keyed by its name, or none. A name that `is_connector`
// knows gets none, with the warning kComponentNamedLikeConnector (field
// `component`), so a component never sends with a connector's credentials.
[[nodiscard]] std::shared_ptr<const EgressAuthTable> own_credentials(
    const std::string& name, const EgressAuthTable& table, const std::function<bool(std::string_view)>& is_connector);

}  // namespace zelm::plugins
