#include "net/server/server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <limits>
#include <map>
#include <memory_resource>
#include <span>
#include <mutex>

#include <poll.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/log/log.h"
#include "net/runtime/span_executor.h"
#include "net/server/deadline.h"
#include "net/server/h2.h"
#include "net/server/beast_websocket.h"
#include "net/server/budget_wait.h"
#include "net/server/response_stream.h"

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
constexpr std::string_view kAcceptPaused = "accept paused: the process is out of file descriptors or memory";
constexpr std::string_view kAcceptResumed = "accept resumed";
constexpr std::chrono::seconds kCapWarningInterval{60};
constexpr std::string_view kCapReached = "connection cap reached: new connections wait until one closes";

std::size_t derived_connection_cap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  auto soft = static_cast<std::size_t>(limit.rlim_cur);
  std::size_t reserve = std::max(kDescriptorReserve, soft / 8);
  return soft > reserve ? soft - reserve : 1;
}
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
      : executor(asio::make_strand(opts.priority_executor ? opts.priority_executor : ex)), acceptor(executor), drained(executor), accept_pause(executor),
        service(std::move(svc)), options(std::move(opts)),
        budget(options.body_budget ? options.body_budget : std::make_shared<BodyBudget>(kProcessBodyBudget)),
        cap_wait(executor), cap(options.max_connections > 0 ? options.max_connections : derived_connection_cap()),
        longest_wait(std::max<std::chrono::steady_clock::duration>(
            std::min({options.header_timeout, options.idle_timeout, options.body_timeout, options.write_timeout}),
            std::chrono::milliseconds(1))) {}

  asio::strand<asio::any_io_executor> executor;
  tcp::acceptor acceptor;
  std::atomic<std::size_t> next_executor{0};
  asio::steady_timer drained;
  // Waits between accepts while the process is out of descriptors.
  asio::steady_timer accept_pause;
  Service service;
  ServerOptions options;
  std::shared_ptr<BodyBudget> budget;
  // Waits while `cap` connections are open; ended() cancels it.
  asio::steady_timer cap_wait;
  const std::size_t cap;
  // A connection's timer waits at most the shortest timeout at a time (see
  // deadline.h).
  std::chrono::steady_clock::duration longest_wait;

  // A connection counts as open from its accept to its end; it is in
  // `connections` (reachable by the drain) once its connection object
  // exists: a plain one at once, a TLS one after its handshake.
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::size_t open = 0;                                                // GUARDED_BY(mutex)
  std::map<std::uint64_t, std::weak_ptr<ConnectionBase>> connections;  // GUARDED_BY(mutex)
  bool stopping = false;                                               // GUARDED_BY(mutex)
  bool grace_over = false;                                             // GUARDED_BY(mutex)
  bool at_cap = false;                                                 // GUARDED_BY(mutex)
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
    if (at_cap) {
      at_cap = false;
      asio::post(executor, [self = shared_from_this()] { self->cap_wait.cancel(); });
    }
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
  // turn, else a strand of its own.
  asio::any_io_executor next_connection_executor() {
    const auto& pool = options.connection_executors;
    if (pool.empty()) return asio::make_strand(executor.get_inner_executor());
    return pool[next_executor.fetch_add(1, std::memory_order_relaxed) % pool.size()];
  }
  // Whether new connections are first looked at on the priority executor.
  [[nodiscard]] bool sorts_connections() const {
    return options.priority_executor && !options.priority_requests.empty() && !options.tls;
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
tcp::socket& socket_of(Stream& stream) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return stream;
  } else {
    return beast::get_lowest_layer(stream).socket();
  }
}

// One element of a field's comma-separated list, without its parameters and
// surrounding white space.
std::string_view list_token(std::string_view element) {
  element = element.substr(0, element.find(';'));
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!element.empty() && space(element.front())) element.remove_prefix(1);
  while (!element.empty() && space(element.back())) element.remove_suffix(1);
  return element;
}

// False for a head whose framing or target host is ambiguous, which a proxy
// in front of the hub could read differently (request smuggling):
//   - Transfer-Encoding whose final coding is not chunked (the body length
//     would be unknown), that names chunked twice, or that arrives on an
//     HTTP/1.0 request;
//   - no Host on HTTP/1.1, or more than one Host.
// Transfer-Encoding together with Content-Length is refused by the parser.
template <class Head>
bool is_sound_head(const Head& m) {
  std::size_t hosts = 0;
  bool coded = false;
  std::size_t chunked = 0;
  std::string_view last;
  for (const auto& f : m) {
    if (f.name() == http::field::host) {
      ++hosts;
    } else if (f.name() == http::field::transfer_encoding) {
      coded = true;
      std::string_view list = f.value();
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = std::min(list.find(',', start), list.size());
        std::string_view token = list_token(list.substr(start, comma - start));
        if (!token.empty()) {
          last = token;
          if (iequals(token, "chunked")) ++chunked;
        }
        start = comma + 1;
      }
    }
  }
  if (hosts > 1 || (hosts == 0 && m.version() >= 11)) return false;
  if (!coded) return true;
  return m.version() >= 11 && chunked == 1 && iequals(last, "chunked");
}

