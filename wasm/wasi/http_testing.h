// wasm/wasi/http_testing.h: a plain HTTP/1.1 client as an http::Sender, and
// a scripted HTTP/1.1 server, both on loopback, for the tests and the
// benchmarks of wasi:http. Blocking sockets on threads of their own; not
// for the hub (which sends through its egress client).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wasm/wasi/http.h"

namespace zelm::wasm::wasi::http::testing {

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A connected socket with a read buffer and time-outs.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

  // Timeout means the wait ran out with the connection still open. Closed covers an orderly close
  // by the peer as well as a failed poll or recv.
  enum class Got { Ok, Closed, Timeout };
  // Reads more into the buffer; waits at most `max` (negative: no bound).
  Got fill(std::chrono::nanoseconds max) {
    pollfd p{fd_, POLLIN, 0};
    // Rounding up keeps a short wait from becoming zero: 1 ns turns into 1 ms, and 1.5 ms into 2
    // ms, where truncating would make poll return at once. A negative duration maps to -1, poll's
    // value for waiting without end.
    int ms = max.count() < 0 ? -1 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(max).count());
    int r = ::poll(&p, 1, ms);
    if (r == 0) return Got::Timeout;
    if (r < 0) return Got::Closed;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return Got::Closed;
    buf.append(tmp, static_cast<std::size_t>(n));
    return Got::Ok;
  }
  // Reads until `delim` is in the buffer; answers its offset.
  std::optional<std::size_t> until(std::string_view delim, std::chrono::nanoseconds max, Got* why = nullptr,
                                   std::size_t limit = 65536) {
    // The buffer is searched before reading, so a delimiter that came with earlier bytes costs no
    // wait. The delimiter stays in the buffer, and the caller erases it together with what
    // precedes it. `max` bounds each wait for more bytes, not the sum of them. When `limit` is
    // exceeded, `why` keeps the value the caller gave it.
    for (;;) {
      auto at = buf.find(delim);
      if (at != std::string::npos) return at;
      if (buf.size() > limit) return std::nullopt;
      Got g = fill(max);
      if (g != Got::Ok) {
        if (why) *why = g;
        return std::nullopt;
      }
    }
  }
  // One send may take only part of the data, so the loop drops what was taken and goes on.
  // MSG_NOSIGNAL turns writing to a closed connection into an error return; without it SIGPIPE
  // could end the whole test process.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Bytes received but not yet consumed. Callers erase what they have parsed, so body bytes that
  // arrived along with a head are still here for the body reader.
  std::string buf;

 private:
  int fd_;
};

