// Plain HTTP/1.1 over Asio TCP sockets, one coroutine per call on the lane.
//
// A call takes a pooled connection to its origin or opens one, writes the
// request head and body in one gathered write, and reads into the
// connection's buffer until the parser has what the caller wants (the
// whole answer, or the head of a streamed one). The socket's operations
// try the system call at once and wait on the reactor only when it would
// block; the socket was registered once, when it was opened.
//
// Time-outs are deadlines on a list the lane's timer sweeps: an expired
// call's socket (or resolver) is cancelled and its pending operation ends
// with operation_aborted, told apart from a cancellation by the call's
// `expired` mark. The timer is moved only for a deadline earlier than the
// armed one, so the steady stream of calls whose deadlines lie later costs
// no timer reprogramming.
//
// Cancellation is checked before every operation is started: a terminal
// cancellation that arrived while no operation was pending is seen there.
//
// A pooled connection keeps a wait for readability pending (queued, never
// tried, so free): bytes or a close from the peer while no request is out
// drop it from the pool at once.
#include "net/client/http1_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/client/response_parser.h"

namespace zelm::net::http1 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadBuffer = 32 * 1024;
// Names resolved stay usable this long, as the curl transport's cache keeps them.
constexpr auto kDnsLifetime = std::chrono::seconds(60);
constexpr std::size_t kDnsEntries = 64;
constexpr auto kNever = SteadyClock::time_point::max();
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

ClientError error(ClientErrorCode code, std::string text) { return ClientError{code, std::move(text)}; }

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Path and query characters sent as written: unreserved, sub-delims, ":",
// "@", "/", "?" and "%" of an escape.
bool is_target_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-._~!$&'()*+,;=:@/?%", c) != nullptr && c != '\0';
}

bool iprefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::optional<PlainUrl> parse_plain_url(std::string_view url) {
  if (!iprefix(url, "http://")) return std::nullopt;
  std::size_t pos = 7;
  PlainUrl out;
  std::size_t host_start = pos;
  std::string_view host;
  if (pos < url.size() && url[pos] == '[') {
    auto close = url.find(']', pos);
    if (close == std::string_view::npos) return std::nullopt;
    host = url.substr(pos + 1, close - pos - 1);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) {
        return std::nullopt;
      }
    }
    pos = close + 1;
  } else {
    while (pos < url.size() && is_host_char(url[pos])) ++pos;
    host = url.substr(host_start, pos - host_start);
    if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
  }
  std::size_t host_end = pos;
  bool explicit_port = false;
  if (pos < url.size() && url[pos] == ':') {
    ++pos;
    std::size_t digits = pos;
    unsigned port = 0;
    while (pos < url.size() && url[pos] >= '0' && url[pos] <= '9' && pos - digits < 5) {
      port = port * 10 + static_cast<unsigned>(url[pos] - '0');
      ++pos;
    }
    if (pos == digits || port == 0 || port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
    explicit_port = true;
  }
  if (pos < url.size() && url[pos] != '/' && url[pos] != '?') return std::nullopt;
  std::string_view target = url.substr(pos);
  for (char c : target) {
    if (!is_target_char(c)) return std::nullopt;
  }
  // Dot segments are resolved by the curl transport; left to it.
  std::string_view path = target.substr(0, target.find('?'));
  for (std::size_t i = path.find("/."); i != std::string_view::npos; i = path.find("/.", i + 1)) {
    std::string_view seg = path.substr(i + 1);
    seg = seg.substr(0, seg.find('/'));
    if (seg == "." || seg == "..") return std::nullopt;
  }
  out.host.assign(host);
  out.host_header.assign(url.substr(host_start, host_end - host_start));
  if (explicit_port && out.port != 80) {
    out.host_header += ':';
    out.host_header += std::to_string(out.port);
  }
  out.target_pos = pos;
  out.target_len = target.size();
  return out;
}

