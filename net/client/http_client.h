// net/client/http_client.h: the process's outgoing HTTP client.
//
// One HttpClient is a connection pool: requests sent through it (or through
// any copy of the handle) share its connections, which are kept open and
// reused between requests to the same origin. HTTPS peers that offer "h2"
// in ALPN are spoken to over HTTP/2, with concurrent requests multiplexed on
// one connection; other peers get HTTP/1.1. Plain-text HTTP/2 is never
// attempted.
//
// No thread is used per request. The pool keeps one lane per io thread that
// calls it (connections, DNS cache and TLS trust cache of its own), and a
// call made on such a thread runs there, driven by that thread's reactor,
// without crossing to another thread. An io thread here is the one thread
// of an io_context built with concurrency hint 1, as the process runtime
// builds its workers'. A call from anywhere else runs on the lane of the
// executor given to create() (on a strand of it when that executor is not
// such an io_context). Callers may be coroutines on any executor; each
// resumes on its own. When `max_host_connections` is set, every call runs
// on create()'s lane, so that the bound holds for the whole pool.
//
// TLS peers are always verified (certificate chain and host name). The trust
// store is the system's: the file named by SSL_CERT_FILE and the directory
// named by SSL_CERT_DIR when those are set (as OpenSSL itself reads them),
// otherwise the platform's bundle. ClientOptions can give other trust, in
// memory or as files.
// The environment (trust and proxy variables) is read once, by create().
//
// Limits: every request has a whole-request time-out and a connect time-out
// (the client's defaults, or the request's own), an answer head of at most
// `max_header_bytes`, and an answer body of at most `max_body_bytes`; an
// answer past a limit ends the transfer with TooLarge and its connection is
// not reused. Redirects are not followed unless the options say so. Only
// http and https URLs are accepted. Proxies named by the usual environment
// variables (http_proxy, https_proxy, no_proxy) are honoured unless the
// options or the request say otherwise.
//
// Transports: a call to an http:// URL (plain TCP) with a whole body (no
// `body_source`), which no environment proxy carries (none applies, or
// no_proxy names the host: net/client/no_proxy.h), made by a client that
// follows no redirects and bounds no host's connections, goes through the
// client's own HTTP/1.1 transport when it is made on its lane's own io
// thread (a call from elsewhere goes through libcurl): plain sockets, a
// keep-alive pool per origin of the lane, a per-lane name cache. Every
// other call (https, HTTP/2, proxies, redirects, streamed request bodies,
// a caller's own Transfer-Encoding, URLs with user info, a fragment or dot
// segments) goes through libcurl.
// Both honour this whole contract and answer the same codes and texts;
// `native_http1` turns the first off. A streamed answer of the plain
// transport reads only as its reader asks (a read buffer's worth ahead);
// its idle time-out counts while a read or write waits, not while the
// reader holds off. A pooled connection that fails before any byte of its
// answer (closed while idle) is replaced by a fresh one once.
//
// Cancellation: send() and open() obey Asio's per-operation cancellation
// (a timer raced with `||`, Task::abort()): the transfer is stopped at once
// and the call answers Cancelled. Dropping a BodyStream before its end stops
// its transfer.
//
// Lifetime: copies of an HttpClient share one pool; the pool lives until the
// last copy and the last transfer in flight are gone. The executor given to
// create(), and the io_contexts of the io threads that call, must outlive
// the pool (the process runtime's do).
//
// Threads: every member may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/server/http.h"

namespace zelm::net {

enum class ClientErrorCode : std::uint8_t {
  // The request cannot be sent as given: a malformed URL, a scheme other
  // than http or https, a header with a line break, an unknown option.
  InvalidRequest,
  // The host name did not resolve or no connection could be opened.
  Connect,
  // The TLS handshake failed or the peer's certificate was not trusted.
  Tls,
  // The whole-request or connect time-out passed first.
  Timeout,
  // The answer's head or body was larger than the limit.
  TooLarge,
  // The caller cancelled the request, or dropped its body stream.
  Cancelled,
  // Anything else from the transport: the peer closed early, sent a
  // malformed answer, a streamed request body failed.
  Transport,  // The pool already has `max_origin_calls` calls in flight to the
  // request's origin; nothing was sent.
  Busy,
};

// How a TooLarge error's text begins when the head, not the body, was over
// its bound.
inline constexpr std::string_view kHeadTooLargeText = "answer too large: head over ";

struct ClientError {
  ClientErrorCode code = ClientErrorCode::Transport;
  // A one-line text naming what failed, for logs and error chains
  // ("timed out after 30000 ms", "connect: Couldn't connect to server ...").
  // Never holds header values or bodies.
  std::string text;

