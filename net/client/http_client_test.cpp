#include "net/client/http_client.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log/captured_log.h"
#include "net/client/curl_transfers.h"
#include "net/runtime/span_executor.h"
#include "net/server/response_stream.h"
#include "net/server/test_support.h"
#include "base/testing/test_certificate.h"
#include "net/server/tls.h"

namespace zelm::net {
namespace {

namespace asio = boost::asio;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers by path:
//   /echo          "<method> <body size> <version> ua=<User-Agent> ct=<Content-Type> x=<X-Test>"
//   /bytes?N       N bytes of 'a'..'z'
//   /status?N      status N, empty body
//   /port          the peer's port (to see connection reuse)
//   /hang          never answers within a test's time
//   /trickle       a streamed answer: "first", then nothing within a test's time

// One chunk, then a wait far longer than any test.
class TrickleStream : public ResponseStream {
 public:
  asio::awaitable<std::optional<std::expected<SharedChunk, std::string>>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return std::expected<SharedChunk, std::string>(std::make_shared<const std::string>("first"));
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }

 private:
  bool sent_ = false;
};

Service test_service() {
  Service s;
  s.body_plan = [](const Request&) { return BodyPlan{.limit = 8 * 1024 * 1024}; };
  s.handle = [](Request r) -> asio::awaitable<Response> {
    if (r.path == "/echo") {
      auto get = [&](std::string_view n) { return std::string(r.headers.get(n).value_or("-")); };
      co_return make_response(200, "text/plain",
                              r.method + " " + std::to_string(r.body.size()) + " " +
                                  (r.version == HttpVersion::Http2 ? "h2" : "h1") + " ua=" + get("user-agent") +
                                  " ct=" + get("content-type") + " x=" + get("x-test") + " accept=" + get("accept"));
    }
    if (r.path == "/fields") {
      std::string out = r.method + " " + std::to_string(r.body.size()) + "\n";
      for (const auto& h : r.headers.fields()) {
        if (!iequals(h.name, "host")) out += h.name + ": " + h.value + "\n";
      }
      co_return make_response(200, "text/plain", std::move(out));
    }
    if (r.path == "/bytes") {
      std::size_t n = std::stoul(r.query);
      std::string body(n, 'a');
      for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
      co_return make_response(200, "application/octet-stream", std::move(body));
    }
    if (r.path == "/status") co_return make_response(static_cast<unsigned>(std::stoul(r.query)), "", "");
    if (r.path == "/bighead") {
      auto a = make_response(200, "text/plain", "x");
      a.headers.add("X-Big", std::string(std::stoul(r.query), 'h'));
      co_return a;
    }
    if (r.path == "/trickle") {
      auto a = make_response(200, "text/plain", "");
      a.stream = std::make_shared<TrickleStream>();
      co_return a;
    }
    if (r.path == "/port") co_return make_response(200, "text/plain", std::to_string(r.peer.port));
    if (r.path == "/hang") {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return make_response(200, "text/plain", "late");
    }
    co_return make_response(404, "text/plain", "no\n");
  };
  return s;
}

// An io_context with one thread; run() blocks on a coroutine. Built for one
// thread (concurrency hint 1) by default, as the process runtime builds its
// workers: the client then gives it a lane of its own. Other hints are
// served through the lane of the client's own executor.
class ClientLoop {
 public:
  explicit ClientLoop(int concurrency_hint = 1)
      : io_(concurrency_hint), guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ClientLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(asio::awaitable<T> body) {
    return asio::co_spawn(io_, std::move(body), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Every case runs over both transports: libcurl (false) and the client's
// own HTTP/1.1 transport for plain http calls (true).
class HttpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  HttpClient client(ClientOptions options = {}) {
    options.native_http1 = GetParam();
    auto c = HttpClient::create(loop_.executor(), std::move(options));
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  std::string url(std::string_view path) { return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path); }
  ClientResult<ClientResponse> get(const HttpClient& c, std::string u) {
    ClientRequest r;
    r.url = std::move(u);
    return loop_.run(c.send(std::move(r)));
  }

  // A second thread for readers that are not on the client's executor, on
  // an io_context not promised to one thread: its calls are served by the
  // lane of the client's executor. Declared first so that it outlives the
  // client's loop: completions the client is still handing over reach a
  // live context.
  ClientLoop reader_{0};
  testing::LoopbackServer server_{test_service()};
  ClientLoop loop_;
};

TEST_P(HttpClientTest, GetAnswersStatusHeadersAndBody) {
  ClientOptions o;
  o.user_agent = "zelm-hub/test";
  auto c = client(o);
  auto r = get(c, url("/echo"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200U);
  EXPECT_EQ(r->http_version, 11);
  EXPECT_EQ(r->headers.get("content-type").value_or(""), "text/plain");
  // curl's own Accept and Content-Type defaults are left out.
  EXPECT_EQ(r->body, "GET 0 h1 ua=zelm-hub/test ct=- x=- accept=-");
  EXPECT_EQ(c.in_flight(), 0U);
}

TEST_P(HttpClientTest, ErrorStatusesAreAnswersNotErrors) {
  auto c = client();
  for (unsigned status : {204U, 401U, 404U, 500U, 503U}) {
    auto r = get(c, url("/status?" + std::to_string(status)));
    ASSERT_TRUE(r) << status << ": " << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "");
  }
}

TEST_P(HttpClientTest, MethodsAndBodiesAreSentAsGiven) {
  auto c = client();
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
    std::string expect;
  };
  const Case cases[] = {
      {"POST", R"({"a":1})", "application/json", "POST 7 h1 ua=- ct=application/json x=yes accept=-"},
      {"POST", "", "", "POST 0 h1 ua=- ct=- x=yes accept=-"},
      {"PUT", "abc", "", "PUT 3 h1 ua=- ct=- x=yes accept=-"},
      {"PATCH", "abcd", "text/plain", "PATCH 4 h1 ua=- ct=text/plain x=yes accept=-"},
      {"DELETE", "", "", "DELETE 0 h1 ua=- ct=- x=yes accept=-"},
      {"GET", "", "", "GET 0 h1 ua=- ct=- x=yes accept=-"},
      // A body of more than 1 KiB: sent at once, without waiting on 100-continue.
      {"POST", std::string(200000, 'x'), "", "POST 200000 h1 ua=- ct=- x=yes accept=-"},
  };
  for (const auto& k : cases) {
    ClientRequest r;
    r.method = k.method;
    r.url = url("/echo");
    r.body = k.body;
    r.headers.add("X-Test", "yes");
    if (!k.content_type.empty()) r.headers.add("Content-Type", k.content_type);
    auto a = loop_.run(c.send(std::move(r)));
    ASSERT_TRUE(a) << k.method << ": " << a.error().message();
    EXPECT_EQ(a->body, k.expect) << k.method;
  }
}

TEST_P(HttpClientTest, StreamedRequestBodyIsSentWhole) {
  auto c = client();
  auto left = std::make_shared<std::size_t>(100000);
  ClientRequest r;
  r.method = "POST";
  r.url = url("/echo");
  r.body_source = [left](std::span<char> room) -> std::optional<std::size_t> {
    std::size_t n = std::min(room.size(), *left);
    std::fill_n(room.data(), n, 'q');
    *left -= n;
    return n;
  };
  auto a = loop_.run(c.send(std::move(r)));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body, "POST 100000 h1 ua=- ct=- x=- accept=-");