bool build_request_head(const ClientRequest& request, const PlainUrl& url, std::string_view user_agent,
                        std::string& out, ClientError& refused) {
  if (!is_token(request.method)) {
    refused = error(ClientErrorCode::InvalidRequest, "invalid request: method");
    return false;
  }
  const Header* host = nullptr;
  bool own_agent = false;
  std::size_t size = request.method.size() + url.target_len + url.host_header.size() + user_agent.size() + 64;
  for (const auto& h : request.headers.fields()) {
    if (!is_token(h.name) || !is_header_value(h.value)) {
      refused = error(ClientErrorCode::InvalidRequest, "invalid request: header " + h.name);
      return false;
    }
    if (iequals(h.name, "content-length")) {
      char* end = nullptr;
      long long v = std::strtoll(h.value.c_str(), &end, 10);
      if (end == h.value.c_str() || *end != '\0' || v < 0) {
        refused = error(ClientErrorCode::InvalidRequest, "invalid request: header Content-Length");
        return false;
      }
    }
    if (host == nullptr && iequals(h.name, "host")) host = &h;
    if (iequals(h.name, "user-agent")) own_agent = true;
    size += h.name.size() + h.value.size() + 4;
  }
  out.clear();
  out.reserve(size);
  out += request.method;
  out += ' ';
  // An empty path is "/", also before a query.
  if (url.target_len == 0 || request.url[url.target_pos] == '?') out += '/';
  out.append(request.url, url.target_pos, url.target_len);
  out += " HTTP/1.1\r\nHost: ";
  out += host != nullptr ? std::string_view(host->value) : std::string_view(url.host_header);
  out += "\r\n";
  if (!user_agent.empty() && !own_agent) {
    out += "User-Agent: ";
    out += user_agent;
    out += "\r\n";
  }
  for (const auto& h : request.headers.fields()) {
    if (&h == host || iequals(h.name, "content-length")) continue;
    if (host != nullptr && iequals(h.name, "host")) continue;
    out += h.name;
    out += h.value.empty() ? ":" : ": ";
    out += h.value;
    out += "\r\n";
  }
  const std::string& m = request.method;
  bool bodyless_get = (m == "GET" || m == "HEAD") && request.body.empty();
  if (!bodyless_get && (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH")) {
    out += "Content-Length: ";
    out += std::to_string(request.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  return true;
}

namespace {

struct Conn {
  explicit Conn(const asio::any_io_executor& executor) : socket(executor), in(std::make_unique<char[]>(kReadBuffer)) {}
  tcp::socket socket;
  std::string host;
  std::uint16_t port = 0;
  std::unique_ptr<char[]> in;
  std::size_t begin = 0;  // unread bytes: in[begin, end)
  std::size_t end = 0;
  ResponseParser parser;
  std::uint64_t idle_stamp = 0;  // while pooled: which wait for the peer is its own
};

// The timing of one call, on the lane's list while the call is in flight.
// A call dropped unfinished (its coroutine destroyed with its io_context)
// leaves the list as it goes.
struct Watch {
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { unlink(); }
  void unlink() {
    if (!linked) return;
    linked = false;
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (*head == this) *head = next;
    prev = next = nullptr;
  }
  Watch** head = nullptr;  // the list's first entry, while linked
  Watch* prev = nullptr;
  Watch* next = nullptr;
  bool linked = false;
  SteadyClock::time_point whole = kNever;  // the whole-request deadline
  SteadyClock::time_point phase = kNever;  // the connect or idle deadline
  bool expired = false;
  tcp::socket* socket = nullptr;      // what to stop when it expires
  tcp::resolver* resolver = nullptr;
  [[nodiscard]] SteadyClock::time_point due() const { return std::min(whole, phase); }
};

// One call's limits and state.
struct Call {
  Watch watch;
  long timeout_ms = 0;
  std::uint64_t max_body = 0;
  bool head_request = false;
  std::unique_ptr<Conn> conn;
  bool reading = false;  // a read on conn's socket is pending
};

}  // namespace

struct Http1Lane::Impl : std::enable_shared_from_this<Http1Lane::Impl> {
  Impl(const asio::any_io_executor& executor, const ClientOptions& options, std::atomic<std::size_t>& in_flight,
       std::atomic<std::size_t>& registrations, std::shared_ptr<const void> owner)
      : owner(std::move(owner)),
        executor(executor),
        options(options),
        in_flight(in_flight),
        registrations(registrations),
        timer(executor) {}

  ~Impl() {
    for (auto& c : idle) close(*c);
  }

  // ---- deadlines ----

  void watch(Watch& w) {
    w.linked = true;
    w.head = &watches;
    w.prev = nullptr;
    w.next = watches;
    if (watches != nullptr) watches->prev = &w;
    watches = &w;
    consider(w);
  }

  static void unwatch(Watch& w) { w.unlink(); }

  // A deadline of `w` set or moved: the timer is moved only when it is the
  // earliest.
  void consider(Watch& w) {
    auto at = w.due();
    if (!w.linked || w.expired || at == kNever) return;
    if (timer_armed && armed_at <= at) return;
    arm(at);
  }

  void arm(SteadyClock::time_point at) {
    timer_armed = true;
    armed_at = at;
    std::uint64_t generation = ++timer_generation;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code) {
      auto self = weak.lock();
      if (!self || generation != self->timer_generation) return;
      self->timer_armed = false;
      self->sweep();
    });
  }

  void sweep() {
    auto now = SteadyClock::now();
    auto next = kNever;
    for (Watch* w = watches; w != nullptr; w = w->next) {
      if (w->expired) continue;
      if (w->due() <= now) {
        w->expired = true;
        boost::system::error_code ec;
        if (w->socket != nullptr) w->socket->cancel(ec);
        if (w->resolver != nullptr) w->resolver->cancel();
      } else {
        next = std::min(next, w->due());
      }
    }
    if (next != kNever) arm(next);
  }

  // ---- connections ----

  // The most recently pooled connection to the origin. Its wait for the
  // peer is cancelled (no system call); the wait's handler then finds it
  // gone from the pool.
  std::unique_ptr<Conn> take_idle(const PlainUrl& url) {
    for (std::size_t i = idle.size(); i-- > 0;) {
      if (idle[i]->port == url.port && idle[i]->host == url.host) {
        auto c = std::move(idle[i]);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        c->idle_stamp = 0;
        boost::system::error_code ec;
        c->socket.cancel(ec);
        return c;
      }
    }
    return nullptr;
  }

  // A pooled connection waits for its peer: anything the peer sends or a
  // close while no request is out (a parting 408, the end of its keep-alive)
  // makes the connection unusable, and it is closed at once, so a later
  // call never takes those bytes for its answer. The wait costs no system
  // call: the socket is registered already, and a wait is not tried
  // before it is queued.
  void park(Conn& c) {
    c.idle_stamp = ++idle_stamps;
    c.socket.async_wait(tcp::socket::wait_read,
                        [weak = weak_from_this(), conn = &c, stamp = c.idle_stamp](boost::system::error_code ec) {
                          if (ec) return;
                          auto self = weak.lock();
                          if (!self) return;
                          self->drop_idle(conn, stamp);
                        });
  }

  // `conn` is compared, never followed: it may be gone.
  void drop_idle(const Conn* conn, std::uint64_t stamp) {
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (idle[i].get() == conn && idle[i]->idle_stamp == stamp) {
        close(*idle[i]);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

  static void close(Conn& c) {
    boost::system::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_both, ec);
    c.socket.close(ec);
  }

  // A connection whose answer ended cleanly and whose peer may take
  // another request goes back to the pool; any other is closed.
  void release(std::unique_ptr<Conn> c) {
    if (!c) return;
    bool reusable = c->parser.done() && c->parser.keep_alive() && c->begin == c->end && c->socket.is_open() &&
                    options.max_idle_connections > 0;
    if (!reusable) {
      close(*c);
      return;
    }
    c->begin = c->end = 0;
    if (idle.size() >= options.max_idle_connections) {
      close(*idle.front());
      idle.erase(idle.begin());
    }
    park(*c);
    idle.push_back(std::move(c));
  }

  // ---- one call ----

  static bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  }

  ClientError timed_out(const Call& call) const {
    return error(ClientErrorCode::Timeout, "timed out after " + std::to_string(call.timeout_ms) + " ms");
  }

  // The error for an operation that ended with `ec`, or nullopt when it
  // was stopped by neither the deadline nor a cancellation.
  std::optional<ClientError> stopped(const Call& call, boost::system::error_code ec) const {
    if (call.watch.expired) return timed_out(call);
    if (ec == asio::error::operation_aborted) return error(ClientErrorCode::Cancelled, "cancelled");
    return std::nullopt;
  }

  void begin(Call& call, const ClientRequest& request) {
    call.timeout_ms = static_cast<long>(request.timeout.value_or(options.timeout).count());
    call.max_body = request.max_body_bytes.value_or(options.max_body_bytes);
    call.head_request = request.method == "HEAD";
    if (call.timeout_ms > 0) call.watch.whole = SteadyClock::now() + std::chrono::milliseconds(call.timeout_ms);
    in_flight.fetch_add(1, std::memory_order_relaxed);
    watch(call.watch);
  }

  void end(Call& call) {
    unwatch(call.watch);
    in_flight.fetch_sub(1, std::memory_order_relaxed);
  }

  // The addresses of `url`'s host: a numeric host as it is, "localhost" as
  // the loopback addresses, any other name through the resolver and the
  // lane's cache.
  asio::awaitable<ClientResult<std::vector<tcp::endpoint>>> resolve(Call& call, const PlainUrl& url) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(url.host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, url.port)};
    if (iequals(url.host, "localhost")) {
      co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v4::loopback(), url.port),
                                           tcp::endpoint(asio::ip::address_v6::loopback(), url.port)};
    }
    auto now = SteadyClock::now();
    if (auto it = dns.find(url.host); it != dns.end() && it->second.until > now) {
      std::vector<tcp::endpoint> out = it->second.endpoints;
      for (auto& e : out) e.port(url.port);
      co_return out;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return std::unexpected(error(ClientErrorCode::Cancelled, "cancelled"));
    tcp::resolver resolver(executor);
    call.watch.resolver = &resolver;
    auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
    call.watch.resolver = nullptr;
    if (call.watch.expired) co_return std::unexpected(timed_out(call));
    if (cancelled(co_await asio::this_coro::cancellation_state) || rec == asio::error::operation_aborted) {
      co_return std::unexpected(error(ClientErrorCode::Cancelled, "cancelled"));
    }
    if (rec || results.empty()) {
      co_return std::unexpected(
          error(ClientErrorCode::Connect, "connect: Couldn't resolve host name (Could not resolve host: " + url.host + ")"));
    }
    std::vector<tcp::endpoint> out;
    out.reserve(results.size());
    for (const auto& r : results) out.push_back(r.endpoint());
    if (dns.size() >= kDnsEntries) {
      std::erase_if(dns, [now](const auto& entry) { return entry.second.until <= now; });
      if (dns.size() >= kDnsEntries) dns.clear();
    }
    dns[url.host] = Dns{out, now + kDnsLifetime};
    co_return out;
  }

  asio::awaitable<ClientResult<std::unique_ptr<Conn>>> connect(Call& call, const PlainUrl& url) {
    auto endpoints = co_await resolve(call, url);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    if (options.connect_timeout.count() > 0) {
      call.watch.phase = SteadyClock::now() + options.connect_timeout;
      consider(call.watch);
    }
    boost::system::error_code last;
    for (const auto& endpoint : *endpoints) {
      auto c = std::make_unique<Conn>(executor);
      boost::system::error_code ec;
      c->socket.open(endpoint.protocol(), ec);
      if (ec) {
        last = ec;
        continue;
      }
      registrations.fetch_add(1, std::memory_order_relaxed);
      c->socket.set_option(tcp::no_delay(true), ec);
      c->socket.set_option(asio::socket_base::keep_alive(true), ec);
      int seconds = 60;
      ::setsockopt(c->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
      ::setsockopt(c->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
      if (cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return std::unexpected(error(ClientErrorCode::Cancelled, "cancelled"));
      }
      call.watch.socket = &c->socket;
      auto [cec] = co_await c->socket.async_connect(endpoint, kTuple);
      call.watch.socket = nullptr;
      if (!cec) {
        call.watch.phase = kNever;
        c->host = url.host;
        c->port = url.port;
        co_return c;
      }
      if (auto why = stopped(call, cec)) co_return std::unexpected(std::move(*why));
      last = cec;
    }
    co_return std::unexpected(error(ClientErrorCode::Connect, "connect: Couldn't connect to server (Failed to connect to " +
                                                                  url.host + " port " + std::to_string(url.port) + ": " +
                                                                  last.message() + ")"));
  }

  // The idle bound holds while a read or write waits (whole seconds,
  // rounded up, as the curl transport counts it).
  void idle_from_now(Call& call) {
    if (options.idle_timeout.count() <= 0) return;
    auto seconds = (options.idle_timeout.count() + 999) / 1000;
    call.watch.phase = SteadyClock::now() + std::chrono::seconds(seconds);
    consider(call.watch);
  }

  // One read into the connection's buffer, fed to the parser; the peer's
  // close is fed as the end. Errors: the read's, or the parser's.
  asio::awaitable<std::optional<ClientError>> read_more(Call& call, std::string& sink) {
    Conn& c = *call.conn;
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return error(ClientErrorCode::Cancelled, "cancelled");
    if (call.watch.expired) co_return timed_out(call);
    idle_from_now(call);
    call.watch.socket = &c.socket;
    call.reading = true;
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(c.in.get(), kReadBuffer), kTuple);
    call.reading = false;
    call.watch.socket = nullptr;
    call.watch.phase = kNever;
    if (ec == asio::error::eof) {
      c.parser.finish();
      if (c.parser.failed()) co_return c.parser.error();
      co_return std::nullopt;
    }
    if (ec) {
      if (auto why = stopped(call, ec)) co_return why;
      co_return error(ClientErrorCode::Transport, "transport: Failure when receiving data from the peer (" + ec.message() + ")");
    }
    c.begin = 0;
    c.end = n;
    feed(c, sink);
    if (c.parser.failed()) co_return c.parser.error();
    co_return std::nullopt;
  }

  static void feed(Conn& c, std::string& sink) {
    if (c.begin == c.end) return;
    c.begin += c.parser.feed(std::string_view(c.in.get() + c.begin, c.end - c.begin), sink);
  }

  // Sends the request on a pooled or new connection and reads until the
  // parser has the whole answer (`whole`) or its head. A pooled
  // connection that fails before any byte of the answer is replaced once.
  asio::awaitable<std::optional<ClientError>> exchange(Call& call, const PlainUrl& url, const std::string& head,
                                                       const std::string& body, std::string& sink, bool whole) {
    for (int attempt = 0;; ++attempt) {
      if (attempt == 0) call.conn = take_idle(url);
      bool reused = call.conn != nullptr;
      if (!reused) {
        auto made = co_await connect(call, url);
        if (!made) co_return std::move(made.error());
        call.conn = std::move(*made);
      }
      Conn& c = *call.conn;
      c.parser.reset(options.max_header_bytes, call.max_body, call.head_request, whole);
      c.begin = c.end = 0;
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return error(ClientErrorCode::Cancelled, "cancelled");
      call.watch.socket = &c.socket;
      idle_from_now(call);
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
      auto [wec, written] = co_await asio::async_write(c.socket, buffers, kTuple);
      call.watch.socket = nullptr;
      call.watch.phase = kNever;
      std::optional<ClientError> failed;
      bool retryable = false;
      if (wec) {
        if (auto why = stopped(call, wec)) co_return why;
        failed = error(ClientErrorCode::Transport, "transport: Failed sending data to the peer (" + wec.message() + ")");
        retryable = true;
      } else {
        while (!failed && !(c.parser.done() || (!whole && c.parser.head_done()))) {
          failed = co_await read_more(call, sink);
        }
        retryable = failed && failed->code == ClientErrorCode::Transport && !c.parser.started();
      }
      if (!failed) co_return std::nullopt;
      close(c);
      call.conn.reset();
      if (!(retryable && reused && attempt == 0) || call.watch.expired) co_return failed;
      sink.clear();
    }
  }

  asio::awaitable<ClientResult<ClientResponse>> send(ClientRequest request, PlainUrl url) {
    auto self = shared_from_this();
    std::string head = take_buffer();
    ClientError refused;
    if (!build_request_head(request, url, options.user_agent, head, refused)) {
      give_buffer(std::move(head));
      co_return std::unexpected(std::move(refused));
    }
    Call call;
    begin(call, request);
    ClientResponse response;
    auto failed = co_await exchange(call, url, head, request.body, response.body, true);
    give_buffer(std::move(head));
    end(call);
    if (failed) co_return std::unexpected(std::move(*failed));
    auto& p = call.conn->parser;
    response.status = p.status();
    response.http_version = p.version();
    response.headers = std::move(p.headers());
    release(std::move(call.conn));
    co_return response;
  }

  asio::awaitable<ClientResult<Http1Head>> open(ClientRequest request, PlainUrl url);

  std::string take_buffer() {
    if (spare_buffers.empty()) return {};
    std::string b = std::move(spare_buffers.back());
    spare_buffers.pop_back();
    return b;
  }
  void give_buffer(std::string b) {
    if (spare_buffers.size() < 8) spare_buffers.push_back(std::move(b));
  }

  struct Dns {
    std::vector<tcp::endpoint> endpoints;
    SteadyClock::time_point until;
  };

  std::shared_ptr<const void> owner;
  asio::any_io_executor executor;
  ClientOptions options;
  std::atomic<std::size_t>& in_flight;
  std::atomic<std::size_t>& registrations;
  asio::steady_timer timer;
  bool timer_armed = false;
  SteadyClock::time_point armed_at;
  std::uint64_t timer_generation = 0;
  Watch* watches = nullptr;
  std::vector<std::unique_ptr<Conn>> idle;  // oldest first
  std::uint64_t idle_stamps = 0;
  std::unordered_map<std::string, Dns> dns;
  std::vector<std::string> spare_buffers;
};