// True when a line of `head` (the request line's bytes and its fields)
// starts with a space or a tab: an obsolete line folding, which the parser
// would join to the field above while a proxy in front of the hub may read
// it as a field of its own, or refuse it.
bool has_folded_line(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

bool is_bodiless_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The head of an answer in HTTP/1.1 framing, appended to `out`: status line,
// the answer's own fields (framing fields are the listener's), then
// Connection and Content-Length.
void append_head(std::string& out, const Response& answer, std::size_t length, bool keep_alive,
                 bool chunked = false) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, answer.status);
  using namespace std::string_view_literals;
  out.append("HTTP/1.1 "sv);
  out.append(digits, end);
  out.push_back(' ');
  out.append(http::obsolete_reason(static_cast<http::status>(answer.status)));
  out.append("\r\n"sv);
  for (const auto& h : answer.headers.fields()) {
    if (!is_safe_header(h) || iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding") ||
        iequals(h.name, "connection"))
      continue;
    out.append(h.name).append(": "sv).append(h.value).append("\r\n"sv);
  }
  if (!keep_alive) out.append("Connection: close\r\n"sv);
  if (chunked && !is_bodiless_status(answer.status)) {
    out.append("Transfer-Encoding: chunked\r\n"sv);
  } else if (!is_bodiless_status(answer.status)) {
    end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    out.append("Content-Length: "sv).append(digits, end).append("\r\n"sv);
  }
  out.append("\r\n"sv);
}

// A request head is parsed into memory the connection keeps (HeadArena):
// its fields cost no allocation of their own, and all of them go at once
// when the next request starts.
using HeadAllocator = std::pmr::polymorphic_allocator<char>;
using HeadFields = http::basic_fields<HeadAllocator>;
using HeadParser = http::request_parser<http::string_body, HeadAllocator>;
using Head = http::request<http::string_body, HeadFields>;

// Stream: tcp::socket (plain) or a TLS stream over beast::tcp_stream whose
// own expiry is never used. Every timeout is the connection's Deadline.
template <class Stream>
class H1Connection final : public ConnectionBase, public std::enable_shared_from_this<H1Connection<Stream>> {
 public:
  static constexpr bool kPlain = std::is_same_v<Stream, tcp::socket>;

  // `one_request`: the connection answers one request and closes after it
  // (a priority connection, which must not carry a client's other calls).
  H1Connection(std::shared_ptr<Server::State> state, Stream stream, PeerAddress peer, bool one_request = false)
      : state_(std::move(state)), stream_(std::move(stream)),
        deadline_(stream_.get_executor(), state_->longest_wait), peer_(std::move(peer)), one_request_(one_request) {
    if constexpr (kPlain) {
      // Synchronous writes then never block the thread (see write_answer).
      boost::system::error_code ec;
      stream_.non_blocking(true, ec);
      write_at_once_ = !ec;
    }
  }

