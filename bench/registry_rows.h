// bench/registry_rows.h: the registry rows the registry benchmarks share,
// and a way to run a coroutine to its end on a context of the caller's.
//
// with_memory_registry() readies `state` for installs: a memory registry
// (with `models` as its configured aliases), the default secrets, `pool`,
// an empty route table with its client on `io`, and an empty alias map.
// False when a part could not be made.
//
// bench_rows() gives `backends` generic backends b0000.. and `connectors`
// OpenAI-chat connectors c00000.., connector i on backend i % backends, as
// the store writes them.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "hub/registry/records.h"
#include "hub/registry/snapshot.h"
#include "hub/registry/store.h"
#include "hub/secrets/secrets.h"
#include "hub/state/hub_state.h"
#include "hub/store/mem_kv.h"
#include "hub/upstream/proxy.h"

namespace zelm::registry::bench {

inline std::string connector_name(int i) { return fmt::format("c{:05}", i); }

inline std::vector<RegistryStore::RowWrite> bench_rows(int backends, int connectors) {
  std::vector<RegistryStore::RowWrite> rows;
  rows.reserve(static_cast<std::size_t>(backends + connectors));
  for (int b = 0; b < backends; ++b) {
    Backend row;
    row.id = fmt::format("b{:04}", b);
    row.kind = BackendKind::Generic;
    row.base_url = "http://127.0.0.1:9";
    row.version = 1;
    rows.push_back({std::string(kBackendsNs), row.id, encode_backend_row(row)});
  }
  for (int c = 0; c < connectors; ++c) {
    Connector row;
    row.id = connector_name(c);
    row.backend_id = fmt::format("b{:04}", c % backends);
    row.model = "m";
    row.wire = std::string(kWireOpenAiChat);
    row.version = 1;
    rows.push_back({std::string(kConnectorsNs), row.id, encode_connector_row(row)});
  }
  return rows;
}

inline bool with_memory_registry(state::HubState& state, runtime::BlockingPool& pool, boost::asio::io_context& io,
                                 std::vector<config::ModelAliasCfg> models = {}) {
  auto opened = RegistryStore::open(store::make_memory_store());
  if (!opened) return false;
  auto reg = placeholder_state();
  reg->store = *opened;
  reg->models = std::move(models);
  state.registry = reg;
  state.secrets = secrets::make_default_secrets();
  state.blocking = &pool;
  auto client = net::HttpClient::create(io.get_executor());
  if (!client) return false;
  state.proxy_registry = std::make_shared<runtime::Swappable<pipeline::proxy::ProxyRegistry>>(
      pipeline::proxy::ProxyRegistry{{}, std::move(*client), nullptr});
  state.model_aliases = std::make_shared<runtime::Swappable<AliasMap>>(std::make_shared<const AliasMap>());
  return true;
}

// Runs `a` on `io` until it ends (io is restarted first).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  io.restart();
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace zelm::registry::bench