namespace {

class Stream final : public Http1Stream, public std::enable_shared_from_this<Stream> {
 public:
  explicit Stream(std::shared_ptr<Http1Lane::Impl> lane) : lane_(std::move(lane)) {}
  ~Stream() override {
    if (!ended_) finish(error(ClientErrorCode::Cancelled, "cancelled"));
  }

  Call& call() { return call_; }
  std::string& pending() { return pending_; }

  asio::awaitable<ClientResult<std::optional<std::string>>> next() override {
    auto self = shared_from_this();
    if (ended_) co_return last();
    std::string piece = std::move(pending_);
    pending_ = std::string();
    for (;;) {
      Conn& c = *call_.conn;
      Http1Lane::Impl::feed(c, piece);
      if (c.parser.failed()) {
        finish(c.parser.error());
        co_return last();
      }
      bool done = c.parser.done();
      if (!piece.empty()) {
        if (done) finish(std::nullopt);
        co_return std::optional<std::string>(std::move(piece));
      }
      if (done) {
        finish(std::nullopt);
        co_return last();
      }
      auto failed = co_await lane_->read_more(call_, piece);
      if (ended_) {
        // Dropped while reading: the connection is closed.
        call_.conn.reset();
        co_return last();
      }
      if (failed) {
        finish(std::move(*failed));
        co_return last();
      }
    }
  }