  [[nodiscard]] const std::string& message() const { return text; }
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// Produces a streamed request body one piece at a time: fills a prefix of
// `room` and answers how many bytes it wrote, 0 at the end of the body, or
// nullopt to abort the request (it then fails with Transport). It is called
// on the lane running the transfer and must not block.
using BodySource = std::function<std::optional<std::size_t>(std::span<char> room)>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute: "https://host:port/path?query"
  Headers headers;  // sent as given, after the client's User-Agent
  // The whole request body. With a body and no Content-Type header, none is
  // added. Ignored when `body_source` is set.
  std::string body;
  // A streamed request body (sent chunked on HTTP/1.1 unless the headers
  // carry a Content-Length).
  BodySource body_source;
  // This request's own limits; unset: the client's.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::uint64_t> max_body_bytes;
  // Whether proxies named by the environment may carry this request; unset:
  // the client's setting. Off: the request connects directly.
  std::optional<bool> environment_proxy;
};

struct ClientResponse {
  unsigned status = 0;
  int http_version = 11;  // 10, 11 or 20
  Headers headers;        // names as the peer sent them; look-ups ignore case
  std::string body;
};

// The body of an answer taken piece by piece (see HttpClient::open).
// Move-only. Destroying it before the end stops the transfer.
class BodyStream {
 public:
  BodyStream() = default;
  ~BodyStream();
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // The next piece of the body, in order and never empty; nullopt once the
  // body has ended. After an error or the end, every later call answers the
  // same. The transfer reads ahead a bounded amount (about 256 KiB) and
  // waits while that much is unread. At most one call may be outstanding.
  [[nodiscard]] boost::asio::awaitable<ClientResult<std::optional<std::string>>> next();
  // True only when next() would answer without waiting for the upstream: a
  // piece, the end or the error is already there. It may move bytes already
  // received into the next piece; it reads nothing. False when it cannot
  // tell (a body of the plain transport asked from another thread than its
  // lane's). Not while a next() is outstanding.
  [[nodiscard]] bool ready() const;

  struct State;  // internal
  explicit BodyStream(std::shared_ptr<State> state);  // internal

 private:
  std::shared_ptr<State> state_;
};

struct StreamedResponse {
  unsigned status = 0;
  int http_version = 11;
  Headers headers;
  BodyStream body;
};

struct ClientOptions {
  // The User-Agent header of every request; empty: none is sent (a request
  // may still carry its own).
  std::string user_agent;
  // Whole-request time-out: from the start of the call to the last byte of
  // the answer (for open(), of the streamed body too). Zero: none.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // A streamed answer that delivers no byte for this long fails with
  // Timeout (whole seconds, rounded up). Zero: no such limit.
  std::chrono::milliseconds idle_timeout{0};
  std::uint64_t max_body_bytes = 16 * 1024 * 1024;
  std::uint32_t max_header_bytes = 64 * 1024;
  // Follow up to this many redirects (http and https only). Zero: answers
  // 3xx as they are.
  unsigned max_redirects = 0;
  // Honour the proxies named by the usual environment variables
  // (http_proxy, https_proxy, all_proxy, no_proxy) as they were when the
  // client was created. Off: every request connects directly unless it asks
  // otherwise.
  bool environment_proxy = true;
  // Offer HTTP/2 to TLS peers. Off: HTTP/1.1 only.
  bool http2 = true;
  // Extra trust, replacing the system store when set: PEM anchors held in
  // memory (which take the place of `ca_file`), a PEM bundle file, and/or a
  // hashed certificate directory.
  std::string ca_pem;
  std::string ca_file;
  std::string ca_dir;
  // Most connections kept open to one host (zero: no bound; a bound puts
  // every call on one lane) and idle in all (per lane).
  unsigned max_host_connections = 0;
  unsigned max_idle_connections = 64;
  // Most calls in flight at once to one origin (scheme, host and port) over
  // the whole pool, streamed bodies until they end; a call past it fails at
  // once with Busy. An HTTP/1.1 call holds a connection of its own, so this
  // bounds the connections opened to the origin. Zero: no bound.
  unsigned max_origin_calls = 0;
  // Serve the calls it can (see the top of this file) through the client's
  // own HTTP/1.1 transport. Off: every call goes through libcurl.
  bool native_http1 = true;
};

class HttpClient {
 public:
  // Builds a pool on `executor`. Errors: the transport library could not be
  // initialised, or an option is out of range.
  [[nodiscard]] static std::expected<HttpClient, ClientError> create(const boost::asio::any_io_executor& executor,
                                                                     ClientOptions options = {});

  // Sends `request` and answers the whole response, whatever its status.
  // Errors: see ClientErrorCode. A 4xx or 5xx answer is a response, not an
  // error.
  [[nodiscard]] boost::asio::awaitable<ClientResult<ClientResponse>> send(ClientRequest request) const;

  // Sends `request` and answers once the answer's head has arrived; the
  // body follows through the returned stream. The time-outs and body bound
  // hold for the stream too.
  [[nodiscard]] boost::asio::awaitable<ClientResult<StreamedResponse>> open(ClientRequest request) const;

  // Transfers in flight right now; for tests and diagnostics.
  [[nodiscard]] std::size_t in_flight() const;
  // Sockets registered with a reactor since creation (a connection's
  // socket once for its whole life, whatever the number of requests it
  // carries); for tests and diagnostics.
  [[nodiscard]] std::size_t registrations() const;

  [[nodiscard]] const ClientOptions& options() const;

  struct Pool;  // internal

 private:
  explicit HttpClient(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

}  // namespace zelm::net
