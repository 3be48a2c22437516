// hub/plugins/egress_client.h: how the outgoing HTTP requests of
// WebAssembly components leave the hub.
//
// `ComponentSender` is the wasi:http Sender of one component store. For a
// connector it holds each request against, in order: the egress allow-list
// (refusal: destination-not-found, log "egress denied: host not in
// allow-list"), the upstream QoS gate with its cooldowns (refusal:
// destination-unavailable, log "upstream qos throttle"), counts it in
// `egress_requests`, remembers the upstream key it contacted, and adds the
// connector's outbound credentials. Vault components and sinks are held
// against the allow-list only, then get their own credentials. The host
// checked is the host dialled: both the check and the transfer take the
// request's target from component_target, and the transfer dials the URL
// that parse produced.
//
// `EgressClient` sends an admitted request through the hub's HttpClient:
// HTTP/1.1, no environment proxy, no redirects, answer heads up to
// kMaxHeadBytes, connections kept alive per origin. A transfer runs on the
// caller's io thread when the sender was given one (a connection's worker,
// which waits for the call anyway), else on the executors the client was
// made with, in turn: on an io_context run by one thread (the runtime's
// workers) a transfer runs on that thread itself, over the client's own
// HTTP/1.1 transport where that applies; any other executor gets a strand
// of its own. The guest's three time-
// outs hold: connect plus first byte for the head, between bytes for each
// piece of the body. The answer streams into the guest's Exchange, never
// more than its window ahead; a cancelled exchange stops the transfer.
// TLS peers are checked against the public web roots compiled into the hub
// (web_roots_pem) and, when SSL_CERT_FILE is set at creation, the roots of
// that file too (a private collector's authority, a test's own); the
// machine's trust store and SSL_CERT_DIR are never consulted.
//
// Threads: a ComponentSender is used on its store's thread; EgressClient
// from any thread (each transfer stays on the one executor it was given).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/metrics/hub_metrics.h"
#include "hub/egress/egress.h"
#include "hub/guards/qos_limiter.h"
#include "hub/plugins/egress_auth.h"
#include "net/client/http_client.h"
#include "wasm/wasi/http.h"

namespace zelm::plugins {

inline constexpr std::uint32_t kMaxHeadBytes = 417792;

// The public web root certificates compiled in at build time (PEM).
[[nodiscard]] std::string_view web_roots_pem();

// What component egress trusts: web_roots_pem(), then the certificates of
// the file SSL_CERT_FILE names when it is set. Errors: that file cannot be
// read.
[[nodiscard]] Result<std::string> egress_trust_anchors();

class EgressClient {
 public:
  // Transfers on `executors` in turn (REQUIRES: not empty; the first is
  // the HTTP client's own). Errors: the HTTP client cannot be built;
  // SSL_CERT_FILE cannot be read.
  [[nodiscard]] static Result<std::shared_ptr<const EgressClient>> create(
      std::vector<boost::asio::any_io_executor> executors);
  [[nodiscard]] static Result<std::shared_ptr<const EgressClient>> create(const boost::asio::any_io_executor& executor) {
    return create(std::vector{executor});
  }

  // Sends `request` and reports through `exchange` (see Sender::send). The
  // transfer runs on `near` when that is the executor of an io_context run
  // by one thread; otherwise (also when it is empty) on the next lane.
  void send(wasm::wasi::http::Request request, wasm::wasi::http::SendSettings settings,
            std::shared_ptr<wasm::wasi::http::Exchange> exchange,
            const boost::asio::any_io_executor& near = {}) const;

  // `lanes` as create() makes them: one-thread executors as they are,
  // strands for the others.
  EgressClient(net::HttpClient client, std::vector<boost::asio::any_io_executor> lanes)
      : client_(std::move(client)), lanes_(std::move(lanes)) {}

 private:
  net::HttpClient client_;
  std::vector<boost::asio::any_io_executor> lanes_;
  mutable std::atomic<std::size_t> turn_{0};
};

// Where a component's request goes: its scheme, authority and path with
// query parsed once, by egress::parse_target, into the host the allow-list
// tests and the URL to dial. Errors (wasi:http codes): no authority, a path
// that does not begin with "/" (the asterisk form included), or a URL
// whose host is not the authority's: HTTP-request-URI-invalid; an
// authority egress refuses (user information, a host that is neither a
// name nor an IP literal, a bad port): destination-not-found.
[[nodiscard]] std::expected<pipeline::egress::Target, wasm::wasi::http::ErrorCode> component_target(
    const wasm::wasi::http::Request& request);

// wasi:http's error-code for a failed send: a host name that did not
// resolve is DNS-error ("address not available", info-code 0), any other
// connect failure connection-refused.
[[nodiscard]] wasm::wasi::http::ErrorCode error_code_of(const net::ClientError& e);

// What a connector's requests are held against.
struct ConnectorGate {
  std::string connector_id;
  std::optional<std::string> principal;
  std::shared_ptr<const pipeline::egress::EgressState> egress;  // null: admits nothing
  std::shared_ptr<guards::QosLimiter> qos;                     // may be null
  std::shared_ptr<metrics::HubMetrics> metrics;                // may be null
  // False for vault components and sinks: the allow-list alone holds (its
  // warning names the component as `connector`); no QoS gate, no metric,
  // no contacted upstreams.
  bool upstream = true;
};

class ComponentSender final : public wasm::wasi::http::Sender {
 public:
  // `name` is the key of the credentials (the connector id for a
  // connector). `auth` may be null. `gate` is set for connectors only.
  // `near`: the executor of the io thread the call was made from, where
  // its transfers run (see EgressClient::send); empty: the client's lanes.
  ComponentSender(std::shared_ptr<const EgressClient> client, std::string name,
                  std::shared_ptr<const EgressAuthTable> auth, std::optional<ConnectorGate> gate,
                  boost::asio::any_io_executor near = {});

  [[nodiscard]] std::optional<wasm::wasi::http::ErrorCode> admit(const wasm::wasi::http::Request& request,
                                                                 const wasm::wasi::http::SendSettings& settings) override;
  void send(wasm::wasi::http::Request request, wasm::wasi::http::SendSettings settings,
            std::shared_ptr<wasm::wasi::http::Exchange> exchange) override;

  // The upstream keys of the requests admitted so far, in order; empties
  // the list.
  [[nodiscard]] std::vector<std::string> take_contacted();

 private:
  std::shared_ptr<const EgressClient> client_;
  std::string name_;
  std::shared_ptr<const EgressAuthTable> auth_;
  std::optional<ConnectorGate> gate_;
  boost::asio::any_io_executor near_;
  std::vector<std::string> contacted_;
};

}  // namespace zelm::plugins
