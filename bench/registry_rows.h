// bench/registry_rows.h: the registry rows the registry benchmarks share,
// and a way to run a coroutine to its end on a context of the caller's.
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
#include "hub/registry/store.h"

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

// Runs `a` on `io` until it ends (io is restarted first).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  io.restart();
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace zelm::registry::bench