  void drain() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->draining_ = true;
      if (self->idle_) self->close();
    });
  }
  void force_close() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }
  void on_deadline() { close(); }

  // Serves requests until the connection ends. A plain connection that
  // opens with the HTTP/2 preface is left to HTTP/2: answers true, and
  // take_stream()/take_buffer() hand over the socket and the bytes read.
  asio::awaitable<bool> run() {
    const ServerOptions& o = state_->options;
    deadline_.attach(this->weak_from_this());
    if constexpr (kPlain) {
      std::optional<bool> h2 = co_await sniff_h2();
      if (h2 && *h2) {
        deadline_.disarm();
        co_return true;
      }
      if (!h2) {
        close();
        co_return false;
      }
    }
    // Bytes already read are a request under way: a drain still answers
    // it (with Connection: close) and takes no further one.
    bool linger = false;
    for (;;) {
      idle_ = true;
      if (buffer_.size() == 0) {
        if (draining_) break;
        deadline_.arm(o.idle_timeout);
        if (!co_await read_idle()) break;
      }
      idle_ = false;
      if (!co_await one_request()) {
        // This side ended the exchange: the client may still be sending.
        linger = true;
        break;
      }
    }
    co_await shut_down(linger);
    co_return false;
  }

  Stream take_stream() { return std::move(stream_); }
  beast::flat_buffer take_buffer() { return std::move(buffer_); }

 private:
  static constexpr std::size_t kReadChunk = 4096;
  // The read buffer an idle connection keeps: a read waits on it directly,
  // so the next request's bytes are read as soon as the reactor sees them,
  // without a separate readiness wait (which would re-register the socket
  // with the reactor on every request). Most request heads fit it; a
  // larger request grows the buffer while it is read, and the growth is
  // given back before the connection idles again.
  static constexpr std::size_t kIdleBuffer = 2048;
  // What one read of a chunked body may add: Beast reads at most 64 KiB
  // into the buffer per step.
  static constexpr std::uint64_t kBodyPiece = 64 * 1024;
  // What one write of a streamed answer carries at most (see
  // write_streamed): chunks, and bytes before the last chunk taken.
  static constexpr std::size_t kGatherChunks = 16;
  // A client that stops reading keeps what the write under way carries.
  static constexpr std::size_t kGatherBytes = 32 * 1024;

  // Reads until the bytes seen so far either are a prefix of the HTTP/2
  // preface (keep reading) or are not (HTTP/1.1); nullopt when the
  // connection ended first. The whole preface must come within the idle
  // timeout.
  asio::awaitable<std::optional<bool>> sniff_h2() {
    deadline_.arm(state_->options.idle_timeout);
    for (;;) {
      if (!co_await read_idle()) co_return std::nullopt;
      std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      std::size_t k = std::min(seen.size(), kH2Preface.size());
      if (seen.substr(0, k) != kH2Preface.substr(0, k)) co_return false;
      if (k == kH2Preface.size()) co_return true;
    }
  }

  // Appends what the next read gives to the buffer, kept at most
  // kIdleBuffer large while nothing is buffered; false when the connection
  // ended or timed out first.
  asio::awaitable<bool> read_idle() {
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kIdleBuffer), kTuple);
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // Parses the head from the bytes already buffered, reading only when they
  // do not hold it whole. Answers a parse error (a folded field line is
  // one), or a read error (the connection ended or timed out).
  asio::awaitable<boost::system::error_code> read_head(HeadParser& parser) {
    boost::system::error_code ec;
    for (;;) {
      if (buffer_.size() > 0) {
        std::size_t used = parser.put(buffer_.data(), ec);
        // put() takes the head whole once it is buffered, and no body byte.
        bool folded = has_folded_line({static_cast<const char*>(buffer_.data().data()), used});
        buffer_.consume(used);
        if (folded) co_return http::error::bad_field;
        if (ec && ec != http::error::need_more) co_return ec;
        if (!ec && parser.is_header_done()) co_return ec;
        if (!ec && used > 0) continue;
      }
      auto [read_ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
      if (read_ec) co_return read_ec;
      buffer_.commit(n);
    }
  }

  void close() {
    closed_ = true;
    budget_wake_->cancel();
    boost::system::error_code ignored;
    socket_of(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    socket_of(stream_).close(ignored);
  }

  // TLS: the close_notify exchange, in which the TLS layer drops whatever
  // application data still arrives. Plain, when `linger`: see
  // discard_input().
  asio::awaitable<void> shut_down(bool linger) {
    if constexpr (!kPlain) {
      deadline_.arm(kTlsShutdownTimeout);
      co_await stream_.async_shutdown(kTuple);
    } else {
      if (linger) co_await discard_input();
    }
    deadline_.disarm();
    close();
  }

  // Shuts the sending side (the answer already written goes out first),
  // then reads and drops input until the client closes, `linger_bytes`
  // have come, or `linger_timeout` has passed (the deadline closes the
  // socket). Closing with unread input at once would make the kernel reset
  // the connection, and the client could lose the answer.
  asio::awaitable<void> discard_input() {
    const ServerOptions& o = state_->options;
    buffer_.clear();
    buffer_.shrink_to_fit();
    boost::system::error_code ec;
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    deadline_.arm(o.linger_timeout);
    // Read synchronously once readable, so the bytes (dropped unread) never
    // land in a buffer another connection on this thread is using.
    thread_local std::array<char, kReadChunk> scratch;
    for (std::uint64_t left = o.linger_bytes; left > 0;) {
      auto [wait_ec] = co_await stream_.async_wait(tcp::socket::wait_read, kTuple);
      if (wait_ec) co_return;
      std::size_t n = stream_.read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) co_return;
      left -= std::min<std::uint64_t>(n, left);
    }
  }

  // Serves one request; answers whether the connection may carry another.
  asio::awaitable<bool> one_request() {
    const ServerOptions& o = state_->options;
    // The previous request's parser is gone: its head's memory is reused.
    head_arena_.release();
    HeadParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator(&head_arena_)));
    parser.header_limit(o.max_header_bytes);
    // The parser's own default body limit (1 MiB) would refuse a declared
    // length while the head is parsed; the body's limit is the service's,
    // chosen below from the head.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    deadline_.arm(o.header_timeout);
    boost::system::error_code ec = co_await read_head(parser);
    if (ec == http::error::header_limit) {
      co_await write_simple(431, kHeadTooLargeBody);
      co_return false;
    }
    if (ec) {
      if (is_http_parse_error(ec)) co_await write_simple(400, kBadRequestBody);
      co_return false;
    }
    if (!is_sound_head(parser.get())) {
      co_await write_simple(400, kBadRequestBody);
      co_return false;
    }
    Request request = head_of(parser.get());
    BodyPlan plan = state_->service.body_plan(request);
    request.body_limit = plan.limit;
    request.body_wanted = plan.read;
    const bool keep_alive_asked = parser.get().keep_alive();
    auto declared = parser.content_length();
    // A declared length over the limit is refused before a byte of it is read.
    bool too_large = plan.read && declared && *declared > plan.limit;
    std::uint64_t seen = too_large ? *declared : 0;
    if (plan.admit && !too_large) {
      // Named, not a temporary: see write_simple. The head's deadline still
      // runs meanwhile.
      Request head_copy = request;
      std::optional<Response> refusal = co_await plan.admit(std::move(head_copy));
      if (refusal) {
        // Whatever body follows is never read: the connection ends after
        // the answer, within the linger bounds.
        (void)co_await write_answer(std::move(*refusal), request.method == "HEAD", false);
        co_return false;
      }
    }
    // The body's bytes count against the process's budget while the body
    // is read and while the service holds it.
    BodyReservation held(state_->budget.get());
    if (!too_large && !parser.is_done()) {
      if (auto expect = parser.get()[http::field::expect]; iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline_.arm(o.write_timeout);
        auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
        if (wec) co_return false;
      }
      deadline_.arm(o.body_timeout);
      boost::system::error_code bec;
      if (plan.read) {
        // Computed before the co_await: g++ 12 mis-evaluates a conditional
        // inside a co_await's operands.
        std::optional<std::uint64_t> length;
        if (declared) length = *declared;
        auto body_deadline = std::chrono::steady_clock::now() + o.body_timeout;
        BodyCount counted = co_await read_counted_body(parser, held, length, plan, body_deadline);
        bec = counted.error;
        too_large = counted.too_large;
        seen = counted.seen;
      } else {
        bec = co_await discard_body(parser);
      }
      if (bec) {
        if (is_http_parse_error(bec)) co_await write_simple(400, kBadRequestBody);
        co_return false;
      }
    }
    bool keep_alive = keep_alive_asked && !too_large && !one_request_;
    if (!too_large && plan.read) request.body = std::move(parser.get().body());
    request.body_seen = too_large ? seen : request.body.size();
    held.shrink_to(request.body.size());
    request.body_budget = state_->budget;
    request.body_too_large = too_large;
    bool head = request.method == "HEAD";
    // The service may take as long as it needs; no timeout runs meanwhile.
    deadline_.disarm();
    // An interim answer may go to an HTTP/1.1 client, never to one that
    // asks for an upgrade (its next bytes are the 101).
    const bool may_probe = parser.get().version() >= 11 && parser.get()[http::field::upgrade].empty();
    std::optional<Response> served = co_await serve_while_present(std::move(request), may_probe);
    held.reset();
    if (!served) co_return false;  // the client has gone: nobody reads an answer
    Response answer = std::move(*served);
    if (answer.upgrade && answer.status == 101 && !head && !too_large) {
      co_await run_websocket(parser.get(), std::move(answer.upgrade));
      co_return false;
    }
    answer.upgrade.reset();
    co_return co_await write_answer(std::move(answer), head, keep_alive && !draining_);
  }

  // Runs the service while watching the connection: a client that has
  // gone (closed or reset its connection) cancels the service's work, its
  // upstream call included, and nullopt comes back.
  asio::awaitable<std::optional<Response>> serve_while_present(Request request, bool may_probe) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (invoke_service(state_->service, std::move(request)) || departure(may_probe));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
  }

  // Completes once the client has gone; until then it only waits (the
  // service's answer cancels it).
  //
  // An end of stream alone is no departure: a client may shut its sending
  // side after its last request and still read the answer, and a closed
  // socket looks the same from here until something is written to it. So
  // once the client has closed its side (or sent more bytes) and the answer
  // is still not there after `departure_probe_delay`, an interim answer
  // "100 Continue" is written, which every HTTP/1.1 client reads past. A
  // client still reading takes it; a closed socket answers it with a reset,
  // and the reset is the departure. An HTTP/1.0 client gets no interim
  // answer, so only a reset of its own counts.
  asio::awaitable<void> departure(bool may_probe) {
    static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
    tcp::socket& socket = socket_of(stream_);
    // A wait registers the socket anew, so readiness that came before it
    // is seen at once.
    if (auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple); ec) co_return;
    if (connection_reset(socket)) co_return;
    asio::steady_timer delay(socket.get_executor(), state_->options.departure_probe_delay);
    if (auto [ec] = co_await delay.async_wait(kTuple); ec) co_return;
    if (may_probe) {
      deadline_.arm(state_->options.write_timeout);
      // Never cut short by the watch's cancellation: half a TLS record
      // would break the stream for the answer that follows.
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kProbe),
                                                asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple));
      deadline_.disarm();
      if (ec) co_return;
    }
    for (;;) {
      if (connection_reset(socket)) co_return;
      if (auto [ec] = co_await socket.async_wait(tcp::socket::wait_error, kTuple); ec) co_return;
    }
  }

  // Completes once the client of a streamed answer has closed its side of
  // the connection or reset it. Bytes from the client (a pipelined request)
  // are left unread; after them only a reset counts.
  asio::awaitable<void> client_left() {
    tcp::socket& socket = socket_of(stream_);
    for (;;) {
      if (auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple); ec) co_return;
      char byte = 0;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;  // the client closed its side
      if (n > 0) break;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    }
    for (;;) {
      if (connection_reset(socket)) co_return;
      if (auto [ec] = co_await socket.async_wait(tcp::socket::wait_error, kTuple); ec) co_return;
    }
  }

  // Whether the peer has reset the connection (or it is closed both ways).
  // Urgent data, which also wakes an error wait, is dropped: HTTP has no
  // use for it.
  static bool connection_reset(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLIN | POLLPRI, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
    if ((p.revents & POLLPRI) != 0) {
      char byte = 0;
      (void)::recv(socket.native_handle(), &byte, 1, MSG_OOB | MSG_DONTWAIT);
    }
    return false;
  }

  // Completes the upgrade the service accepted and runs its task on this
  // connection until the task returns; the connection then ends. The
  // socket stays this connection's, so a drain's forced close reaches the
  // WebSocket too.
  asio::awaitable<void> run_websocket(const Head& head,
                                      std::shared_ptr<const WebSocketUpgrade> upgrade) {
    // A client sends frames only after the 101 (RFC 6455, 4.1): bytes
    // already behind the head are not a WebSocket client's.
    if (buffer_.size() > 0) co_return;
    deadline_.disarm();  // the WebSocket keeps its own time limits
    // Messages count against the upgrade's own message budget, never the
    // request-body budget: WebSocket traffic cannot hold up HTTP bodies.
    internal::BeastWebSocket<Stream&> socket(upgrade->limits, stream_);
    if (!co_await socket.accept(head)) co_return;
    try {
      co_await upgrade->task(socket);
    } catch (...) {
      // A task that throws ends its connection, as a handler's 500 would.
    }
  }

  struct BodyCount {
    boost::system::error_code error = {};  // the body could not be read
    bool too_large = false;                // it passed the plan's limit
    std::uint64_t seen = 0;                // bytes of it read, kept or not
  };

  // Reads the body into `parser`, counting it in `held` before it is read:
  // a declared length at once (bounded by the limit), a chunked body a piece
  // ahead of what is buffered. While the budget has no room the socket is
  // not read. A wait that outlasts `deadline`, or a close, ends the
  // connection as a late body does. Past the limit the bytes are dropped
  // after each read and only counted, until the body ends or the count
  // passes `plan.count_to` (at once when that is not above the limit).
  // REQUIRES: a declared length is within the limit; the parser's own body
  // limit is off. `parser`, `held` and `plan` are the caller's, which awaits
  // this.
  asio::awaitable<BodyCount> read_counted_body(HeadParser& parser, BodyReservation& held,
                                               std::optional<std::uint64_t> declared, const BodyPlan& plan,
                                               std::chrono::steady_clock::time_point deadline) {
    const std::uint64_t limit = plan.limit;
    const std::uint64_t stop_past = std::max(plan.limit, plan.count_to);
    // string_body appends each read to the message's body string, so the
    // string may be emptied between reads.
    std::string& body = parser.get().body();
    std::uint64_t dropped = 0;  // counted past the limit and let go
    while (!parser.is_done()) {
      std::uint64_t want = dropped > 0 ? buffer_.size() + kBodyPiece
                           : declared  ? std::min(*declared, limit)
                                       : std::min(limit, body.size() + buffer_.size() + kBodyPiece);
      if (want > held.bytes() &&
          !co_await internal::grow_when_room(state_->budget.get(), held, want - held.bytes(), budget_wake_,
                                             deadline, closed_)) {
        co_return BodyCount{.error = asio::error::timed_out};
      }
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kTuple);
      if (ec) co_return BodyCount{.error = ec};
      std::uint64_t total = dropped + body.size();
      if (total <= limit) continue;
      if (total > stop_past) co_return BodyCount{.too_large = true, .seen = total};
      if (dropped == 0) {
        // The kept prefix goes whole, its memory with it.
        std::string().swap(body);
        held.shrink_to(0);
      } else {
        body.clear();
      }
      dropped = total;
    }
    if (dropped > 0) co_return BodyCount{.too_large = true, .seen = dropped};
    co_return BodyCount{.seen = body.size()};
  }

  // Reads the rest of a body that nothing will read and drops it piece by
  // piece, so its size costs no memory. REQUIRES: the head is parsed and no
  // body byte has been taken by `parser` (put() stops after the head).
  asio::awaitable<boost::system::error_code> discard_body(HeadParser& parser) {
    http::request_parser<http::buffer_body, HeadAllocator> sink(std::move(parser));
    sink.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::array<char, kReadChunk> scratch;
    while (!sink.is_done()) {
      sink.get().body().data = scratch.data();
      sink.get().body().size = scratch.size();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, sink, kTuple);
      if (ec == http::error::need_buffer) continue;
      if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
  }

  Request head_of(const Head& m) {
    Request r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    std::string_view t = r.target;
    std::size_t q = t.find('?');
    r.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
    if (r.path.empty()) r.path = "/";
    r.headers.reserve(static_cast<std::size_t>(std::distance(m.begin(), m.end())));
    for (const auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.peer = peer_;
    r.version = HttpVersion::Http11;
    r.upgradable = true;
    return r;
  }

  asio::awaitable<void> write_simple(unsigned status, std::string_view body) {
    // Named, not a temporary: g++ 12 may destroy temporaries of a
    // co_await's call expression twice.
    Response answer = make_response(status, kTextPlain, std::string(body));
    (void)co_await write_answer(std::move(answer), false, false);
  }

  // A streamed body in the chunked coding. Each write carries what the
  // stream has ready: the head with the chunks already there (the head goes
  // at once when there are none), then the chunk that was waited for with
  // those queued behind it, and the last chunk with the end when the end is
  // there too; nothing waits to be gathered. At most kGatherChunks chunks
  // or about kGatherBytes bytes go in one write, and the stream is asked
  // for more only once they are written (a slow client slows the stream).
  // A stream that fails ends the connection after the chunks before the
  // failure, without the last chunk, so the client sees a cut answer.
  asio::awaitable<bool> write_streamed(Response answer, bool head, bool keep_alive) {
    if (answer.stream_length) co_return co_await write_sized(std::move(answer), head, keep_alive);
    out_.clear();
    append_head(out_, answer, 0, keep_alive, true);
    if (head || is_bodiless_status(answer.status)) {
      std::array<asio::const_buffer, 1> bytes{asio::buffer(out_)};
      boost::system::error_code ec = co_await write_all(bytes);
      co_return !ec && keep_alive;
    }
    std::shared_ptr<ResponseStream> body = std::move(answer.stream);
    std::array<SharedChunk, kGatherChunks> held;
    // Where each held chunk goes in `out_`, which holds the framing.
    std::array<std::size_t, kGatherChunks> at{};
    for (;;) {
      std::size_t count = 0;
      std::size_t bytes_held = 0;
      bool ended = false;
      bool failed = false;
      while (count < kGatherChunks && bytes_held < kGatherBytes) {
        const bool holding = count > 0 || !out_.empty();
        if (holding && !body->ready()) break;
        if (!holding) deadline_.disarm();  // the stream takes the time it needs
        std::optional<std::expected<SharedChunk, std::string>> item;
        if (body->ready()) {
          item = co_await body->next();
        } else {
          // A stream may go a long time without a chunk (an upstream that
          // sends nothing the answer carries): a client that leaves
          // meanwhile ends it now, not at the next write.
          using namespace asio::experimental::awaitable_operators;
          auto raced = co_await (body->next() || client_left());
          if (raced.index() == 1) co_return false;
          item = std::move(std::get<0>(raced));
        }
        if (!item) {
          ended = true;
          break;
        }
        if (!*item) {
          failed = true;
          break;
        }
        SharedChunk chunk = std::move(**item);
        if (chunk->empty()) continue;  // an empty chunk would end the body
        char size[16];
        auto digits = std::to_chars(size, size + sizeof size, chunk->size(), 16).ptr;
        if (count > 0) out_.append("\r\n", 2);
        out_.append(size, digits).append("\r\n", 2);
        at[count] = out_.size();
        bytes_held += chunk->size();
        held[count++] = std::move(chunk);
      }
      if (count > 0) out_.append("\r\n", 2);
      if (ended) out_.append("0\r\n\r\n", 5);
      // The framing and the chunks in turn: out_ up to the first chunk,
      // the chunk, out_ up to the next one, ..., the rest of out_.
      std::array<asio::const_buffer, 2 * kGatherChunks + 1> bytes;
      std::size_t n = 0;
      std::size_t from = 0;
      for (std::size_t i = 0; i < count; ++i) {
        bytes[n++] = asio::buffer(out_.data() + from, at[i] - from);
        bytes[n++] = asio::buffer(*held[i]);
        from = at[i];
      }
      bytes[n++] = asio::buffer(out_.data() + from, out_.size() - from);
      boost::system::error_code ec = co_await write_all(std::span(bytes.data(), n));
      out_.clear();
      for (std::size_t i = 0; i < count; ++i) held[i].reset();
      if (ec || failed) co_return false;
      if (ended) break;
    }
    // A long stream's framing buffer is not kept for the connection's life.
    if (out_.capacity() > kReadChunk) std::string().swap(out_);
    co_return keep_alive;
  }

  // A streamed body of a known length: Content-Length framing, each chunk
  // written as it comes (the head goes with the first one when that is
  // ready). A stream that fails, or yields more or fewer bytes than its
  // length, ends the connection before the chunk that goes wrong, so the
  // client sees a short answer, never a whole one that is not.
  asio::awaitable<bool> write_sized(Response answer, bool head, bool keep_alive) {
    out_.clear();
    std::uint64_t left = *answer.stream_length;
    append_head(out_, answer, left, keep_alive);
    std::shared_ptr<ResponseStream> body = std::move(answer.stream);
    bool whole = false;
    if (head || is_bodiless_status(answer.status)) {
      whole = true;
    } else {
      for (;;) {
        if (!out_.empty() && !body->ready()) {
          std::array<asio::const_buffer, 1> bytes{asio::buffer(out_)};
          if (co_await write_all(bytes)) co_return false;
          out_.clear();
        }
        deadline_.disarm();  // the stream takes the time it needs
        auto item = co_await body->next();
        if (!item) {
          whole = left == 0;
          break;
        }
        if (!*item || (**item)->size() > left) break;
        SharedChunk chunk = std::move(**item);
        left -= chunk->size();
        std::array<asio::const_buffer, 2> bytes{asio::buffer(out_), asio::buffer(*chunk)};
        if (co_await write_all(bytes)) co_return false;
        out_.clear();
      }
    }
    if (!out_.empty()) {
      std::array<asio::const_buffer, 1> bytes{asio::buffer(out_)};
      if (co_await write_all(bytes)) co_return false;
      out_.clear();
    }
    co_return whole && keep_alive;
  }

  // Writes `bytes` whole and answers the error, if any. A plain socket takes
  // what fits its send buffer at once, with no trip through the event loop
  // (most answers fit); the rest goes asynchronously under the write
  // timeout. `bytes` is consumed.
  asio::awaitable<boost::system::error_code> write_all(std::span<asio::const_buffer> bytes) {
    boost::system::error_code ec;
    if constexpr (kPlain) {
      if (write_at_once_) {
        std::size_t done = asio::write(stream_, bytes, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        ec = {};
        while (!bytes.empty() && done >= bytes.front().size()) {
          done -= bytes.front().size();
          bytes = bytes.subspan(1);
        }
        if (!bytes.empty()) bytes.front() += done;
      }
    }
    if (asio::buffer_size(bytes) == 0) co_return ec;
    deadline_.arm(state_->options.write_timeout);
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, bytes, kTuple);
    co_return ec;
  }

  // Head and body leave in one write; a HEAD answer keeps the body's
  // length and sends no body.
  asio::awaitable<bool> write_answer(Response answer, bool head, bool keep_alive) {
    if (answer.stream) co_return co_await write_streamed(std::move(answer), head, keep_alive);
    out_.clear();
    append_head(out_, answer, answer.body.size(), keep_alive);
    bool with_body = !head && !is_bodiless_status(answer.status);
    std::array<asio::const_buffer, 2> bytes{asio::buffer(out_),
                                            with_body ? asio::buffer(answer.body) : asio::const_buffer()};
    boost::system::error_code ec = co_await write_all(bytes);
    // A big answer's head buffer is not kept for the connection's life.
    if (out_.capacity() > kReadChunk) std::string().swap(out_);
    co_return !ec && keep_alive;
  }

  std::shared_ptr<Server::State> state_;
  Stream stream_;
  Deadline<H1Connection> deadline_;
  beast::flat_buffer buffer_;
  std::string out_;  // the answer head under way; reused across requests
  // Where the head under way is parsed: a usual head fits kHeadArena bytes;
  // a larger one takes more from the heap, given back with the rest when
  // the next request starts.
  static constexpr std::size_t kHeadArena = 2048;
  std::array<std::byte, kHeadArena> head_bytes_;
  std::pmr::monotonic_buffer_resource head_arena_{head_bytes_.data(), head_bytes_.size()};
  PeerAddress peer_;
  bool idle_ = true;
  bool draining_ = false;
  bool write_at_once_ = false;  // the socket is in non-blocking mode
  bool one_request_ = false;
  bool closed_ = false;
  // Where a body read waits for room in the process's body budget; close()
  // cancels it.
  std::shared_ptr<asio::steady_timer> budget_wake_ = std::make_shared<asio::steady_timer>(stream_.get_executor());
};

