// net/server/server.h: an HTTP listener for HTTP/1.1 and HTTP/2, plain or TLS.
//
// A Server accepts connections on one bound address and hands every request
// to its Service as a plain net::Request; the Service's Response is written
// back in the connection's protocol. It knows nothing of the hub, so every
// listener of the process can use it.
//
// Protocols:
//   - TLS (options.tls set): the protocol is the one ALPN chose ("h2" gives
//     HTTP/2, anything else HTTP/1.1). A client that offers ALPN with no
//     protocol in common is refused during the handshake.
//   - plain: HTTP/1.1, or HTTP/2 when the client opens with the HTTP/2
//     connection preface (prior knowledge).
//
// Protections, so that one client cannot hold the listener: a head must
// arrive whole within `header_timeout` (a client trickling a head byte by
// byte is cut off), an idle keep-alive connection is closed after
// `idle_timeout`, a body must arrive within `body_timeout`, heads are
// limited to `max_header_bytes` (431), bodies to the limit the Service
// chooses per request from its head (the request then reaches the Service
// with `body_too_large` set and the connection is closed after the
// answer; a declared length over the limit is not read at all). A body
// the Service says nothing reads is discarded unbuffered.
// Malformed requests are answered 400 and the connection closed; HTTP/2
// protocol errors end the connection with GOAWAY. None of them affects
// other connections. A connection the listener ends lingers briefly, so
// the client reads that last answer rather than a reset (see
// `linger_timeout`).
//
// A client that goes away while its request is served (it resets the
// connection or an HTTP/2 stream, or closes its connection) has the
// Service's work for it cancelled (terminal cancellation of the handler's
// coroutine), and its connection is freed. A client that only shuts its
// sending side still gets its answer (see `departure_probe_delay`).
//
// At most `max_connections` connections are open at once; further ones
// wait in the backlog, so the listener cannot be driven out of descriptors
// by connections alone.
//
// Out of descriptors or memory, accept pauses with a growing back-off
// (kAcceptBackoffFirst doubling to kAcceptBackoffMax) instead of spinning,
// logging once per shortage; open connections are served meanwhile.
//
// Lifetime: bind() binds at once; serve() accepts until stop(), then waits
// for the open connections (open from their accept, TLS handshake
// included): for ever when stop() got no grace period, otherwise at most
// the grace period, after which the remaining connections are closed. A
// draining HTTP/1.1 connection answers the request whose bytes have arrived
// (with Connection: close) and takes no further one; an idle one closes at
// once. The Server must outlive serve().
//
// Threads: serve() accepts on a strand of `options.priority_executor` when
// one is given, else of the executor given to bind().
// Each accepted connection is bound to the next of
// `options.connection_executors` (taken in turn) and runs all its work
// there, HTTP/2 streams included; each of
// those executors must run one handler at a time (an io_context run by one
// thread, or a strand), which is what makes a connection's state safe
// without locks. With none given, each connection runs on its own strand of
// bind()'s executor. The Service is called from every connection executor
// at once. stop() and local_endpoint() may be called from any thread; the
// drain reaches each connection on its own executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "net/server/body_budget.h"
#include "net/server/body_plan.h"
#include "net/server/http.h"

namespace boost::asio::ssl {
class context;
}

