/*
 * Dials an outgoing WebSocket in stages: address resolution, TCP connect, an optional TLS
 * handshake, then the WebSocket upgrade. connect_websocket turns the time limit into one absolute
 * deadline at the start; the resolver's timer and the TCP stream both run against it, so a slow
 * stage leaves less time for those after it. Each stage gives back either its result or one line
 * of error text, and the first failure ends the connect. The plain and TLS branches differ in
 * socket type and share the upgrade step, which lifts the deadline once it succeeds.
 */
#include "net/wsclient/ws_client.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/server/beast_websocket.h"

namespace zelm::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code as a value to unpack, so network failures
// don't arrive as exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainSocket = internal::BeastWebSocket<beast::tcp_stream>;
using TlsSocket = internal::BeastWebSocket<beast::ssl_stream<beast::tcp_stream>>;

// Shows the limit of the whole connect, not the time spent in the phase: a limit of 200 ms gives
// "timed out after 200 ms (WebSocket handshake)" even if resolution used part of it.
std::string timed_out(std::chrono::steady_clock::duration limit, std::string_view phase) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return "timed out after " + std::to_string(ms) + " ms (" + std::string(phase) + ")";
}

std::string failed(std::string_view kind, const boost::system::error_code& ec,
                   std::chrono::steady_clock::duration limit, std::string_view phase) {
  // An expired stream deadline is reported as Beast's timeout error. An aborted operation is
  // worded the same way, so a cancelled connect also reads as a timeout.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return timed_out(limit, phase);
  return std::string(kind) + ": " + ec.message();
}

// The host without the brackets of an IPv6 literal.
std::string bare_host(const std::string& host) {
  // "[::1]" becomes "::1". The size test comes first because front() and back() need a non-empty
  // string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Resolves within what is left of the connect's time. The resolver's wait
// is cancelled by a timer that shares its state, so neither outlives the
// other's use.
asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> resolve(
    const WsTarget& target, std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
  };
  auto shared = std::make_shared<Shared>(executor);
  shared->timer.expires_at(deadline);
  // The handler holds only a weak pointer, so a late run finds nothing once the coroutine has let
  // go of the state. Cancelling the timer also runs it, but with an error set, and then the
  // resolver is left alone.
  shared->timer.async_wait([weak = std::weak_ptr<Shared>(shared)](const boost::system::error_code& ec) {
    if (auto s = weak.lock(); s && !ec) s->resolver.cancel();
  });
  auto [ec, results] =
      co_await shared->resolver.async_resolve(bare_host(target.host), std::to_string(target.port), kTuple);
  shared->timer.cancel();
  // The timer's cancel shows up here as an aborted resolve, hence the timeout wording.
  if (ec == asio::error::operation_aborted) co_return std::unexpected(timed_out(limit, "address resolution"));
  if (ec) co_return std::unexpected("address resolution failed: " + ec.message());
  co_return results;
}

// Expects a connected stream whose deadline the caller has already set, since it sets none itself.
// On failure the socket is left to the caller to drop.
template <class Socket>
asio::awaitable<std::expected<void, std::string>> handshake(Socket& socket, const WsTarget& target,
                                                            std::chrono::steady_clock::duration limit) {
  auto& ws = socket.stream();
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  websocket::response_type answer;
  auto [ec] = co_await ws.async_handshake(answer, target.host_header, target.path, kTuple);
  // Beast gives this error when the answer's status isn't 101. The answer has been parsed by then,
  // so its status can be named, such as 404.
  if (ec == websocket::error::upgrade_declined) {
    co_return std::unexpected("handshake refused: HTTP status " + std::to_string(answer.result_int()));
  }
  if (ec) co_return std::unexpected(failed("handshake failed", ec, limit, "WebSocket handshake"));
  if (answer.count(beast::http::field::sec_websocket_protocol) > 0) {
    co_return std::unexpected(std::string("handshake failed: the upstream selected a subprotocol that was not requested"));
  }
  // From here on the WebSocket's own limits apply.
  beast::get_lowest_layer(ws).expires_never();
  co_return std::expected<void, std::string>{};
}