template <class Stream>
asio::awaitable<void> serve_h2(std::shared_ptr<Server::State> state, Stream stream, beast::flat_buffer buffer,
                               PeerAddress peer) {
  auto c = std::make_shared<H2Connection<Stream>>(state, state->service, state->options, *state->budget,
                                                  std::move(stream), std::move(peer));
  std::uint64_t id = state->enter(c);
  co_await c->run(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
  state->leave(id);
}

// Answers whether the connection asked for HTTP/2 instead (plain only).
template <class Stream>
asio::awaitable<std::shared_ptr<H1Connection<Stream>>> serve_h1(std::shared_ptr<Server::State> state, Stream stream,
                                                                PeerAddress peer, bool one_request = false) {
  auto c = std::make_shared<H1Connection<Stream>>(state, std::move(stream), std::move(peer), one_request);
  std::uint64_t id = state->enter(c);
  bool h2 = co_await c->run();
  state->leave(id);
  co_return h2 ? c : nullptr;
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

asio::awaitable<void> run_connection(std::shared_ptr<Server::State> state, tcp::socket socket,
                                     bool one_request = false) {
  PeerAddress peer = peer_of(socket);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (state->options.tls) {
    beast::ssl_stream<beast::tcp_stream> tls(beast::tcp_stream(std::move(socket)), *state->options.tls);
    beast::get_lowest_layer(tls).expires_after(state->options.header_timeout);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &proto, &proto_len);
    if (proto_len == 2 && proto[0] == 'h' && proto[1] == '2') {
      co_await serve_h2(state, std::move(tls), beast::flat_buffer(), std::move(peer));
    } else {
      beast::get_lowest_layer(tls).expires_never();
      (void)co_await serve_h1(state, std::move(tls), std::move(peer));
    }
    co_return;
  }
  // Plain: HTTP/1.1 unless the client opens with the HTTP/2 preface.
  PeerAddress h2_peer = peer;
  auto h2 = co_await serve_h1(state, std::move(socket), std::move(peer), one_request);
  if (!h2) co_return;
  co_await serve_h2(state, beast::tcp_stream(h2->take_stream()), h2->take_buffer(), std::move(h2_peer));
}

asio::awaitable<void> run_accepted(std::shared_ptr<Server::State> state, tcp::socket socket,
                                   bool one_request = false) {
  co_await run_connection(state, std::move(socket), one_request);
  state->ended();
}

// Whether the first bytes of a connection begin one of `requests`.
bool begins_priority(std::string_view first, const std::vector<std::string>& requests) {
  return std::ranges::any_of(requests, [first](const std::string& r) { return first.starts_with(r); });
}

// A new plain connection on the priority executor: its first bytes are
// looked at without being taken, and it is served there when they begin
// a priority request, else handed to the next connection executor. It
// waits for them at most the header timeout, as the connection would (a
// connection that sends nothing in that time is closed, as its head read
// would close it).
asio::awaitable<void> place_accepted(std::shared_ptr<Server::State> state, tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  const auto& requests = state->options.priority_requests;
  std::size_t longest = 0;
  for (const auto& r : requests) longest = std::max(longest, r.size());
  std::string first(longest, '\0');
  asio::steady_timer limit(socket.get_executor());
  limit.expires_after(state->options.header_timeout);
  bool priority = false;
  bool closed = false;
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      // Only the start of a priority request goes to a worker: any usual
      // client sends the request line whole in its first segment, and more
      // bytes cannot be waited for while these sit unread.
      priority = begins_priority(std::string_view(first.data(), static_cast<std::size_t>(n)), requests);
      break;
    }
    // The end or an error: the connection's own read sees it.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    auto woke = co_await (socket.async_wait(tcp::socket::wait_read, kTuple) || limit.async_wait(kTuple));
    if (woke.index() == 1) {
      closed = true;  // nothing came in time
      break;
    }
    if (std::get<0>(std::get<0>(woke))) {
      closed = true;
      break;
    }
  }
  if (closed) {
    boost::system::error_code ignored;
    socket.close(ignored);
    state->ended();
    co_return;
  }
  if (priority) {
    // One request only: a client that opened with a health check must not
    // keep this thread for its other calls.
    co_await run_accepted(state, std::move(socket), true);
    co_return;
  }
  auto target = state->next_connection_executor();
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  tcp::socket::native_handle_type fd = ec ? -1 : socket.release(ec);
  tcp::socket moved(target);
  if (!ec) moved.assign(protocol, fd, ec);
  if (ec) {
    if (fd >= 0 && !moved.is_open()) ::close(fd);
    state->ended();
    co_return;
  }
  asio::co_spawn(runtime::with_span_slot(target), run_accepted(state, std::move(moved)), asio::detached);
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
bool is_resource_shortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