  ClientRequest failing;
  failing.method = "POST";
  failing.url = url("/echo");
  failing.body_source = [](std::span<char>) -> std::optional<std::size_t> { return std::nullopt; };
  auto f = loop_.run(c.send(std::move(failing)));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code, ClientErrorCode::Transport);
  EXPECT_EQ(f.error().message(), "request body: the body source failed");
}

TEST_P(HttpClientTest, ConnectionsAreReused) {
  auto c = client();
  std::set<std::string> ports;
  for (int i = 0; i < 5; ++i) {
    auto r = get(c, url("/port"));
    ASSERT_TRUE(r) << r.error().message();
    ports.insert(r->body);
  }
  EXPECT_EQ(ports.size(), 1U);
}

TEST_P(HttpClientTest, ConcurrentRequestsAllComplete) {
  auto c = client();
  auto many = [&]() -> asio::awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    ClientRequest a, b, d;
    a.url = url("/bytes?10");
    b.url = url("/bytes?100000");
    d.url = url("/echo");
    auto [ra, rb, rd] = co_await (c.send(a) && c.send(b) && c.send(d));
    co_return std::vector<std::string>{ra ? ra->body : ra.error().message(), rb ? std::to_string(rb->body.size()) : rb.error().message(),
                                       rd ? rd->body : rd.error().message()};
  };
  auto out = loop_.run(many());
  EXPECT_EQ(out[0], "abcdefghij");
  EXPECT_EQ(out[1], "100000");
  EXPECT_EQ(out[2], "GET 0 h1 ua=- ct=- x=- accept=-");
}

// A request whose answer never comes holds its own connection only: the
// calls after it to the same origin get connections of their own.
TEST_P(HttpClientTest, AnUnansweredCallHoldsUpNoOther) {
  ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  auto c = client(o);
  asio::cancellation_signal stop_hang;
  std::promise<std::string> hang_done;
  ClientRequest hang;
  hang.url = url("/hang");
  asio::co_spawn(loop_.executor(), c.send(std::move(hang)),
                 asio::bind_cancellation_slot(stop_hang.slot(), [&](std::exception_ptr, ClientResult<ClientResponse> r) {
                   hang_done.set_value(r ? r->body : r.error().message());
                 }));
  std::vector<std::future<ClientResult<ClientResponse>>> calls;
  for (int i = 0; i < 8; ++i) {
    ClientRequest r;
    r.url = url(i % 2 == 0 ? "/echo" : "/bytes?3");
    calls.push_back(asio::co_spawn(loop_.executor(), c.send(std::move(r)), asio::use_future));
  }
  for (auto& call : calls) {
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200U);
  }
  asio::post(loop_.executor(), [&] { stop_hang.emit(asio::cancellation_type::terminal); });
  EXPECT_NE(hang_done.get_future().get(), "late");
}