struct Head {
  std::string start;  // request or status line
  Fields fields;
};
// Expects the text without its closing blank line. The first line becomes `start` as it is; the
// others are split into name and value, in order, with duplicates kept as separate entries. "GET /
// HTTP/1.1\r\nHost:  a " gives one field, "Host" with the value "a".
inline std::optional<Head> parse_head(std::string_view text) {
  Head h;
  std::size_t eol = text.find("\r\n");
  h.start = std::string(text.substr(0, eol));
  std::size_t pos = eol == std::string_view::npos ? text.size() : eol + 2;
  while (pos < text.size()) {
    std::size_t e = text.find("\r\n", pos);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(pos, e - pos);
    // After a last line without CRLF this passes the end of the text, which simply ends the loop.
    pos = e + 2;
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    h.fields.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return h;
}
// `name` must be given in lower case, as only the field's own name is lowered. With duplicates the
// first one wins.
inline std::optional<std::string> field(const Fields& f, std::string_view name) {
  for (const auto& [n, v] : f)
    if (lower(n) == name) return v;
  return std::nullopt;
}

// Reads a chunked body: each piece goes to `piece`; answers the trailers,
// or nullopt on a broken stream (`why` says how).
inline std::optional<Fields> read_chunked(Conn& c, std::chrono::nanoseconds each,
                                          const std::function<bool(std::string)>& piece, Conn::Got* why) {
  for (;;) {
    auto eol = c.until("\r\n", each, why);
    if (!eol) return std::nullopt;
    std::size_t size = 0;
    std::string_view line(c.buf.data(), *eol);
    // Parsing stops at the first character that is not a hex digit, so "1a;x=1" gives 26 and the
    // extension is ignored. An empty size line is an error. `line` points into the buffer, so it
    // must be parsed before the erase below.
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc()) return std::nullopt;
    c.buf.erase(0, *eol + 2);
    // Size 0 marks the last chunk. A blank line right after it means no trailers; otherwise the
    // trailer lines run up to the next blank line.
    if (size == 0) {
      auto done = c.until("\r\n", each, why);
      if (!done) return std::nullopt;
      if (*done == 0) {
        c.buf.erase(0, 2);
        return Fields{};
      }
      auto tail = c.until("\r\n\r\n", each, why);
      if (!tail) return std::nullopt;
      // parse_head takes its first line as the start line, so a dummy "x" line stands in front to
      // keep the first trailer from being lost.
      auto head = parse_head("x\r\n" + c.buf.substr(0, *tail));
      c.buf.erase(0, *tail + 4);
      if (!head) return std::nullopt;
      return head->fields;
    }
    // Pieces are passed on as they arrive, so they need not match the chunks: a chunk of 10 bytes
    // with 4 in the buffer goes out as 4 and then, at the earliest, 6. The reading stops as soon
    // as `piece` answers false.
    while (size > 0) {
      if (c.buf.empty()) {
        Conn::Got g = c.fill(each);
        if (g != Conn::Got::Ok) {
          if (why) *why = g;
          return std::nullopt;
        }
      }
      std::size_t n = std::min(size, c.buf.size());
      if (!piece(c.buf.substr(0, n))) return std::nullopt;
      c.buf.erase(0, n);
      size -= n;
    }
    // The chunk's data must be followed directly by CRLF; an offset other than 0 means the size
    // and the data disagree.
    auto crlf = c.until("\r\n", each, why);
    if (!crlf || *crlf != 0) return std::nullopt;
    c.buf.erase(0, 2);
  }
}

// A Sender over plain TCP: one connection and one thread per request, the
// three time-outs of SendSettings, HTTP/1.1 framing by the request's own
// fields (content-length, else no body for GET/HEAD/CONNECT, else chunked
// with the trailers). https is refused (no TLS here).
class LoopbackSender final : public Sender {
 public:
  // Waits for the thread of each request sent, so an exchange still in progress holds up the
  // destructor until it ends.
  ~LoopbackSender() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  // What admit() answers (a test of refusals at handle).
  std::optional<ErrorCode> refuse;
  // Counts calls of send, whatever becomes of the request.
  std::atomic<int> sent{0};

  std::optional<ErrorCode> admit(const Request&, const SendSettings&) override { return refuse; }
  void send(Request request, SendSettings settings, std::shared_ptr<Exchange> exchange) override {
    ++sent;
    std::lock_guard lock(mu_);
    // The thread owns the request and a share of the exchange, so neither depends on the caller
    // staying around. `run` is static and uses nothing of the sender.
    threads_.emplace_back([request = std::move(request), settings, exchange] { run(request, settings, *exchange); });
  }

 private:
  static ErrorCode code(ErrorCode::Case c) { return ErrorCode{c, std::nullopt, std::nullopt}; }