  void drop() override {
    if (!ended_) finish(error(ClientErrorCode::Cancelled, "cancelled"));
  }

  [[nodiscard]] bool ended() const override { return ended_.load(std::memory_order_acquire); }

  // What next() does before it reads: the bytes the last read left over
  // are decoded into `pending_`, where next() takes them first.
  [[nodiscard]] bool ready() override {
    if (ended_) return true;
    if (!pending_.empty()) return true;
    if (call_.reading || !call_.conn) return false;
    Conn& c = *call_.conn;
    Http1Lane::Impl::feed(c, pending_);
    return !pending_.empty() || c.parser.failed() || c.parser.done();
  }

 private:
  ClientResult<std::optional<std::string>> last() const {
    if (failure_) return std::unexpected(*failure_);
    return std::optional<std::string>();
  }

  void finish(std::optional<ClientError> failure) {
    failure_ = std::move(failure);
    ended_.store(true, std::memory_order_release);
    lane_->end(call_);
    if (!call_.conn) return;
    if (failure_) {
      Http1Lane::Impl::close(*call_.conn);
      // A pending read still uses the buffer; it resets the connection.
      if (!call_.reading) call_.conn.reset();
      return;
    }
    lane_->release(std::move(call_.conn));
  }

  std::shared_ptr<Http1Lane::Impl> lane_;
  Call call_;
  std::string pending_;
  std::atomic<bool> ended_{false};
  std::optional<ClientError> failure_;
};

}  // namespace

