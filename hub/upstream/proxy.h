// hub/upstream/proxy.h: the proxy connector registry.
//
// A proxy connector forwards a model call by one HTTP POST to a fixed
// upstream URL. The registry holds one entry per configured connector, with
// its upstream headers already resolved, and the one outbound HTTP client
// that every proxy call shares. It is built once (at start-up, and again by
// each routing snapshot compile) and never changes afterwards.
//
// Header values may name environment variables: "$" followed by an ASCII
// letter or "_" starts a name that runs over ASCII letters, digits and "_";
// the whole reference is replaced by the resolver's answer. Any other "$"
// (at the end, before a digit, before a brace) is copied as written. Values
// are resolved here, once, never per call.
//
// Threads: a built registry is immutable and shared read-only; the client
// keeps its own pool and is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "hub/config/config.h"
#include "hub/config/env_ref.h"
#include "net/client/http_client.h"
#include "net/server/body_budget.h"

namespace zelm::pipeline::proxy {

// Answers the value of the variable `name`, or an error whose text the
// build puts under the header's context.
using EnvResolver = std::function<Result<std::string>(std::string_view name)>;

struct ProxyConnectorEntry {
  std::string upstream_url;                   // the request URL, verbatim
  std::string model;                          // configured model, else the connector id
  std::map<std::string, std::string> headers; // resolved upstream headers
  bool stream_response = false;
  config::ConnectorWireFormat wire_format = config::ConnectorWireFormat::Passthrough;
  bool pinned = false;                        // a model was configured
  friend bool operator==(const ProxyConnectorEntry&, const ProxyConnectorEntry&) = default;
};

struct ProxyRegistry {
  std::map<std::string, ProxyConnectorEntry> connectors;  // a later duplicate id wins
  net::HttpClient http;
  // The bytes all whole answers being read may hold at once, one count for
  // the process (shared by every registry built from this one); null: no
  // bound beyond each call's own.
  std::shared_ptr<net::BodyBudget> answer_budget;
};

// The limits of the shared client: 10 s to connect, `idle_timeout` (180 s)
// without progress while waiting for the head or reading the body, and
// `call_timeout` (600 s, `server.upstream_call_max_seconds`; zero: none)
// for a whole call, a streamed answer included, so that an upstream
// dripping a byte now and then cannot hold a call for ever. An answer body
// larger than `max_body_bytes` fails instead of filling memory. At most
// `max_origin_calls` calls (zero: no bound) are in flight to one origin,
// each on its own HTTP/1.1 connection; one more fails with the client's
// Busy. The client follows no redirect itself: the
// proxy calls do (proxy_call.h), so that credentials stay on their origin.
struct ClientLimits {
  std::uint64_t max_body_bytes = 16 * 1024 * 1024;
  // The registry's answer budget (ProxyRegistry::answer_budget); 0: none.
  std::uint64_t answer_budget_bytes = 0;
  std::chrono::milliseconds idle_timeout{180'000};
  std::chrono::milliseconds call_timeout{600'000};
  unsigned max_origin_calls = 0;
};

// The client options the registry's client is built with.
[[nodiscard]] net::ClientOptions client_options(const ClientLimits& limits);

// `value` with every reference replaced through `resolve`; the resolver's
// error passes up unchanged.
[[nodiscard]] Result<std::string> expand_references(std::string_view value, const EnvResolver& resolve);

// The entries of `rows`, without the client. Error: "proxy connector {}:
// header {}" (id, header name) around the resolver's error.
[[nodiscard]] Result<std::map<std::string, ProxyConnectorEntry>> build_entries(
    const std::vector<config::ProxyConnectorCfg>& rows, const EnvResolver& resolve);

// The registry: the entries and one client on `executor`. Errors: those of
// build_entries, or "build proxy HTTP client" around the client's error.
[[nodiscard]] Result<std::shared_ptr<const ProxyRegistry>> build_client(
    const std::vector<config::ProxyConnectorCfg>& rows, const EnvResolver& resolve,
    const boost::asio::any_io_executor& executor, const ClientLimits& limits = {});

// The resolver of start-up over `env`: an unset (or non-UTF-8) variable
// fails with "references ${} but it's not set".
[[nodiscard]] EnvResolver startup_resolver(config::EnvLookup env = config::process_env());

// The entry ids in ascending byte order.
[[nodiscard]] std::vector<std::string> connector_ids(const ProxyRegistry& registry);

// Absent stays absent; "$NAME" gives the variable's value, or absent when it
// is unset; any other text (the empty one included) is returned unchanged.
// Never fails and looks for no reference inside a text.
[[nodiscard]] std::optional<std::string> resolve_env_ref(const std::optional<std::string>& value,
                                                         const config::EnvLookup& env = config::process_env());

}  // namespace zelm::pipeline::proxy