// A bound on the calls in flight to one origin: a call past it fails at
// once with Busy and sends nothing; a streamed answer holds its place until
// it is dropped, a whole call until it ends; other origins are not held up.
TEST_P(HttpClientTest, CallsPastTheOriginBoundAreBusyAtOnce) {
  ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  o.max_origin_calls = 1;
  auto c = client(o);
  const std::string other_origin = "http://localhost:" + std::to_string(server_.port()) + "/echo";
  {
    ClientRequest r;
    r.url = url("/trickle");
    auto head = loop_.run(c.open(std::move(r)));
    ASSERT_TRUE(head) << head.error().message();
    auto busy = get(c, url("/echo"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, ClientErrorCode::Busy);
    EXPECT_EQ(busy.error().text, "busy: 1 calls in flight to this origin, the most allowed");
    auto elsewhere = get(c, other_origin);
    ASSERT_TRUE(elsewhere) << elsewhere.error().message();
    EXPECT_EQ(elsewhere->status, 200U);
  }
  auto after_stream = get(c, url("/echo"));
  ASSERT_TRUE(after_stream) << after_stream.error().message();

  asio::cancellation_signal stop_hang;
  std::promise<bool> hang_done;
  ClientRequest hang;
  hang.url = url("/hang");
  asio::co_spawn(loop_.executor(), c.send(std::move(hang)),
                 asio::bind_cancellation_slot(stop_hang.slot(), [&](std::exception_ptr, ClientResult<ClientResponse> r) {
                   hang_done.set_value(!r && r.error().code == ClientErrorCode::Cancelled);
                 }));
  for (int i = 0; i < 10000 && c.in_flight() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(c.in_flight(), 1U);
  ClientRequest streamed;
  streamed.url = url("/echo");
  auto refused = loop_.run(c.open(std::move(streamed)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ClientErrorCode::Busy);
  asio::post(loop_.executor(), [&] { stop_hang.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(hang_done.get_future().get());
  auto after_call = get(c, url("/echo"));
  ASSERT_TRUE(after_call) << after_call.error().message();
  EXPECT_EQ(after_call->status, 200U);
}

TEST_P(HttpClientTest, BodyLimitHolds) {
  ClientOptions o;
  o.max_body_bytes = 1000;
  auto c = client(o);
  auto ok = get(c, url("/bytes?1000"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body.size(), 1000U);
  auto big = get(c, url("/bytes?1001"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, ClientErrorCode::TooLarge);
  EXPECT_EQ(big.error().message(), "answer too large: over 1000 bytes");
  // A request's own bound replaces the client's.
  ClientRequest r;
  r.url = url("/bytes?5000");
  r.max_body_bytes = 5000;
  auto own = loop_.run(c.send(std::move(r)));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->body.size(), 5000U);
}

TEST_P(HttpClientTest, HeadLimitHolds) {
  ClientOptions o;
  o.max_header_bytes = 4096;
  auto c = client(o);
  auto ok = get(c, url("/bighead?3000"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->headers.get("x-big").value_or("").size(), 3000U);
  auto big = get(c, url("/bighead?5000"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, ClientErrorCode::TooLarge);
  EXPECT_EQ(big.error().message(), "answer too large: head over 4096 bytes");
  // One header line past curl's own line bound (100 KiB) is refused the same way.
  ClientOptions wide;
  wide.max_header_bytes = 64 * 1024;
  auto w = client(wide);
  auto line = get(w, url("/bighead?200000"));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().code, ClientErrorCode::TooLarge);
  EXPECT_EQ(line.error().message(), "answer too large: head over 65536 bytes");
}

TEST_P(HttpClientTest, TimeOutEndsTheRequest) {
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(100);
  auto c = client(o);
  auto r = get(c, url("/hang"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ClientErrorCode::Timeout);
  EXPECT_EQ(r.error().message(), "timed out after 100 ms");
  EXPECT_EQ(c.in_flight(), 0U);
}

TEST_P(HttpClientTest, CancellationStopsTheTransfer) {
  auto c = client();
  auto race = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    ClientRequest r;
    r.url = url("/hang");
    auto out = co_await (c.send(std::move(r)) || t.async_wait(asio::use_awaitable));
    if (out.index() == 0) {
      auto& res = std::get<0>(out);
      co_return res ? "answered" : res.error().message();
    }
    co_return "timer";
  };
  EXPECT_EQ(loop_.run(race()), "timer");
  // The cancelled transfer is gone once the strand has run the cancellation.
  for (int i = 0; i < 1000 && c.in_flight() != 0; ++i) std::this_thread::yield();
  EXPECT_EQ(c.in_flight(), 0U);
  auto after = get(c, url("/echo"));
  ASSERT_TRUE(after) << after.error().message();
}

// A peer that answers each connection with `bytes` once a request head has
// arrived, then closes it (requests without a body only).
class RawPeer {
 public:
  explicit RawPeer(std::string bytes) : bytes_(std::move(bytes)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        std::string in;
        char buf[1024];
        while (in.find("\r\n\r\n") == std::string::npos && !ec) in.append(buf, s.read_some(asio::buffer(buf), ec));
        // The request is read whole, so closing sends no reset.
        asio::write(s, asio::buffer(bytes_), ec);
        s.close(ec);
      }
    });
  }
  ~RawPeer() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x"; }

 private:
  std::string bytes_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// An answer cut off inside its head is a transport failure, never an answer
// with the status it had got to.
TEST_P(HttpClientTest, AnswerCutInItsHeadIsATransportFailure) {
  auto c = client();
  const char* cuts[] = {"HTTP/1.1 200 OK\r\nContent-Le", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nX-A: b\r\n",
                        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: b"};
  for (const char* cut : cuts) {
    SCOPED_TRACE(cut);
    RawPeer peer(cut);
    auto whole = get(c, peer.url());
    ASSERT_FALSE(whole) << whole->status;
    EXPECT_EQ(whole.error().code, ClientErrorCode::Transport);
    ClientRequest r;
    r.url = peer.url();
    auto streamed = loop_.run(c.open(std::move(r)));
    ASSERT_FALSE(streamed) << streamed->status;
    EXPECT_EQ(streamed.error().code, ClientErrorCode::Transport);
  }
  // The whole head, then the close: a body read until the close, empty.
  RawPeer whole_head("HTTP/1.1 200 OK\r\nX-A: b\r\n\r\n");
  auto ok = get(c, whole_head.url());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200u);
}

TEST_P(HttpClientTest, BadRequestsAreRefusedBeforeSending) {
  auto c = client();
  struct Case {
    std::string method;
    std::string url;
    std::string header_value;
    std::string text;
  } cases[] = {
      {"GET", "ftp://127.0.0.1/x", "v", "invalid request: scheme is not http or https"},  // other scheme
      {"GET", "not a url", "v", "invalid request: malformed URL"},                       // no scheme
      {"GET", "", "v", "invalid request: malformed URL"},                                // empty
      {"GET", "http://exa mple/x", "v", "invalid request: malformed URL"},               // found by curl
      {"GET", "HTTP://[::1/x", "v", "invalid request: malformed URL"},                   // unclosed bracket
      {"GE T", url("/echo"), "v", "invalid request: method"},                            // not a token
      {"GET", url("/echo"), "a\r\nInjected: 1", "invalid request: header X-Test"},       // line break
  };
  for (const auto& k : cases) {
    ClientRequest r;
    r.method = k.method;
    r.url = k.url;
    r.headers.add("X-Test", k.header_value);
    auto a = loop_.run(c.send(std::move(r)));
    ASSERT_FALSE(a) << k.url;
    EXPECT_EQ(a.error().code, ClientErrorCode::InvalidRequest) << k.url;
    EXPECT_EQ(a.error().message(), k.text) << k.url;
  }
}

TEST_P(HttpClientTest, RefusedConnectionIsConnectError) {
  std::uint16_t port = 0;
  {
    testing::LoopbackServer closed(test_service());
    port = closed.port();
  }
  auto c = client();
  auto r = get(c, "http://127.0.0.1:" + std::to_string(port) + "/echo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ClientErrorCode::Connect);
  EXPECT_TRUE(r.error().message().starts_with("connect: ")) << r.error().message();
}

TEST_P(HttpClientTest, StreamedAnswerArrivesInOrder) {
  auto c = client();
  auto read_all = [&](std::string u) -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = std::move(u);
    auto head = co_await c.open(std::move(r));
    if (!head) co_return head.error().message();
    std::string out = std::to_string(head->status) + ":";
    std::string body;
    for (;;) {
      auto piece = co_await head->body.next();
      if (!piece) co_return out + piece.error().message();
      if (!*piece) break;
      EXPECT_FALSE((*piece)->empty());
      body += **piece;
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != static_cast<char>('a' + i % 26)) co_return out + "wrong byte at " + std::to_string(i);
    }
    // After the end every call answers the end again.
    auto again = co_await head->body.next();
    co_return out + std::to_string(body.size()) + (again && !*again ? " end" : " more");
  };
  // Larger than the read-ahead bound, so the transfer pauses and resumes.
  EXPECT_EQ(loop_.run(read_all(url("/bytes?3000000"))), "200:3000000 end");
  EXPECT_EQ(loop_.run(read_all(url("/bytes?0"))), "200:0 end");
  EXPECT_EQ(c.in_flight(), 0U);
}

// The reader's thread is not the client's: pieces are taken where the
// reader runs, while the client's strand fills the queue, pauses the
// transfer at the read-ahead bound and resumes it.
TEST_P(HttpClientTest, StreamedAnswersReadFromAnotherThread) {
  auto c = client();
  auto read_all = [&](std::string u) -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = std::move(u);
    auto head = co_await c.open(std::move(r));
    if (!head) co_return head.error().message();
    std::size_t size = 0;
    for (;;) {
      auto piece = co_await head->body.next();
      if (!piece) co_return piece.error().message();
      if (!*piece) break;
      for (char ch : **piece) {
        if (ch != static_cast<char>('a' + size % 26)) co_return "wrong byte at " + std::to_string(size);
        ++size;
      }
    }
    co_return std::to_string(size);
  };
  auto several = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<std::string>> running;
    for (std::string_view n : {"3000000", "1", "700000", "0", "3000000", "65536"}) {
      running.push_back(asio::co_spawn(executor, read_all(url("/bytes?" + std::string(n))), asio::use_future));
    }
    std::vector<std::string> sizes;
    for (auto& f : running) {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer t(executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      sizes.push_back(f.get());
    }
    co_return sizes;
  };
  EXPECT_EQ(reader_.run(several()), (std::vector<std::string>{"3000000", "1", "700000", "0", "3000000", "65536"}));
  EXPECT_EQ(c.in_flight(), 0U);
}

// A reader that gives up while waiting for the next piece stops the
// transfer, from whichever thread it reads.
TEST_P(HttpClientTest, CancelledWaitForAPieceStopsTheTransfer) {
  auto c = client();
  auto race = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    ClientRequest r;
    r.url = url("/trickle");
    auto head = co_await c.open(std::move(r));
    if (!head) co_return head.error().message();
    std::string got;
    while (got.size() < 5) {
      auto piece = co_await head->body.next();
      if (!piece || !*piece) co_return "ended early";
      got += **piece;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto out = co_await (head->body.next() || t.async_wait(asio::use_awaitable));
    if (out.index() == 0) co_return "answered";
    // The stream answers the cancellation from now on.
    auto after = co_await head->body.next();
    co_return got + " timer " + (after ? "more" : after.error().message());
  };
  for (auto* loop : {&loop_, &reader_}) {
    EXPECT_EQ(loop->run(race()), "first timer cancelled");
    for (int i = 0; i < 100000 && c.in_flight() != 0; ++i) std::this_thread::yield();
    EXPECT_EQ(c.in_flight(), 0U);
  }
}

TEST_P(HttpClientTest, StreamedAnswerKeepsTheBodyBound) {
  ClientOptions o;
  o.max_body_bytes = 100000;
  auto c = client(o);
  auto read_all = [&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = url("/bytes?100001");
    auto head = co_await c.open(std::move(r));
    // Content-Length above the bound is refused before the head is handed out.
    if (!head) co_return head.error().message();
    co_return "head";
  };
  EXPECT_EQ(loop_.run(read_all()), "answer too large: over 100000 bytes");
}

TEST_P(HttpClientTest, DroppedStreamStopsItsTransfer) {
  auto c = client();
  auto drop = [&]() -> asio::awaitable<unsigned> {
    ClientRequest r;
    r.url = url("/bytes?3000000");
    auto head = co_await c.open(std::move(r));
    if (!head) co_return 0;
    auto piece = co_await head->body.next();
    co_return head->status + (piece && *piece ? 1 : 0);
  };
  EXPECT_EQ(loop_.run(drop()), 201U);
  for (int i = 0; i < 100000 && c.in_flight() != 0; ++i) std::this_thread::yield();
  EXPECT_EQ(c.in_flight(), 0U);
}

// Easy handles are reused from call to call: nothing a request set (method,
// body, body source, headers, credentials, limits, time-out) reaches the
// next one on the same handle, whatever order the requests come in.
TEST_P(HttpClientTest, ReusedHandlesCarryNothingOver) {
  auto c = client();
  struct Case {
    std::string name;
    std::function<ClientRequest()> make;
    std::string expect;  // the answer's body, or the error's text
  };
  auto request = [&](std::string method, std::string body, Headers headers = {}) {
    ClientRequest r;
    r.method = std::move(method);
    r.url = url("/fields");
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  };
  auto with = [](std::initializer_list<std::pair<std::string, std::string>> fields) {
    Headers h;
    for (const auto& [n, v] : fields) h.add(n, v);
    return h;
  };
  const std::vector<Case> cases = {
      {"post with credentials",
       [&] { return request("POST", "abc", with({{"Authorization", "Bearer k1"}, {"Content-Type", "text/plain"}})); },
       "POST 3\nAuthorization: Bearer k1\nContent-Type: text/plain\nContent-Length: 3\n"},
      {"plain get", [&] { return request("GET", ""); }, "GET 0\n"},
      {"custom method", [&] { return request("DELETE", "", with({{"X-Test", "d"}})); }, "DELETE 0\nX-Test: d\n"},
      {"get after a custom method", [&] { return request("GET", ""); }, "GET 0\n"},
      {"head", [&] { return request("HEAD", ""); }, ""},
      {"post after head", [&] { return request("POST", "xy"); }, "POST 2\nContent-Length: 2\n"},
      {"streamed body",
       [&] {
         auto r = request("PUT", "");
         auto left = std::make_shared<int>(2);
         r.body_source = [left](std::span<char> room) -> std::optional<std::size_t> {
           if ((*left)-- <= 0) return 0;
           room[0] = 's';
           return 1;
         };
         return r;
       },
       "PUT 2\nTransfer-Encoding: chunked\n"},
      {"whole body after a streamed one", [&] { return request("POST", "whole"); }, "POST 5\nContent-Length: 5\n"},
      {"empty post", [&] { return request("POST", ""); }, "POST 0\nContent-Length: 0\n"},
      {"own body bound",
       [&] {
         auto r = request("GET", "");
         r.url = url("/bytes?5000");
         r.max_body_bytes = 100;
         return r;
       },
       "answer too large: over 100 bytes"},
      {"client's bound again",
       [&] {
         auto r = request("GET", "");
         r.url = url("/bytes?5000");
         return r;
       },
       "5000 bytes"},
      {"own time-out",
       [&] {
         auto r = request("GET", "");
         r.url = url("/hang");
         r.timeout = std::chrono::milliseconds(50);
         return r;
       },
       "timed out after 50 ms"},
      {"get after a time-out", [&] { return request("GET", "", with({{"Accept", "a/b"}})); }, "GET 0\nAccept: a/b\n"},
  };
  // Twice over, so that every request also follows every other kind.
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : cases) {
      auto a = loop_.run(c.send(k.make()));
      std::string got = !a ? a.error().message() : a->body.size() == 5000 ? "5000 bytes" : a->body;
      EXPECT_EQ(got, k.expect) << k.name;
    }
  }
  EXPECT_EQ(c.in_flight(), 0U);
}

// One connection carries every call: its socket is registered with the
// reactor once and stays registered while it idles between calls. Large
// request bodies (sent while waiting for room to write) and large answers
// in turn, after the connection's registration was narrowed to reading.
TEST_P(HttpClientTest, IdleSocketStaysRegisteredAcrossCalls) {
  auto c = client();
  std::set<std::string> ports;
  for (int i = 0; i < 9; ++i) {
    ClientRequest r;
    if (i % 3 == 0) {
      r.url = url("/port");
    } else if (i % 3 == 1) {
      r.url = url("/bytes?100000");
    } else {
      r.method = "POST";
      r.url = url("/echo");
      r.body = std::string(500'000, 'p');
    }
    auto a = loop_.run(c.send(std::move(r)));
    ASSERT_TRUE(a) << a.error().message();
    if (i % 3 == 0) {
      ports.insert(a->body);
    } else if (i % 3 == 1) {
      EXPECT_EQ(a->body.size(), 100000U);
    } else {
      EXPECT_EQ(a->body, "POST 500000 h1 ua=- ct=- x=- accept=-");
    }
  }
  EXPECT_EQ(ports.size(), 1U);
  EXPECT_EQ(c.registrations(), 1U);
}

// Names are resolved by curl's resolver, whose own descriptors curl closes
// on its own; calls by name and by address in turn all complete.
TEST_P(HttpClientTest, NamedAndNumericHostsInTurn) {
  auto c = client();
  std::string port = std::to_string(server_.port());
  for (int i = 0; i < 6; ++i) {
    std::string host = i % 2 == 0 ? "localhost" : "127.0.0.1";
    auto r = get(c, "http://" + host + ":" + port + "/echo");
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_EQ(r->body, "GET 0 h1 ua=- ct=- x=- accept=-");
  }
}

// A peer that closes each connection once it has answered (without saying
// so): the closed connection is noticed while it idles, its socket is
// dropped, and the next call opens a new one, whose descriptor may well
// have the same number.
TEST_P(HttpClientTest, ConnectionClosedWhileIdleIsReplaced) {
  asio::io_context peer_io(1);
  asio::ip::tcp::acceptor acceptor(peer_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto peer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        head.append(buffer, n);
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
      socket.close();
    }
  };
  asio::co_spawn(peer_io, peer(), asio::detached);
  std::thread peer_thread([&] { peer_io.run(); });
  auto c = client();
  std::string target = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto r = get(c, target);
    bodies.push_back(r ? r->body : r.error().message());
  }
  peer_io.stop();
  peer_thread.join();
  EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
  EXPECT_EQ(c.registrations(), 4U);
  EXPECT_EQ(c.in_flight(), 0U);
}

