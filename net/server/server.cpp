#include "net/server/server.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/server/h2.h"

namespace zelm::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kBadRequestBody = "bad request\n";
constexpr std::string_view kHeadTooLargeBody = "request header fields too large\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// How long a TLS close_notify exchange may take before the socket is closed.
constexpr std::chrono::seconds kTlsShutdownTimeout{2};

bool is_http_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

// ---- shared listener state ----------------------------------------------------

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(const asio::any_io_executor& ex, Service svc, ServerOptions opts)
      : executor(asio::make_strand(ex)), acceptor(executor), drained(executor),
        service(std::move(svc)), options(std::move(opts)) {}

  asio::strand<asio::any_io_executor> executor;
  tcp::acceptor acceptor;
  std::size_t next_executor = 0;  // used only on `executor`
  asio::steady_timer drained;
  Service service;
  ServerOptions options;

  // A connection counts as open from its accept to its end; it is in
  // `connections` (reachable by the drain) once its protocol is known.
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::size_t open = 0;                                                // GUARDED_BY(mutex)
  std::map<std::uint64_t, std::weak_ptr<ConnectionBase>> connections;  // GUARDED_BY(mutex)
  bool stopping = false;                                               // GUARDED_BY(mutex)
  bool grace_over = false;                                             // GUARDED_BY(mutex)
  std::optional<std::chrono::steady_clock::duration> grace;           // GUARDED_BY(mutex)

  void accepted() {
    std::lock_guard lock(mutex);
    ++open;
  }
  // A connection that arrives here during the drain drains at once, or
  // closes at once when the grace is already over.
  std::uint64_t enter(const std::shared_ptr<ConnectionBase>& conn) {
    std::lock_guard lock(mutex);
    std::uint64_t id = next_id++;
    connections[id] = conn;
    if (grace_over) {
      conn->force_close();
    } else if (stopping) {
      conn->drain();
    }
    return id;
  }
  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex);
    connections.erase(id);
  }
  void ended() {
    std::lock_guard lock(mutex);
    --open;
    if (stopping && open == 0) asio::post(executor, [self = shared_from_this()] { self->drained.cancel(); });
  }
  void close_all() {
    std::lock_guard lock(mutex);
    grace_over = true;
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) c->force_close();
    }
  }
  // Where the next accepted connection runs: the configured executors in
  // turn, else a strand of its own. Called only on `executor`.
  asio::any_io_executor next_connection_executor() {
    const auto& pool = options.connection_executors;
    if (pool.empty()) return asio::make_strand(executor.get_inner_executor());
    if (next_executor >= pool.size()) next_executor = 0;
    return pool[next_executor++];
  }
  template <class F>
  void each_connection(F f) {
    std::lock_guard lock(mutex);
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) f(*c);
    }
  }
};

asio::awaitable<Response> invoke_service(const Service& service, Request request) {
  std::optional<Response> answer;
  try {
    answer = co_await service.handle(std::move(request));
  } catch (...) {
    answer.reset();
  }
  if (!answer) co_return make_response(500, kTextPlain, "internal error\n");
  co_return std::move(*answer);
}

bool is_safe_header(const Header& h) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !h.name.empty() && std::none_of(h.name.begin(), h.name.end(), bad) &&
         std::none_of(h.value.begin(), h.value.end(), bad);
}

// ---- HTTP/1.1 -------------------------------------------------------------------

namespace {

template <class Stream>
class H1Connection final : public ConnectionBase, public std::enable_shared_from_this<H1Connection<Stream>> {
 public:
  H1Connection(std::shared_ptr<Server::State> state, Stream stream, beast::flat_buffer buffer, PeerAddress peer)
      : state_(std::move(state)), stream_(std::move(stream)), buffer_(std::move(buffer)), peer_(std::move(peer)) {}