namespace zelm::net {

// A head must arrive whole within this time.
inline constexpr std::chrono::seconds kHeaderReadTimeout{30};
// A keep-alive connection may wait this long for its next request.
inline constexpr std::chrono::seconds kIdleKeepAliveTimeout{75};
// A body must arrive within this time once its head has.
inline constexpr std::chrono::seconds kBodyReadTimeout{60};
// An answer must be taken by the client within this time.
inline constexpr std::chrono::seconds kWriteTimeout{60};
// The largest request head accepted.
inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// Descriptors kept free for everything but connections when the
// connection cap is derived from the descriptor limit.
inline constexpr std::size_t kDescriptorReserve = 64;
// Request-body bytes that all connections together may hold in memory.
inline constexpr std::uint64_t kProcessBodyBudget = 1ULL << 30;
// Request-body bytes that one HTTP/2 connection's streams may hold.
inline constexpr std::uint64_t kConnectionBodyBudget = 64ULL << 20;
// PING, SETTINGS and PRIORITY frames an HTTP/2 client may send at once,
// and a second after that.
inline constexpr std::uint32_t kControlFrameBurst = 1000;
inline constexpr std::uint32_t kControlFrameRate = 100;
// When the listener ends a connection whose client may still be sending,
// it reads and drops what still arrives for at most this long and this
// many bytes before it closes (see ServerOptions::linger_timeout).
inline constexpr std::chrono::milliseconds kLingerTimeout{1000};
inline constexpr std::uint64_t kLingerBytes = 2ULL << 20;
// An answer late by this much, after the client closed its sending side
// or sent more, makes the listener check whether the client still reads.
inline constexpr std::chrono::milliseconds kDepartureProbeDelay{1000};
// While accept fails for lack of descriptors or memory, accepting pauses
// this long, doubling on each further failure up to the maximum.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{50};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

struct Service {
  // The plan for a request's body, chosen from its head (method, path,
  // headers; the body is still empty). See body_plan.h.
  std::function<BodyPlan(const Request& head)> body_plan;
  // Answers one request. An exception escaping it is answered 500.
  std::function<boost::asio::awaitable<Response>(Request)> handle;
};

struct ServerOptions {
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  std::chrono::steady_clock::duration header_timeout = kHeaderReadTimeout;
  std::chrono::steady_clock::duration idle_timeout = kIdleKeepAliveTimeout;
  std::chrono::steady_clock::duration body_timeout = kBodyReadTimeout;
  std::chrono::steady_clock::duration write_timeout = kWriteTimeout;
  std::uint32_t max_header_bytes = kMaxHeaderBytes;
  // Where accepted connections run, taken in turn; each must run one
  // handler at a time (see Threads above). Empty: a strand of bind()'s
  // executor per connection.
  std::vector<boost::asio::any_io_executor> connection_executors;
  // An executor of a thread the load does not reach: the listener accepts
  // there, and a plain connection whose first bytes begin one of
  // `priority_requests` (such as "GET /healthz ") is served there, not on
  // a connection executor, so that answer never waits behind a busy
  // worker; it answers that one request with Connection: close, so a client
  // cannot keep the thread for other calls. A connection waits there at most the header timeout for its
  // first bytes. Over TLS only the accepts move. Null: bind()'s executor
  // accepts and every connection goes to `connection_executors`.
  boost::asio::any_io_executor priority_executor;
  std::vector<std::string> priority_requests;
  // The log target of the listener's own events: the warning "accept
  // paused: the process is out of file descriptors or memory" (fields
  // `error`, `pause_ms`) once per shortage, and "accept resumed" after it.
  std::string log_target = "zelm_net::server";
  // Counts the request-body bytes every connection holds (see
  // body_budget.h); null: one of kProcessBodyBudget bytes for this
  // listener. Several listeners may share one.
  std::shared_ptr<BodyBudget> body_budget;
  // What one HTTP/2 connection's bodies may hold together; at least the
  // largest body limit, or such a body could never arrive.
  std::uint64_t connection_body_budget = kConnectionBodyBudget;
  // The most connections open at once (from accept to close); more wait in
  // the kernel's backlog until one closes, with the warning "connection cap
  // reached: new connections wait until one closes" (field
  // `max_connections`) when the cap is reached, at most once a minute. 0: the soft
  // descriptor limit less kDescriptorReserve (and less an eighth of the
  // limit when that is more), at least 1.
  std::size_t max_connections = 0;
  std::uint32_t control_frame_burst = kControlFrameBurst;
  std::uint32_t control_frame_rate = kControlFrameRate;
  // Closing a socket that still holds unread input makes the kernel send a
  // reset, which can destroy the last answer (an HTTP/1.1 error answer, an
  // HTTP/2 GOAWAY) before the client reads it. So when the listener itself
  // ends a connection, it sends what is queued, shuts its sending side, and
  // reads and drops input until the client closes, `linger_bytes` have
  // arrived, or `linger_timeout` has passed; only then it closes.
  std::chrono::steady_clock::duration linger_timeout = kLingerTimeout;
  std::uint64_t linger_bytes = kLingerBytes;
  // HTTP/1.1: how long an answer may be late, after the client closed its
  // sending side or sent more, before the listener checks whether the
  // client still reads (see the departure watch in server.cpp): a client
  // that has gone has its request's work cancelled.
  std::chrono::steady_clock::duration departure_probe_delay = kDepartureProbeDelay;
};

class Server {
 public:
  // Binds and listens. Error: the system's text ("Address already in use").
  [[nodiscard]] static Result<std::shared_ptr<Server>> bind(const boost::asio::any_io_executor& executor,
                                                            const boost::asio::ip::tcp::endpoint& endpoint,
                                                            Service service, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves until stop(), then drains (see above). Error: the
  // accept loop failed for a reason other than stop().
  [[nodiscard]] boost::asio::awaitable<Result<void>> serve();

  // Stops accepting and starts the drain. `grace`: nullopt waits for every
  // open connection. Idempotent; the first call decides the grace.
  void stop(std::optional<std::chrono::steady_clock::duration> grace);

  struct State;  // internal

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zelm::net