// Each io thread that calls has a lane of its own: calls made on one
// thread reuse that thread's connection, another thread's calls use
// another, and calls from many threads at once all complete.
TEST_P(HttpClientTest, EachIoThreadHasItsOwnLane) {
  // The loops outlive the client, whose lanes run on them.
  std::vector<std::unique_ptr<ClientLoop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<ClientLoop>());
  auto c = client();
  auto ports_of = [&](ClientLoop& loop) {
    std::set<std::string> ports;
    for (int i = 0; i < 3; ++i) {
      ClientRequest r;
      r.url = url("/port");
      auto a = loop.run(c.send(std::move(r)));
      ports.insert(a ? a->body : a.error().message());
    }
    return ports;
  };
  auto first = ports_of(*loops[0]);
  auto second = ports_of(*loops[1]);
  ASSERT_EQ(first.size(), 1U);
  ASSERT_EQ(second.size(), 1U);
  EXPECT_NE(*first.begin(), *second.begin());

  auto many = [&](int n) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      ClientRequest r;
      r.url = url(i % 3 == 0 ? "/bytes?70000" : "/echo");
      auto a = co_await c.send(std::move(r));
      if (a && a->status == 200) ++ok;
    }
    co_return ok;
  };
  std::vector<std::future<int>> running;
  for (auto& loop : loops) {
    for (int k = 0; k < 3; ++k) running.push_back(asio::co_spawn(loop->executor(), many(10), asio::use_future));
  }
  running.push_back(asio::co_spawn(reader_.executor(), many(10), asio::use_future));
  for (auto& f : running) EXPECT_EQ(f.get(), 10);
  EXPECT_EQ(c.in_flight(), 0U);
}