  void drain() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->draining_ = true;
      if (self->idle_) self->close();
    });
  }
  void force_close() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

  asio::awaitable<void> run() {
    const ServerOptions& o = state_->options;
    while (!draining_) {
      idle_ = true;
      if (buffer_.size() == 0) {
        lowest().expires_after(o.idle_timeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
        if (ec) break;
        buffer_.commit(n);
      }
      idle_ = false;
      if (!co_await one_request()) break;
    }
    co_await shut_down();
  }

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }

  void close() {
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  asio::awaitable<void> shut_down() {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      lowest().expires_after(kTlsShutdownTimeout);
      co_await stream_.async_shutdown(kTuple);
    }
    close();
  }

  // Serves one request; answers whether the connection may carry another.
  asio::awaitable<bool> one_request() {
    const ServerOptions& o = state_->options;
    http::request_parser<http::string_body> parser;
    parser.header_limit(o.max_header_bytes);
    lowest().expires_after(o.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
    if (ec == http::error::header_limit) {
      co_await write_simple(431, kHeadTooLargeBody);
      co_return false;
    }
    if (ec) {
      if (is_http_parse_error(ec)) co_await write_simple(400, kBadRequestBody);
      co_return false;
    }
    Request request = head_of(parser.get());
    std::uint64_t limit = state_->service.body_limit(request);
    auto declared = parser.content_length();
    bool too_large = declared && *declared > limit;
    if (!too_large && !parser.is_done()) {
      if (auto expect = parser.get()[http::field::expect]; iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        lowest().expires_after(o.write_timeout);
        auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
        if (wec) co_return false;
      }
      parser.body_limit(limit);
      lowest().expires_after(o.body_timeout);
      auto [bec, bn] = co_await http::async_read(stream_, buffer_, parser, kTuple);
      if (bec == http::error::body_limit) {
        too_large = true;
      } else if (bec) {
        if (is_http_parse_error(bec)) co_await write_simple(400, kBadRequestBody);
        co_return false;
      }
    }
    bool keep_alive = parser.get().keep_alive() && !too_large;
    if (!too_large) request.body = std::move(parser.get().body());
    request.body_too_large = too_large;
    bool head = request.method == "HEAD";
    Response answer = co_await invoke_service(state_->service, std::move(request));
    co_return co_await write_answer(std::move(answer), head, keep_alive && !draining_);
  }

  Request head_of(const http::request<http::string_body>& m) {
    Request r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    std::string_view t = r.target;
    std::size_t q = t.find('?');
    r.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
    if (r.path.empty()) r.path = "/";
    for (const auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.peer = peer_;
    r.version = HttpVersion::Http11;
    return r;
  }

  asio::awaitable<void> write_simple(unsigned status, std::string_view body) {
    // Named, not a temporary: g++ 12 may destroy temporaries of a
    // co_await's call expression twice.
    Response answer = make_response(status, kTextPlain, std::string(body));
    (void)co_await write_answer(std::move(answer), false, false);
  }

  asio::awaitable<bool> write_answer(Response answer, bool head, bool keep_alive) {
    http::response<http::string_body> m{static_cast<http::status>(answer.status), 11};
    for (const auto& h : answer.headers.fields()) {
      if (!is_safe_header(h) || iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding") ||
          iequals(h.name, "connection"))
        continue;
      m.insert(h.name, h.value);
    }
    m.keep_alive(keep_alive);
    if (head) {
      m.content_length(answer.body.size());
    } else {
      m.body() = std::move(answer.body);
      m.prepare_payload();
    }
    lowest().expires_after(state_->options.write_timeout);
    http::response_serializer<http::string_body> serializer(m);
    if (head) serializer.split(true);
    boost::system::error_code ec;
    if (head) {
      std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, serializer, kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, serializer, kTuple);
    }
    co_return !ec && keep_alive;
  }

  std::shared_ptr<Server::State> state_;
  Stream stream_;
  beast::flat_buffer buffer_;
  PeerAddress peer_;
  bool idle_ = true;
  bool draining_ = false;
};

