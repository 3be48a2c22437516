// A long run of faulty upstream exchanges through one client, over both
// transports, followed by healthy calls that must all answer; at the end
// nothing is in flight and the client holds no more connections open than
// its idle pool allows. The faults: no answer, a head and then silence, a
// reset, an endless body, a broken chunk, and keep-alive connections the
// upstream closes while they sit idle. The calls run under a bound on
// calls per origin, so a call's place in that count must come back too.
//
// ZELM_SOAK_CALLS sets the number of faulty calls (default 4000; the full
// run is 200000, see the README).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "net/client/http_client.h"

namespace zelm::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Keeps each connection for as many requests as its paths allow and
// counts the connections open at any moment.
class FaultyUpstream {
 public:
  FaultyUpstream() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FaultyUpstream() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] int open() const { return open_.load(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  // Waits until the client closes its side, discarding what it sends.
  static asio::awaitable<void> until_closed(tcp::socket& s) {
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    ++open_;
    asio::streambuf in;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*s, in, "\r\n\r\n", kTuple);
      if (ec) break;
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
      in.consume(n);
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      if (path == "/ok" || path == "/close-idle") {
        (void)co_await asio::async_write(*s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), kTuple);
        if (path == "/ok") continue;
        // The keep-alive answer went out; the connection now closes while
        // the client holds it idle.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        (void)co_await t.async_wait(kTuple);
        break;
      }
      if (path == "/hang-head") {
        co_await until_closed(*s);
        break;
      }
      if (path == "/hang-body") {
        (void)co_await asio::async_write(*s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart")), kTuple);
        co_await until_closed(*s);
        break;
      }
      if (path == "/reset") {
        s->set_option(asio::socket_base::linger(true, 0));
        break;
      }
      if (path == "/endless") {
        (void)co_await asio::async_write(*s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")), kTuple);
        const std::string piece = "1000\r\n" + std::string(4096, 'e') + "\r\n";
        for (;;) {
          auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(piece), kTuple);
          if (wec) break;
        }
        break;
      }
      if (path == "/bad-chunk") {
        (void)co_await asio::async_write(*s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx")), kTuple);
        co_await until_closed(*s);
        break;
      }
      break;
    }
    boost::system::error_code ignored;
    s->close(ignored);
    --open_;
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::atomic<int> open_{0};
  std::thread thread_;
};

constexpr std::array<const char*, 6> kFaults = {"/hang-head", "/hang-body", "/reset", "/endless", "/bad-chunk", "/close-idle"};

std::size_t soak_calls() {
  const char* env = std::getenv("ZELM_SOAK_CALLS");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 4000;
}

// Whether `done()` holds within a generous bound: a dropped stream's
// transfer and a closed socket are let go after the call has returned, on
// the lane and on the upstream's thread. A wedge never gets there.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class ClientSoak : public ::testing::TestWithParam<bool> {};

// One call: whole or streamed (read to its end, or dropped after a piece).
asio::awaitable<bool> one_call(const HttpClient& client, std::string url, int shape) {
  ClientRequest r;
  r.url = std::move(url);
  if (shape == 0) {
    auto answer = co_await client.send(std::move(r));
    co_return answer.has_value() && answer->status == 200;
  }
  auto opened = co_await client.open(std::move(r));
  if (!opened) co_return false;
  for (;;) {
    auto piece = co_await opened->body.next();
    if (!piece || !*piece) co_return piece.has_value();
    if (shape == 2) co_return true;  // the reader goes away
  }
}

// `workers` coroutines take the calls in turn; answers the healthy ones.
asio::awaitable<std::size_t> run_calls(const HttpClient& client, unsigned short port, std::size_t calls,
                                       bool faulty, std::size_t workers) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto ok = std::make_shared<std::atomic<std::size_t>>(0);
  auto left = std::make_shared<std::atomic<std::size_t>>(workers);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer done(executor, std::chrono::steady_clock::time_point::max());
  for (std::size_t w = 0; w < workers; ++w) {
    asio::co_spawn(executor, [&client, port, calls, faulty, next, ok, left, &done]() -> asio::awaitable<void> {
      for (std::size_t i; (i = next->fetch_add(1)) < calls;) {
        std::string path = faulty ? kFaults[i % kFaults.size()] : "/ok";
        bool answered = co_await one_call(client, "http://127.0.0.1:" + std::to_string(port) + path, static_cast<int>(i / kFaults.size() % 3));
        if (answered) ++*ok;
      }
      if (--*left == 0) done.cancel();
    }, asio::detached);
  }
  (void)co_await done.async_wait(kTuple);
  co_return ok->load();
}

TEST_P(ClientSoak, FaultyExchangesLeaveNothingBehindAndHealthyCallsAnswer) {
  FaultyUpstream upstream;
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  ClientOptions o;
  o.native_http1 = GetParam();
  o.timeout = std::chrono::milliseconds(0);
  o.idle_timeout = std::chrono::milliseconds(200);
  o.max_body_bytes = 64 * 1024;
  // Twice the callers: a place in the origin's count that a faulty call
  // never gives back would, over the run, leave the healthy calls refused
  // as busy.
  o.max_origin_calls = 128;
  auto client = HttpClient::create(io.get_executor(), o);
  ASSERT_TRUE(client) << client.error().message();

  const std::size_t calls = soak_calls();
  asio::co_spawn(io, run_calls(*client, upstream.port(), calls, true, 64), asio::use_future).get();
  EXPECT_TRUE(eventually([&] { return client->in_flight() == 0; })) << client->in_flight() << " in flight after "
                                                                    << calls << " faulty calls";
  const std::size_t healthy = 2000;
  std::size_t answered = asio::co_spawn(io, run_calls(*client, upstream.port(), healthy, false, 64), asio::use_future).get();
  EXPECT_EQ(answered, healthy);
  EXPECT_TRUE(eventually([&] { return client->in_flight() == 0; })) << client->in_flight() << " in flight";
  // What stays open is the idle pool's, no more.
  EXPECT_TRUE(eventually([&] { return upstream.open() <= static_cast<int>(o.max_idle_connections); }))
      << upstream.open() << " upstream connections open";
  guard.reset();
  io.stop();
  thread.join();
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientSoak, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("own") : std::string("curl"); });

}  // namespace
}  // namespace zelm::net