// A client built on an executor that is not one thread's io_context runs
// its transfers on a strand of it; callers there and on io threads are
// both served.
TEST_P(HttpClientTest, ClientOnAThreadPoolExecutor) {
  asio::thread_pool pool(2);
  ClientOptions options;
  options.native_http1 = GetParam();
  auto made = HttpClient::create(pool.get_executor(), options);
  ASSERT_TRUE(made) << made.error().message();
  auto c = *made;
  auto fetch = [&](std::string path) -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = url(path);
    auto a = co_await c.send(std::move(r));
    co_return a ? a->body.substr(0, 5) : a.error().message();
  };
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < 6; ++i) running.push_back(asio::co_spawn(pool, fetch("/bytes?100"), asio::use_future));
  for (auto& f : running) EXPECT_EQ(f.get(), "abcde");
  EXPECT_EQ(loop_.run(fetch("/echo")), "GET 0");
  EXPECT_EQ(c.in_flight(), 0U);
  pool.join();
}

// A reader that drops its stream in the middle of a long body, while the
// transfer is paused at the read-ahead bound, stops it, from either kind of
// thread; the lane goes on serving.
TEST_P(HttpClientTest, StreamDroppedWhilePausedStopsItsTransfer) {
  auto c = client();
  auto drop = [&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = url("/bytes?8000000");
    auto head = co_await c.open(std::move(r));
    if (!head) co_return head.error().message();
    auto piece = co_await head->body.next();
    if (!piece || !*piece) co_return "no first piece";
    // Let the read-ahead fill up and pause the transfer.
    for (int i = 0; i < 20; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return "dropped";
  };
  for (auto* loop : {&loop_, &reader_}) {
    EXPECT_EQ(loop->run(drop()), "dropped");
    for (int i = 0; i < 100000 && c.in_flight() != 0; ++i) std::this_thread::yield();
    EXPECT_EQ(c.in_flight(), 0U);
    auto after = get(c, url("/echo"));
    ASSERT_TRUE(after) << after.error().message();
  }
}

// A request's short time-out holds after calls whose deadlines lay far
// ahead (the lane's timer is armed for those), and after it has fired the
// lane goes on serving.
TEST_P(HttpClientTest, ShortTimeOutAfterLongerDeadlines) {
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto ok = get(c, url("/echo"));
    ASSERT_TRUE(ok) << ok.error().message();
  }
  ClientRequest r;
  r.url = url("/hang");
  r.timeout = std::chrono::milliseconds(150);
  auto late = loop_.run(c.send(std::move(r)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ClientErrorCode::Timeout);
  EXPECT_EQ(late.error().message(), "timed out after 150 ms");
  auto ok = get(c, url("/echo"));
  ASSERT_TRUE(ok) << ok.error().message();
}

// The loopback server stands in for a proxy named by http_proxy; the target
// (127.0.0.2 on the server's port, where nothing listens) is reachable only
// through it.
TEST_P(HttpClientTest, EnvironmentProxyIsUsedOnlyWhereAllowed) {
  const char* saved_no_proxy = std::getenv("no_proxy");
  std::string saved = saved_no_proxy != nullptr ? saved_no_proxy : "";
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", url("").c_str(), 1);
  std::string target = "http://127.0.0.2:" + std::to_string(server_.port()) + "/echo";
  auto send = [&](const HttpClient& c, std::optional<bool> proxy) {
    ClientRequest r;
    r.url = target;
    r.environment_proxy = proxy;
    return loop_.run(c.send(std::move(r)));
  };
  auto by_default = client();
  ClientOptions direct_options;
  direct_options.environment_proxy = false;
  auto direct = client(direct_options);
  auto proxied = send(by_default, std::nullopt);
  auto refused = send(by_default, false);
  auto opted_in = send(direct, true);
  auto not_opted = send(direct, std::nullopt);
  // A client made while no_proxy names the target's host goes direct.
  ::setenv("no_proxy", "localhost, 127.0.0.2", 1);
  auto exempting = client();
  auto exempt = send(exempting, std::nullopt);
  ::unsetenv("no_proxy");
  ::unsetenv("http_proxy");
  if (saved_no_proxy != nullptr) ::setenv("no_proxy", saved.c_str(), 1);

  ASSERT_TRUE(proxied) << proxied.error().message();
  ASSERT_TRUE(opted_in) << opted_in.error().message();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ClientErrorCode::Connect);
  ASSERT_FALSE(not_opted);
  EXPECT_EQ(not_opted.error().code, ClientErrorCode::Connect);
  ASSERT_FALSE(exempt);
  EXPECT_EQ(exempt.error().code, ClientErrorCode::Connect);
}