  static void run(const Request& req, const SendSettings& s, Exchange& ex) {
    if (s.tls) return ex.fail(ErrorCode{ErrorCode::ConfigurationError, std::nullopt, std::nullopt});
    std::string host = req.authority, port = "80";
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
      return ex.fail(ErrorCode{ErrorCode::DnsError, "address not available", 0});
    // Non-blocking, so that connect returns at once and the poll below can bound the wait by
    // connect_timeout. Only the first address found is tried.
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int r = ::connect(fd, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
    Conn c(fd);
    if (r != 0 && errno != EINPROGRESS) return ex.fail(code(ErrorCode::ConnectionRefused));
    pollfd p{fd, POLLOUT, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(s.connect_timeout).count());
    if (::poll(&p, 1, ms) == 0) return ex.fail(code(ErrorCode::ConnectionTimeout));
    // A writable socket only says that the connect is over; SO_ERROR tells whether it succeeded.
    // The socket then goes back to blocking, which send_all relies on because it takes a failed
    // send as the end.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return ex.fail(code(ErrorCode::ConnectionRefused));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A cancel wakes the blocked reads; it may come after this function
    // ended, when the descriptor is closed (and its number reused).
    struct Live {
      std::mutex mu;
      int fd;
    };
    auto live = std::make_shared<Live>();
    live->fd = fd;
    ex.on_cancel([live] {
      std::lock_guard lock(live->mu);
      if (live->fd >= 0) ::shutdown(live->fd, SHUT_RDWR);
    });
    // Declared after `c` and so destroyed before it: the descriptor is marked as gone before Conn
    // closes it, on each return from here on. In the reverse order a late cancel could shut down
    // another connection that got the same number.
    struct Ended {
      std::shared_ptr<Live> live;
      ~Ended() {
        std::lock_guard lock(live->mu);
        live->fd = -1;
      }
    } ended{live};

    std::string out = req.method + " " + req.path_with_query + " HTTP/1.1\r\n";
    for (const auto& [n, v] : req.fields) out += n + ": " + v + "\r\n";
    bool has_length = field(req.fields, "content-length").has_value();
    bool chunked = !has_length && req.method != "GET" && req.method != "HEAD" && req.method != "CONNECT";
    if (chunked) out += "transfer-encoding: chunked\r\n";
    // Asks the server to close after the response, which is also what ends a body that has neither
    // a length nor chunks.
    out += "connection: close\r\n\r\n";
    if (has_length) out += req.body;
    if (chunked) {
      char size[32];
      // An empty body must write no chunk here, since a chunk of size 0 would end the body ahead
      // of the trailers. A body of 26 bytes is written as "1a", the bytes, then "0" and the
      // trailers.
      if (!req.body.empty()) {
        auto n = std::snprintf(size, sizeof size, "%zx\r\n", req.body.size());
        out.append(size, static_cast<std::size_t>(n)).append(req.body).append("\r\n");
      }
      out += "0\r\n";
      for (const auto& [n, v] : req.trailers.value_or(Fields{})) out += n + ": " + v + "\r\n";
      out += "\r\n";
    }
    if (!c.send_all(out)) return ex.fail(code(ErrorCode::ConnectionTerminated));

    // Starts as Closed because `until` leaves it alone when the head grows past the limit; such a
    // head is then reported as a protocol error, not as a time-out.
    Conn::Got why = Conn::Got::Closed;
    auto end = c.until("\r\n\r\n", s.first_byte_timeout, &why, 417792);
    if (!end) {
      // A cancel shuts the socket down, which looks like a close by the server, so it is checked
      // before an error is reported.
      if (ex.cancelled()) return;
      return ex.fail(code(why == Conn::Got::Timeout ? ErrorCode::ConnectionReadTimeout : ErrorCode::HttpProtocolError));
    }
    auto head = parse_head(c.buf.substr(0, *end));
    c.buf.erase(0, *end + 4);
    unsigned status = 0;
    // "HTTP/1.1 200" has 12 characters, the shortest start line accepted, with the status at
    // offsets 9 to 11.
    if (!head || head->start.size() < 12 || head->start.compare(0, 5, "HTTP/") != 0)
      return ex.fail(code(ErrorCode::HttpProtocolError));
    std::from_chars(head->start.data() + 9, head->start.data() + 12, status);
    // A copy, because the fields are moved into the exchange while `head` is still needed to
    // choose the body's framing.
    Fields headers = head->fields;
    ex.respond(static_cast<std::uint16_t>(status), std::move(headers));

    // Holds back reading from the socket while the exchange has no room, and looks for a cancel
    // after each second of waiting. False tells the reading loop to stop.
    auto give = [&](std::string piece) {
      while (!ex.wait_for_room(std::chrono::seconds(1)))
        if (ex.cancelled()) return false;
      return ex.push(std::move(piece));
    };
    // Used once the response head has been handed over, so the error ends the body through
    // end_with instead of failing the exchange.
    auto fail_body = [&](Conn::Got g) {
      if (ex.cancelled()) return;
      ex.end_with(code(g == Conn::Got::Timeout ? ErrorCode::ConnectionReadTimeout : ErrorCode::HttpResponseIncomplete));
    };
    if (lower(field(head->fields, "transfer-encoding").value_or("")) == "chunked") {
      auto trailers = read_chunked(c, s.between_bytes_timeout, give, &why);
      if (!trailers) return fail_body(why);
      return ex.end(trailers->empty() ? std::nullopt : std::optional<Fields>(std::move(*trailers)));
    }
    std::optional<std::uint64_t> length;
    if (auto cl = field(head->fields, "content-length")) {
      std::uint64_t n = 0;
      std::from_chars(cl->data(), cl->data() + cl->size(), n);
      length = n;
    }
    std::uint64_t got = 0;
    for (;;) {
      if (!c.buf.empty()) {
        std::string piece = std::move(c.buf);
        // A moved-from string has no specified content, so it is cleared before fill appends to
        // it.
        c.buf.clear();
        // Drops bytes beyond the announced length: with a length of 10, 8 already passed on and a
        // piece of 5, only 2 are kept.
        if (length && got + piece.size() > *length) piece.resize(*length - got);
        got += piece.size();
        if (!give(std::move(piece))) return;
      }
      // Tested before reading more, so a length of 0, or a body that came whole with the head,
      // ends without another wait.
      if (length && got >= *length) return ex.end();
      Conn::Got g = c.fill(s.between_bytes_timeout);
      // Without a length the server's close is the regular end of the body; with one, a close at
      // this point means bytes are lacking.
      if (g == Conn::Got::Closed && !length) return ex.end();
      if (g != Conn::Got::Ok) return fail_body(g);
    }
  }

  std::mutex mu_;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> threads_;
};

// A scripted HTTP/1.1 server on 127.0.0.1 (one thread per connection). Each
// request is recorded, then answered by the handler's Reply.
class LoopbackServer {
 public:
  struct Received {
    std::string method, target;
    Fields fields;
    std::string body;
    bool chunked = false;
    Fields trailers;
  };
  struct Reply {
    std::uint16_t status = 200;
    Fields fields;
    // For a chunked reply each piece becomes one chunk, so none may be empty: a size of 0 is the
    // end mark.
    std::vector<std::string> chunks;  // the body, written piece by piece
    bool chunked = false;             // else content-length
    Fields trailers;                  // chunked only
    bool hang_before_head = false;    // never answer
    bool hang_after_head = false;     // the head, then nothing
  };
  using Handler = std::function<Reply(const Received&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    // The address was bound with port 0, which lets the system pick a free port; reading it back
    // gives the number for port() and authority().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and the port is known. Clients that connect
    // before the thread runs wait in the backlog.
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    // Set before the shutdown that wakes accept, so that the loop sees it and returns. Once that
    // thread is joined no connection can be added, and the lists below are complete.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      // The threads are taken out under the lock but joined after it is released, since each one
      // needs the same lock in `forget` before it can end.
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  [[nodiscard]] int connections() const { return connections_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      // Held until both the descriptor and its thread are listed; a connection that ends at once
      // waits in `forget` until then.
      std::lock_guard lock(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int fd) {
    Conn c(fd);
    // Reads have no time limit here; a silent client is ended by the shutdown in the destructor.
    const auto forever = std::chrono::nanoseconds(-1);
    auto end = c.until("\r\n\r\n", forever);
    if (!end) return forget(fd);
    auto head = parse_head(c.buf.substr(0, *end));
    c.buf.erase(0, *end + 4);
    if (!head) return forget(fd);
    Received r;
    // The target lies between the first and the last space: in "POST /a?b=1 HTTP/1.1" these are at
    // 4 and 11, which leaves the 6 characters "/a?b=1".
    auto sp1 = head->start.find(' '), sp2 = head->start.rfind(' ');
    r.method = head->start.substr(0, sp1);
    r.target = head->start.substr(sp1 + 1, sp2 - sp1 - 1);
    r.fields = head->fields;
    if (lower(field(r.fields, "transfer-encoding").value_or("")) == "chunked") {
      r.chunked = true;
      auto t = read_chunked(c, forever, [&](std::string p) { r.body += p; return true; }, nullptr);
      if (!t) return forget(fd);
      r.trailers = *t;
    } else if (auto cl = field(r.fields, "content-length")) {
      std::size_t n = std::stoul(*cl);
      while (c.buf.size() < n)
        if (c.fill(forever) != Conn::Got::Ok) return forget(fd);
      r.body = c.buf.substr(0, n);
    }
    // Runs without the lock, so handlers of different connections may run at the same time, and
    // one may call received(). The request is recorded after the handler returns but before a byte
    // is sent, so a client that has its answer finds its request listed.
    Reply reply = handler_(r);
    {
      std::lock_guard lock(mu_);
      received_.push_back(r);
    }
    if (reply.hang_before_head) return hang(c, fd);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [n, v] : reply.fields) out += n + ": " + v + "\r\n";
    std::size_t total = 0;
    for (const auto& p : reply.chunks) total += p.size();
    // The framing field is added after the reply's own fields, so these should not contain one.
    // The length is the sum of the pieces: "ab" and "cde" give 5.
    out += reply.chunked ? "transfer-encoding: chunked\r\n" : "content-length: " + std::to_string(total) + "\r\n";
    out += "\r\n";
    if (!c.send_all(out)) return forget(fd);
    // The head has already announced a body, so a client that expects one is left waiting between
    // bytes.
    if (reply.hang_after_head) return hang(c, fd);
    for (const auto& p : reply.chunks) {
      if (reply.chunked) {
        char size[32];
        auto n = std::snprintf(size, sizeof size, "%zx\r\n", p.size());
        if (!c.send_all(std::string_view(size, static_cast<std::size_t>(n)))) return forget(fd);
      }
      if (!c.send_all(p)) return forget(fd);
      if (reply.chunked && !c.send_all("\r\n")) return forget(fd);
    }
    if (reply.chunked) {
      std::string tail = "0\r\n";
      for (const auto& [n, v] : reply.trailers) tail += n + ": " + v + "\r\n";
      c.send_all(tail + "\r\n");
    }
    // One request per connection: returning from here destroys `c`, which closes the socket.
    forget(fd);
  }
  // Holds the connection open until the client closes it or the server ends.
  void hang(Conn& c, int fd) {
    // The negative wait blocks without a limit, and bytes that arrive meanwhile are not looked at.
    while (!stopping_ && c.fill(std::chrono::milliseconds(-1)) == Conn::Got::Ok) {
    }
    forget(fd);
  }
  // Must come before Conn closes the descriptor. Otherwise the destructor could find a number in
  // the list that by then belongs to something else, and shut that down.
  void forget(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_;
  // Guards the three lists below. Mutable because received() is const and still has to lock it.
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> open_;
  std::vector<Received> received_;
};

}  // namespace zelm::wasm::wasi::http::testing