asio::awaitable<ClientResult<Http1Head>> Http1Lane::Impl::open(ClientRequest request, PlainUrl url) {
  auto self = shared_from_this();
  std::string head = take_buffer();
  ClientError refused;
  if (!build_request_head(request, url, options.user_agent, head, refused)) {
    give_buffer(std::move(head));
    co_return std::unexpected(std::move(refused));
  }
  auto stream = std::make_shared<Stream>(self);
  Call& call = stream->call();
  begin(call, request);
  auto failed = co_await exchange(call, url, head, request.body, stream->pending(), false);
  give_buffer(std::move(head));
  if (failed) {
    stream->drop();
    co_return std::unexpected(std::move(*failed));
  }
  auto& p = call.conn->parser;
  Http1Head out;
  out.status = p.status();
  out.http_version = p.version();
  out.headers = std::move(p.headers());
  out.body = std::move(stream);
  co_return out;
}

Http1Lane::Http1Lane(const asio::any_io_executor& executor, const ClientOptions& options,
                     std::atomic<std::size_t>& in_flight, std::atomic<std::size_t>& registrations,
                     std::shared_ptr<const void> owner)
    : impl_(std::make_shared<Impl>(executor, options, in_flight, registrations, std::move(owner))) {}

Http1Lane::~Http1Lane() = default;

asio::awaitable<ClientResult<ClientResponse>> Http1Lane::send(ClientRequest request, PlainUrl url) {
  return impl_->send(std::move(request), std::move(url));
}

asio::awaitable<ClientResult<Http1Head>> Http1Lane::open(ClientRequest request, PlainUrl url) {
  return impl_->open(std::move(request), std::move(url));
}

}  // namespace zelm::net::http1