// A call a connection's service makes, as the hub's model calls do (inside
// a log span of the call, at a level that keeps it), goes out through the
// plain transport of the connection's own thread; libcurl sees only calls
// from a thread that is no lane's own.
class HttpClientFromAServiceTest : public ::testing::Test {
 protected:
  // The front answers "<upstream body> curl=<transfers so far>"; with
  // `span_`, it makes its call inside a call span, as the ingress does.
  Service front_service() {
    Service s;
    s.body_plan = [](const Request&) { return BodyPlan{}; };
    s.handle = [this](Request) -> asio::awaitable<Response> {
      std::optional<runtime::TaskLogSpan> in_span;
      if (span_) in_span.emplace(std::make_shared<const log::Span>("call", log::Fields{{"connector", "c1"}}));
      ClientRequest r;
      r.url = "http://127.0.0.1:" + std::to_string(upstream_.port()) + "/echo";
      auto answer = co_await client_->send(std::move(r));
      log::info("t", "upstream answered");
      std::string body = answer ? answer->body.substr(0, 5) : answer.error().message();
      std::size_t curl = curl_transfers_started() - curl_before_;
      co_return make_response(200, "text/plain", body + " curl=" + std::to_string(curl));
    };
    return s;
  }

  std::string through_front() {
    std::string out = front_.exchange("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    return out.substr(out.find("\r\n\r\n") + 4);
  }

  ClientLoop reader_{0};  // not one thread's: its calls go through libcurl
  ClientLoop home_;
  testing::LoopbackServer upstream_{test_service()};
  bool span_ = false;
  std::size_t curl_before_ = curl_transfers_started();
  log::CapturedLog log_{log::Format::Text, log::Level::Info};
  // Connections on one-thread contexts, as the process runtime places them;
  // the client's lanes run there, so the client goes first.
  testing::LoopbackServer front_{front_service(), {}, 2};
  std::optional<HttpClient> client_ = *HttpClient::create(home_.executor());
};

TEST_F(HttpClientFromAServiceTest, ACallInsideItsSpanTakesThePlainTransport) {
  struct Row {
    const char* why;
    bool span;
    std::string line;  // the service's line after the call, timestamp cut off
  };
  const std::vector<Row> rows = {
      {"inside a call span", true, " INFO call{connector=\"c1\"}: t: upstream answered\n"},
      {"without a span", false, " INFO t: upstream answered\n"},
  };
  for (const Row& row : rows) {
    span_ = row.span;
    std::size_t before = log_.lines().size();
    EXPECT_EQ(through_front(), "GET 0 curl=0") << row.why;
    std::vector<std::string> lines = log_.lines();
    ASSERT_EQ(lines.size(), before + 1) << row.why;
    EXPECT_EQ(lines.back().substr(lines.back().find("  ") + 1), row.line) << row.why;
  }
  // The counter does count: a call from a thread of no lane goes to libcurl.
  ClientRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(upstream_.port()) + "/echo";
  auto answer = reader_.run(client_->send(std::move(r)));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(curl_transfers_started() - curl_before_, 1U);
  EXPECT_EQ(client_->in_flight(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpClientTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Native" : "Curl"; });

// TLS: a certificate made by openssl for this test run, trusted through the
// standard OpenSSL variable.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificate_ = new fakes::TestCertificate(); }
  static void TearDownTestSuite() { delete certificate_; }
  // The certificate's folder, where tests may put more files.
  static std::filesystem::path dir() { return certificate_->dir(); }
  void SetUp() override {
    auto tls = make_tls_context(read_file(dir() / "cert.pem"), read_file(dir() / "key.pem"));
    ASSERT_TRUE(tls) << tls.error().message();
    ServerOptions options;
    options.tls = *tls;
    server_ = std::make_unique<testing::LoopbackServer>(test_service(), options);
  }
  std::string url(std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + ":" + std::to_string(server_->port()) + std::string(path);
  }
  HttpClient client_with_env_trust(ClientOptions o = {}) {
    ::setenv("SSL_CERT_FILE", (dir() / "cert.pem").c_str(), 1);
    auto c = HttpClient::create(loop_.executor(), std::move(o));
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(c);
    return *c;
  }
  ClientResult<ClientResponse> get(const HttpClient& c, std::string u) {
    ClientRequest r;
    r.url = std::move(u);
    return loop_.run(c.send(std::move(r)));
  }

  static fakes::TestCertificate* certificate_;
  std::unique_ptr<testing::LoopbackServer> server_;
  ClientLoop loop_;
};
fakes::TestCertificate* HttpClientTlsTest::certificate_ = nullptr;

TEST_F(HttpClientTlsTest, TrustFromSslCertFileSpeaksHttp2) {
  auto c = client_with_env_trust();
  auto r = get(c, url("127.0.0.1", "/echo"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->http_version, 20);
  EXPECT_EQ(r->body, "GET 0 h2 ua=- ct=- x=- accept=-");
}

TEST_F(HttpClientTlsTest, Http2RequestsShareOneConnection) {
  auto c = client_with_env_trust();
  auto many = [&]() -> asio::awaitable<std::set<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    ClientRequest a;
    a.url = url("127.0.0.1", "/port");
    auto [x, y, z] = co_await (c.send(a) && c.send(a) && c.send(a));
    std::set<std::string> ports;
    for (auto* r : {&x, &y, &z}) ports.insert(*r ? (*r)->body : (*r).error().message());
    co_return ports;
  };
  (void)get(c, url("127.0.0.1", "/port"));  // the first connection, whose ALPN then is known
  auto ports = loop_.run(many());
  EXPECT_EQ(ports.size(), 1U);
}

TEST_F(HttpClientTlsTest, Http11WhenHttp2IsOff) {
  ClientOptions o;
  o.http2 = false;
  auto c = client_with_env_trust(o);
  auto r = get(c, url("127.0.0.1", "/echo"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->http_version, 11);
}

TEST_F(HttpClientTlsTest, ExplicitTrustFileServesToo) {
  ClientOptions o;
  o.ca_file = (dir() / "cert.pem").string();
  auto c = HttpClient::create(loop_.executor(), o);
  ASSERT_TRUE(c);
  auto r = get(*c, url("localhost", "/echo"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200U);
}

TEST_F(HttpClientTlsTest, AnchorsInMemoryReplaceTheSystemStore) {
  fakes::TestCertificate other;  // a certificate of its own key, which the server does not use

  ClientOptions trusting;
  trusting.ca_pem = read_file(dir() / "cert.pem");
  auto c = HttpClient::create(loop_.executor(), trusting);
  ASSERT_TRUE(c);
  auto r = get(*c, url("localhost", "/echo"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200U);

  // Other anchors in memory: the environment's trust file, which holds the
  // server's certificate, is not consulted.
  ClientOptions other_anchors;
  other_anchors.ca_pem = read_file(other.cert());
  auto refusing = client_with_env_trust(other_anchors);
  auto refused = get(refusing, url("localhost", "/echo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ClientErrorCode::Tls) << refused.error().message();
}

TEST_F(HttpClientTlsTest, UntrustedCertificateIsRefused) {
  // A trust store without the test certificate: an empty bundle.
  std::string empty = (dir() / "empty.pem").string();
  std::ofstream(empty).close();
  ::setenv("SSL_CERT_FILE", empty.c_str(), 1);
  auto c = HttpClient::create(loop_.executor());
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(c);
  auto r = get(*c, url("127.0.0.1", "/echo"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ClientErrorCode::Tls) << r.error().message();
}

}  // namespace
}  // namespace zelm::net