// Frames go out as they are written, as on the sockets the listener
// accepts: with Nagle's algorithm the last piece of a frame could wait for
// the peer's delayed acknowledgement (about 40 ms on loopback).
void no_delay(asio::ip::tcp::socket& socket) {
  // The option affects only latency, so a connection that can't set it is still used.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

// The lock covers both the check and the build, so concurrent first callers get one context. Only
// a complete context is stored: after a failure, the next call tries again.
Result<std::shared_ptr<asio::ssl::context>> system_tls_context() {
  static std::mutex mutex;
  static std::shared_ptr<asio::ssl::context> built;
  std::lock_guard lock(mutex);
  if (built) return built;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  // Each step runs only if those before it succeeded, so the message carries the first error.
  if (!ec) ctx->set_default_verify_paths(ec);
  if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return fail("TLS trust store unavailable: " + ec.message());
  built = ctx;
  return built;
}

// Both parameters are taken by value so that they live in the coroutine's frame across its
// suspensions.
asio::awaitable<std::expected<std::unique_ptr<WebSocket>, std::string>> connect_websocket(WsTarget target,
                                                                                         WsClientOptions options) {
  auto executor = co_await asio::this_coro::executor;
  const auto limit = options.connect_timeout;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto endpoints = co_await resolve(target, deadline, limit);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  if (!target.tls) {
    auto socket = std::make_unique<PlainSocket>(options.limits, executor);
    auto& tcp_layer = beast::get_lowest_layer(socket->stream());
    // Set before the connect starts, and as a point in time: with a 10 s limit and 3 s spent
    // resolving, 7 s remain for the connect and upgrade together.
    tcp_layer.expires_at(deadline);
    auto [ec, endpoint] = co_await tcp_layer.async_connect(*endpoints, kTuple);
    if (ec) co_return std::unexpected(failed("connection failed", ec, limit, "TCP connect"));
    no_delay(tcp_layer.socket());
    auto shook = co_await handshake(*socket, target, limit);
    if (!shook) co_return std::unexpected(std::move(shook.error()));
    co_return std::unique_ptr<WebSocket>(std::move(socket));
  }

  std::shared_ptr<asio::ssl::context> context = options.tls;
  if (!context) {
    auto system = system_tls_context();
    if (!system) co_return std::unexpected(system.error().message());
    context = *system;
  }
  auto socket = std::make_unique<TlsSocket>(options.limits, executor, *context);
  auto& tls_layer = socket->stream().next_layer();
  auto& tcp_layer = beast::get_lowest_layer(socket->stream());
  const std::string name = bare_host(target.host);
  boost::system::error_code address_ec;
  (void)asio::ip::make_address(name, address_ec);
  if (address_ec) SSL_set_tlsext_host_name(tls_layer.native_handle(), name.c_str());
  // Set on this stream, so the peer is verified even if the caller's context has verification off.
  // This and the name check must be in place before the TLS handshake, which is when they are
  // applied.
  tls_layer.set_verify_mode(asio::ssl::verify_peer);
  tls_layer.set_verify_callback(asio::ssl::host_name_verification(name));
  tcp_layer.expires_at(deadline);
  auto [ec, endpoint] = co_await tcp_layer.async_connect(*endpoints, kTuple);
  if (ec) co_return std::unexpected(failed("connection failed", ec, limit, "TCP connect"));
  no_delay(tcp_layer.socket());
  auto [tls_ec] = co_await tls_layer.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tls_ec) co_return std::unexpected(failed("TLS handshake failed", tls_ec, limit, "TLS handshake"));
  auto shook = co_await handshake(*socket, target, limit);
  if (!shook) co_return std::unexpected(std::move(shook.error()));
  co_return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace zelm::net