asio::awaitable<Result<void>> accept_and_drain(std::shared_ptr<Server::State> state) {
  Result<void> outcome;
  // The pause of the current shortage (zero when there is none); one
  // warning per shortage, one note when accepting works again.
  std::chrono::milliseconds backoff{0};
  bool paused = false;
  bool warned_cap = false;
  std::chrono::steady_clock::time_point warned_cap_at{};
  for (;;) {
    // At the cap, the next connection waits in the backlog until one ends.
    bool full;
    {
      std::lock_guard lock(state->mutex);
      full = !state->stopping && state->open >= state->cap;
      state->at_cap = full;
    }
    if (full) {
      // Under sustained load every close would reach the cap again: the
      // warning is repeated at most once a minute.
      auto now = std::chrono::steady_clock::now();
      if (!warned_cap || now - warned_cap_at >= kCapWarningInterval) {
        warned_cap = true;
        warned_cap_at = now;
        log::warn(state->options.log_target, kCapReached,
                  {{"max_connections", static_cast<std::uint64_t>(state->cap)}});
      }
      state->cap_wait.expires_at(asio::steady_timer::time_point::max());
      (void)co_await state->cap_wait.async_wait(kTuple);
      continue;
    }
    // The socket is bound to its connection's executor from the start, so
    // the connection never touches the listener's thread again; unless
    // connections are sorted, when it starts on the priority executor.
    // Named, not a temporary: g++ 12 may destroy temporaries of a
    // co_await's call expression twice.
    const bool sorting = state->sorts_connections();
    asio::any_io_executor target = sorting ? state->options.priority_executor : state->next_connection_executor();
    auto [ec, socket] = co_await state->acceptor.async_accept(target, kTuple);
    bool stopping;
    {
      std::lock_guard lock(state->mutex);
      stopping = state->stopping;
    }
    if (stopping) break;
    if (ec) {
      // A connection reset before accept is the client's problem.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      // Out of descriptors or kernel memory is the moment's problem, not
      // the listener's end: the pending connection stays queued, so
      // retrying at once would only spin. Accepting pauses, for longer
      // each time, while the open connections go on being served.
      if (is_resource_shortage(ec)) {
        backoff = backoff.count() == 0 ? kAcceptBackoffFirst : std::min(backoff * 2, kAcceptBackoffMax);
        if (!paused) {
          paused = true;
          log::warn(state->options.log_target, kAcceptPaused,
                    {{"error", ec.message()}, {"pause_ms", static_cast<std::uint64_t>(backoff.count())}});
        }
        state->accept_pause.expires_after(backoff);
        (void)co_await state->accept_pause.async_wait(kTuple);
        continue;
      }
      outcome = fail(ec.message());
      break;
    }
    if (paused) {
      paused = false;
      backoff = {};
      log::info(state->options.log_target, kAcceptResumed);
    }
    state->accepted();
    // Each connection is a task with a log span slot of its own (a call's
    // span lives there, not in a wrapped executor per call).
    auto executor = runtime::with_span_slot(socket.get_executor());
    if (sorting) {
      asio::co_spawn(executor, place_accepted(state, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(executor, run_accepted(state, std::move(socket)), asio::detached);
    }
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
    state->accept_pause.cancel();
    state->cap_wait.cancel();
  });
  state->each_connection([](ConnectionBase& c) { c.drain(); });
}

}  // namespace zelm::net
