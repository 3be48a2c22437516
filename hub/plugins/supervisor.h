// hub/plugins/supervisor.h: the connector supervisor: the WebAssembly
// connectors of the connectors directory and their calls.
//
// Loading. `read_connector_manifests` reads I.toml beside every I.wasm (a
// default manifest when it is absent; the id is always I) and completes
// their transports; `connectors_missing_auth` names the connectors whose
// manifest requires a `[[connector_auth]]` entry that is not configured
// (withheld: neither loaded nor listed). `load_connector_dir` compiles
// every component into the connector table at start-up; `reload` builds a
// new table and manifest list from the directory and installs both whole,
// or changes nothing on failure.
//
// Calls. `call_infer` instantiates the connector afresh in a new store and
// calls its `zelm:connector/inference@0.1.0` `infer`; `open_stream` calls
// `zelm:connector/streaming@0.1.0` `infer-stream` and pumps the stream's
// `read` into a channel of 4 chunks, ending when the stream ends, fails, or
// the reader has gone. Guest code runs on the blocking pool, never on an io
// thread, each store capped at kConnectorMemory, each call and each stream
// read bounded by its deadline (a guest that spins traps at it). The
// connector's outgoing requests go through ComponentSender (its
// allow-list, QoS gate and credentials), their transfers on the io thread
// of the coroutine that made the call; after a whole call, a response
// clears the cooldowns of the upstreams it contacted and an error starts or
// lengthens them.
//
// Write-once items (metrics, QoS limiter, outbound credentials,
// per-connector environment, withheld set) are set by start-up before any
// request; a later set leaves the first value.
//
// Threads: every member may be used from any thread. The connector table's
// lock is held only to look up or replace entries, never across a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/metrics/hub_metrics.h"
#include "hub/config/config.h"
#include "hub/config/manifests.h"
#include "hub/egress/egress.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/qos_limiter.h"
#include "hub/plugins/component_error.h"
#include "hub/plugins/egress_auth.h"
#include "hub/plugins/egress_client.h"
#include "hub/stream/chunk_stream.h"
#include "net/runtime/blocking_pool.h"
#include "net/runtime/swappable.h"
#include "wasm/component/component.h"

namespace zelm::plugins {

inline constexpr std::uint32_t kConnectorMemoryMiB = 256;
inline constexpr std::chrono::seconds kConnectorDeadline{120};
inline constexpr std::size_t kStreamQueue = 4;

using ManifestList = std::vector<config::ConnectorManifest>;
using ConnectorEnvironment = std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>>;

// One connector request, as the component receives it.
struct ConnectorRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ConnectorResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using InferResult = std::expected<ConnectorResponse, ComponentCallError>;
using StreamResult = std::expected<std::unique_ptr<pipeline::ChunkReceiver>, ComponentCallError>;

// Manifests of `dir`, sorted by id. Errors: "read connectors dir", "read
// dir entry", "read manifest {}", "parse manifest {}" (over the reader's
// message). A directory that cannot be examined gives none.
[[nodiscard]] Result<ManifestList> read_connector_manifests(const std::string& dir);
// The sorted ids of manifests requiring credentials that `entries` lacks.
[[nodiscard]] std::vector<std::string> connectors_missing_auth(const ManifestList& manifests,
                                                               const std::vector<config::ConnectorAuthCfg>& entries);
// The manifests `principal` may use, in list order.
[[nodiscard]] ManifestList visible_manifests(const ManifestList& manifests, const guards::PolicyState& policy,
                                             std::string_view principal, std::span<const std::string> groups);

struct SupervisorOptions {
  runtime::BlockingPool* blocking = nullptr;  // REQUIRES: set, outlives the supervisor
  std::shared_ptr<const pipeline::egress::EgressState> egress;
  std::shared_ptr<const EgressClient> client;  // null: components cannot send
  std::uint64_t max_request_body = 16 * 1024 * 1024;
  // The bound of a whole stream from its opening, as for a proxy call
  // (`server.upstream_call_max_seconds`); zero: none. Past it the stream
  // ends with kStreamTooLong.
  std::chrono::milliseconds stream_max{600'000};
};

inline constexpr std::string_view kStreamTooLong = "connector stream exceeded upstream_call_max_seconds";

class ConnectorSupervisor {
 public:
  explicit ConnectorSupervisor(SupervisorOptions options);

  // Start-up: every component of `dir` into the table ("connector loaded"
  // per component); withheld ones are skipped with a warning. Answers the
  // number loaded. Errors: "read_dir {}", "invalid connector filename: {}",
  // "read {}", "compile {}".
  [[nodiscard]] Result<std::size_t> load_connector_dir(const std::string& dir);
  // The admin reload: the table replaced whole, then the manifest list
  // (proxy-mode manifests carried over). Answers the number loaded; a
  // missing directory changes neither the table nor the manifest list and
  // answers 0. A failure changes nothing.
  [[nodiscard]] Result<std::size_t> reload(const std::string& dir);

  // The loaded ids, sorted.
  [[nodiscard]] std::vector<std::string> list_connector_ids() const;
  [[nodiscard]] bool has_connector(std::string_view id) const;

  // The shared manifest list (never null).
  [[nodiscard]] std::shared_ptr<const ManifestList> manifests() const { return manifests_->load(); }
  void install_manifests(ManifestList list);

  // Write-once items.
  void set_metrics(std::shared_ptr<metrics::HubMetrics> m);
  void set_qos(std::shared_ptr<guards::QosLimiter> q);
  void set_egress_auth(std::shared_ptr<const EgressAuthTable> t);
  void set_environment(std::shared_ptr<const ConnectorEnvironment> env);
  void set_withheld(std::set<std::string, std::less<>> ids);
  [[nodiscard]] bool withheld(std::string_view id) const;

  // One whole call on behalf of `principal` (empty: none). Synchronous:
  // REQUIRES a thread that may block (the plug-in dispatch import).
  // `near`: where the call's outgoing transfers run (see
  // EgressClient::send); empty: the egress client's lanes.
  [[nodiscard]] InferResult call_infer_blocking(const std::string& principal, const std::string& connector_id,
                                                ConnectorRequest request, std::chrono::steady_clock::time_point deadline,
                                                const boost::asio::any_io_executor& near = {});
  // The same on the blocking pool, its transfers near the caller.
  [[nodiscard]] boost::asio::awaitable<InferResult> call_infer(std::string principal, std::string connector_id,
                                                               ConnectorRequest request,
                                                               std::chrono::steady_clock::time_point deadline);
  // Opens a stream: the receiving end of its chunk channel (no framing).
  // `deadline` bounds the set-up; each read has kConnectorDeadline.
  [[nodiscard]] boost::asio::awaitable<StreamResult> open_stream(std::string principal, std::string connector_id,
                                                                 ConnectorRequest request,
                                                                 std::chrono::steady_clock::time_point deadline);

  struct Items;  // the write-once items, as a call sees them

 private:
  [[nodiscard]] std::shared_ptr<const wasm::component::Component> find(std::string_view id) const;
  [[nodiscard]] std::shared_ptr<const Items> items() const;

  SupervisorOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const wasm::component::Component>, std::less<>> table_;  // GUARDED_BY(mu_)
  std::shared_ptr<Items> items_;                                                              // GUARDED_BY(mu_)
  std::shared_ptr<runtime::Swappable<ManifestList>> manifests_;
};

}  // namespace zelm::plugins