template <class Stream>
asio::awaitable<void> serve_protocol(std::shared_ptr<Server::State> state, Stream stream, beast::flat_buffer buffer,
                                     PeerAddress peer, bool h2) {
  std::shared_ptr<ConnectionBase> conn;
  if (h2) {
    auto c = std::make_shared<H2Connection<Stream>>(state, state->service, state->options, std::move(stream),
                                                    std::move(peer));
    conn = c;
    std::uint64_t id = state->enter(conn);
    co_await c->run(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    state->leave(id);
  } else {
    auto c = std::make_shared<H1Connection<Stream>>(state, std::move(stream), std::move(buffer), std::move(peer));
    conn = c;
    std::uint64_t id = state->enter(conn);
    co_await c->run();
    state->leave(id);
  }
}

PeerAddress peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return PeerAddress{.ip = address.to_string(), .port = ep.port()};
}

// Reads until the bytes seen so far either are a prefix of the HTTP/2
// preface (keep reading) or are not (HTTP/1.1).
asio::awaitable<std::optional<bool>> sniff_h2(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             const ServerOptions& o) {
  stream.expires_after(o.idle_timeout);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
    if (ec) co_return std::nullopt;
    buffer.commit(n);
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t k = std::min(seen.size(), kH2Preface.size());
    if (seen.substr(0, k) != kH2Preface.substr(0, k)) co_return false;
    if (k == kH2Preface.size()) co_return true;
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<Server::State> state, tcp::socket socket) {
  PeerAddress peer = peer_of(socket);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  if (state->options.tls) {
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *state->options.tls);
    beast::get_lowest_layer(tls).expires_after(state->options.header_timeout);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &proto, &proto_len);
    bool h2 = proto_len == 2 && proto[0] == 'h' && proto[1] == '2';
    co_await serve_protocol(state, std::move(tls), std::move(buffer), std::move(peer), h2);
    co_return;
  }
  auto h2 = co_await sniff_h2(stream, buffer, state->options);
  if (!h2) co_return;
  co_await serve_protocol(state, std::move(stream), std::move(buffer), std::move(peer), *h2);
}

asio::awaitable<void> run_accepted(std::shared_ptr<Server::State> state, tcp::socket socket) {
  co_await run_connection(state, std::move(socket));
  state->ended();
}

}  // namespace

// ---- Server ---------------------------------------------------------------------

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::bind(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                             Service service, ServerOptions options) {
  auto state = std::make_shared<State>(executor, std::move(service), std::move(options));
  boost::system::error_code ec;
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

namespace {

// Runs on the listener's strand, so the drain's wait and the wake-up that
// the last connection posts there are ordered.
asio::awaitable<Result<void>> accept_and_drain(std::shared_ptr<Server::State> state) {
  Result<void> outcome;
  for (;;) {
    // The socket is bound to its connection's executor from the start, so
    // the connection never touches the listener's thread again.
    auto [ec, socket] = co_await state->acceptor.async_accept(state->next_connection_executor(), kTuple);
    bool stopping;
    {
      std::lock_guard lock(state->mutex);
      stopping = state->stopping;
    }
    if (stopping) break;
    if (ec) {
      // Running out of descriptors or a connection reset before accept is
      // the client's or the moment's problem, not the listener's end.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::connection_reset)
        continue;
      outcome = fail(ec.message());
      break;
    }
    state->accepted();
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_accepted(state, std::move(socket)), asio::detached);
  }
  // Drain: wait until every connection has ended, or the grace has passed.
  std::optional<std::chrono::steady_clock::duration> grace;
  bool empty;
  {
    std::lock_guard lock(state->mutex);
    state->stopping = true;
    grace = state->grace;
    empty = state->open == 0;
  }
  if (!empty) {
    if (grace) {
      state->drained.expires_after(*grace);
    } else {
      state->drained.expires_at(asio::steady_timer::time_point::max());
    }
    auto [wait_ec] = co_await state->drained.async_wait(kTuple);
    if (!wait_ec) state->close_all();
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<void>> Server::serve() {
  co_return co_await asio::co_spawn(state_->executor, accept_and_drain(state_), asio::use_awaitable);
}

void Server::stop(std::optional<std::chrono::steady_clock::duration> grace) {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->stopping = true;
    state->grace = grace;
  }
  asio::post(state->executor, [state] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  state->each_connection([](ConnectionBase& c) { c.drain(); });
}

}  // namespace zelm::net
