/*
 * Sets up what a single component call runs in and narrows the credentials it may use.
 * new_component_run caps the store, builds the WASI context around the run's waker, takes the
 * cached linker and binds context and sender to the store; it leaves `instance` null.
 * own_credentials cuts the full table down to one entry, in the form component_sender takes as
 * `auth`.
 */
#include "hub/plugins/component_run.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/log/log.h"
#include "wasm/wasi/http.h"

namespace zelm::plugins {

std::shared_ptr<const wasm::component::Linker> component_linker(std::uint64_t max_request_body) {
  static std::mutex mu;
  static std::map<std::uint64_t, std::shared_ptr<const wasm::component::Linker>> prepared;
  // Held while a linker is built, so two first callers with the same bound cannot both build it.
  // Entries stay for the life of the process, one for each distinct bound.
  std::lock_guard lock(mu);
  auto& linker = prepared[max_request_body];
  if (!linker) {
    auto made = std::make_shared<wasm::component::Linker>();
    wasm::wasi::add_to_linker(*made);
    wasm::wasi::http::HttpOptions http;
    http.max_request_body = max_request_body;
    wasm::wasi::http::add_http_to_linker(*made, http);
    // Stored only once both add calls have returned: if one throws, the slot stays null and the
    // next caller builds again.
    linker = std::move(made);
  }
  return linker;
}

std::unique_ptr<ComponentRun> new_component_run(RunSetup setup) {
  wasm::StoreLimits limits;
  // A MiB is 16 pages, so the default 256 MiB gives 4096 pages. The cap of 4096 MiB gives 65536
  // pages, the whole of a 32-bit address space.
  limits.max_memory_pages = std::min<std::uint32_t>(setup.memory_mib, 4096) * 16;  // 64 KiB pages
  auto run = std::make_unique<ComponentRun>(limits);
  run->context = std::make_shared<wasm::wasi::Context>(context_options(run->waker, std::move(setup.environment)));
  run->sender = std::move(setup.sender);
  run->linker = component_linker(setup.max_request_body);
  wasm::wasi::bind_to_store(run->store, run->context);
  wasm::wasi::http::bind_to_store(run->store, run->context, run->sender);
  return run;
}

std::shared_ptr<ComponentSender> component_sender(std::shared_ptr<const EgressClient> client,
                                                  std::shared_ptr<const pipeline::egress::EgressState> egress,
                                                  const std::string& name,
                                                  std::shared_ptr<const EgressAuthTable> auth) {
  ConnectorGate gate{name, std::nullopt, std::move(egress), nullptr, nullptr};
  gate.upstream = false;
  return std::make_shared<ComponentSender>(std::move(client), name, std::move(auth), std::move(gate));
}

std::shared_ptr<const EgressAuthTable> own_credentials(const std::string& name, const EgressAuthTable& table,
                                                       const std::function<bool(std::string_view)>& is_connector) {
  if (is_connector && is_connector(name)) {
    log::warn("zelm_hub::egress", kComponentNamedLikeConnector, {{"component", name}});
    return nullptr;
  }
  auto found = table.find(name);
  if (found == table.end()) return nullptr;
  // A fresh table with this one entry, so the sender never holds another component's credentials.
  auto own = std::make_shared<EgressAuthTable>();
  own->emplace(found->first, found->second);
  return own;
}

}  // namespace zelm::plugins
