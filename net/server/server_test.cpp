#include "net/server/server.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <charconv>
#include <future>
#include <optional>
#include <span>
#include <mutex>
#include <thread>


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/runtime/event.h"
#include "net/server/response_stream.h"
#include "net/server/test_support.h"

namespace zelm::net {
namespace {

using testing::LoopbackServer;

struct Case {
  std::string request;
  std::string expect_start;
  std::string expect_contains;
  const char* why;
};

TEST(Server, AnswersHttp11RequestsAndRefusesBadOnes) {
  LoopbackServer server(testing::echo_service());
  const Case cases[] = {
      {"GET /a?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "echo GET /a 0",
       "plain request, query split off"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", "HTTP/1.1 200",
       "echo POST /p 5", "body read"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + std::string(100, 'x'),
       "HTTP/1.1 200", "echo POST /p 100", "body exactly at the limit"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'), "HTTP/1.1 413",
       "too large", "declared body over the limit"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'x') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413", "too large", "chunked body over the limit"},
      {"HEAD /h HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "Content-Length: 15",
       "HEAD keeps the length, sends no body"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400", "bad request", "malformed request line"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400", "bad request", "malformed header"},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431", "too large",
       "oversize head"},
  };
  for (const auto& c : cases) {
    std::string answer = server.exchange(c.request);
    EXPECT_EQ(answer.rfind(c.expect_start, 0), 0U) << c.why << "\n" << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.expect_contains), std::string::npos) << c.why << "\n" << answer.substr(0, 300);
  }
  std::string head = server.exchange("HEAD /h HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.find("echo"), std::string::npos) << "HEAD sends no body";
}

// A second request hidden in a body whose framing the hub would read
// differently from a proxy in front of it is never answered: the head is
// refused and the connection closed.
TEST(Server, AmbiguousFramingOrHostIsRefusedAndTheConnectionClosed) {
  LoopbackServer server(testing::echo_service());
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::pair<std::string, const char*> refused[] = {
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "final coding not chunked"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n", "a coding that only looks like chunked"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "chunked not last"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "the last of two fields not chunked"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", "chunked twice"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n", "empty coding list"},
      {"POST /p HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "codings on HTTP/1.0"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "coding and length together"},
      {"GET /p HTTP/1.1\r\n\r\n", "no Host on HTTP/1.1"},
      {"GET /p HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", "two Host fields"},
      {"GET /p HTTP/1.0\r\nHost: h\r\nhost: h\r\n\r\n", "two Host fields on HTTP/1.0"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n",
       "a coding list folded onto a second line"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\tchunked\r\n\r\n0\r\n\r\n", "folded with a tab"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n  Content-Length: 0\r\n\r\n",
       "a folded line that looks like a field of its own"},
      {"GET /p HTTP/1.1\r\n Host: h\r\n\r\n", "white space before the first field"},
      {"GET /p HTTP/1.1\nHost: h\n X: y\n\n", "folded after a bare line feed"},
  };
  for (const auto& [head, why] : refused) {
    std::string answer = server.exchange(head + hidden);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0U) << why << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << why;
    EXPECT_NE(answer.find("\r\n\r\nbad request\n"), std::string::npos) << why;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << why << ": the hidden request was answered";
  }
  const std::pair<std::string, const char*> served[] = {
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "chunked last, any case"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked ; x=1\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "chunked with a parameter"},
      {"GET /p HTTP/1.0\r\n\r\n", "HTTP/1.0 needs no Host"},
  };
  for (const auto& [request, why] : served) {
    std::string answer = server.exchange(request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0U) << why << "\n" << answer;
  }
}

TEST(Server, KeepAliveCarriesSeveralRequests) {
  LoopbackServer server(testing::echo_service());
  std::string answer = server.exchange(
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("echo GET /1 0"), std::string::npos);
  EXPECT_NE(answer.find("echo GET /2 0"), std::string::npos);
}

TEST(Server, PriorKnowledgeHttp2GetsServerSettings) {
  LoopbackServer server(testing::echo_service());
  // Preface then an empty SETTINGS frame; the server answers with its own
  // SETTINGS frame (type 4) first.
  std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  std::string answer = server.exchange(hello);
  ASSERT_GE(answer.size(), 9U);
  EXPECT_EQ(answer[3], '\4');
}

TEST(Server, ServiceExceptionBecomes500AndListenerStaysUp) {
  Service s = testing::echo_service();
  s.handle = [](Request) -> boost::asio::awaitable<Response> {
    throw std::runtime_error("upstream 10.0.0.1 refused");
    co_return Response{};
  };
  LoopbackServer server(std::move(s));
  for (int i = 0; i < 2; ++i) {
    std::string answer = server.exchange("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0U);
    EXPECT_EQ(answer.find("10.0.0.1"), std::string::npos) << "internal texts never reach the client";
  }
}

TEST(Server, ConnectionsSpreadOverSeveralContextsAreAllServed) {
  LoopbackServer server(testing::echo_service(), {}, 3);
  // Seven connections go round the three contexts more than twice.
  for (int i = 0; i < 7; ++i) {
    std::string path = "/" + std::to_string(i);
    std::string answer = server.exchange("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\nGET " + path +
                                         "b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("echo GET " + path + " 0"), std::string::npos) << i;
    EXPECT_NE(answer.find("echo GET " + path + "b 0"), std::string::npos) << i;
  }
}

// A client connection that has sent `bytes` and keeps its side open.
boost::asio::ip::tcp::socket open_client(boost::asio::io_context& io, std::uint16_t port, std::string_view bytes) {
  boost::asio::ip::tcp::socket c(io);
  c.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(c, boost::asio::buffer(bytes));
  return c;
}

// How the next read on `c` ends once the server has closed it.
boost::system::error_code end_of(boost::asio::ip::tcp::socket& c) {
  char byte;
  boost::system::error_code ec;
  while (!ec) (void)c.read_some(boost::asio::buffer(&byte, 1), ec);
  return ec;
}

// Everything the server writes before it closes, and how the reading ended.
std::pair<std::string, boost::system::error_code> read_to_end(boost::asio::ip::tcp::socket& c) {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) out.append(buf, c.read_some(boost::asio::buffer(buf), ec));
  return {out, ec};
}

// A client may still be sending when the server ends the connection after
// an answer (an error, a body it will not read). The server drops that
// input for a while instead of closing on unread bytes (which would reset
// the connection), so the client takes all it sends and reads the whole
// answer and a clean close.
TEST(Server, ClientStillSendingReadsTheWholeAnswerAndACleanClose) {
  ServerOptions o;
  o.linger_bytes = 64 << 20;
  // The client's send must not race the linger time limit on a loaded
  // machine: only the byte bound is under test here.
  o.linger_timeout = std::chrono::seconds(60);
  LoopbackServer server(testing::echo_service(), o);
  // More than the socket buffers hold, so the server must read it.
  const std::string rest(16 << 20, 'r');
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400", "bad request", "malformed request"},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431", "too large",
       "oversize head"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 16777216\r\n\r\n", "HTTP/1.1 413", "too large",
       "declared body over the limit, sent anyway"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    boost::system::error_code sent;
    boost::asio::write(s, std::array{boost::asio::buffer(c.request), boost::asio::buffer(rest)}, sent);
    EXPECT_FALSE(sent) << c.why << ": " << sent.message();
    auto [answer, end] = read_to_end(s);
    EXPECT_EQ(answer.rfind(c.expect_start, 0), 0U) << c.why << "\n" << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.expect_contains), std::string::npos) << c.why;
    EXPECT_EQ(end, boost::asio::error::eof) << c.why << ": " << end.message();
  }
}

// The linger is bounded: a client that keeps sending is cut off after
// `linger_bytes`, one that holds its side open after `linger_timeout`.
TEST(Server, LingerAfterAnErrorAnswerIsBounded) {
  ServerOptions o;
  o.linger_bytes = 64 << 10;
  o.linger_timeout = std::chrono::milliseconds(50);
  LoopbackServer server(testing::echo_service(), o);
  boost::asio::io_context io;
  {
    auto c = open_client(io, server.port(), "GARBAGE\r\n\r\n");
    const std::string more(64 << 10, 'm');
    std::uint64_t sent = 0;
    boost::system::error_code ec;
    while (!ec && sent < (256u << 20)) {
      boost::asio::write(c, boost::asio::buffer(more), ec);
      sent += more.size();
    }
    EXPECT_TRUE(ec) << "still taken after " << sent << " bytes";
  }
  auto holder = open_client(io, server.port(), "GARBAGE\r\n\r\n");
  auto [answer, end] = read_to_end(holder);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0U) << answer;
  // The holder never closes; without a time bound, a drain with no grace
  // would wait for it for ever.
  server.stop_and_wait(std::nullopt);
}

TEST(Server, DrainReachesIdleConnectionsOnOtherContexts) {
  LoopbackServer server(testing::echo_service(), {}, 3);
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    // A full keep-alive exchange: afterwards each connection waits idle.
    auto& c = clients.emplace_back(open_client(io, server.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string answer;
    char buf[512];
    while (answer.find("echo GET / 0\n") == std::string::npos) answer.append(buf, c.read_some(boost::asio::buffer(buf)));
  }
  // No grace: the drain ends only once every connection has closed.
  server.stop_and_wait(std::nullopt);
  for (auto& c : clients) EXPECT_EQ(end_of(c), boost::asio::error::eof);
}

TEST(Server, GraceEndsConnectionsMidHeadOnOtherContexts) {
  LoopbackServer server(testing::echo_service(), {}, 2);
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(open_client(io, server.port(), "GET / HTTP/1.1\r\nHo"));
  // A connection counts as open from its accept; accepts go in order, so a
  // third full exchange proves the first two are counted.
  EXPECT_NE(server.exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\n").find("echo GET /x 0"), std::string::npos);
  server.stop_and_wait(std::chrono::milliseconds(0));
  for (auto& c : clients) {
    auto ec = end_of(c);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  }
}

// Each case sent on a connection of its own that stays open: what the
// server wrote before it closed. A case that expects no start expects
// nothing at all (the timeouts close such a connection).
void expect_open_exchanges(const LoopbackServer& server, std::span<const Case> cases) {
  for (const auto& c : cases) {
    std::string answer = server.exchange_open(c.request);
    EXPECT_EQ(answer.rfind(c.expect_start, 0), 0U) << c.why << "\n" << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.expect_contains), std::string::npos) << c.why << "\n" << answer.substr(0, 300);
    if (c.expect_start.empty()) {
      EXPECT_EQ(answer, "") << c.why;
    }
  }
}

TEST(Server, TimeoutsCloseStalledConnections) {
  ServerOptions o;
  o.header_timeout = std::chrono::milliseconds(50);
  o.idle_timeout = std::chrono::milliseconds(50);
  o.body_timeout = std::chrono::milliseconds(50);
  for (std::size_t contexts : {0, 2}) {
    LoopbackServer server(testing::echo_service(), o, contexts);
    const Case cases[] = {
        {"", "", "", "idle connection that never sends"},
        {"GET / HTTP/1.1\r\nHost: h\r\n", "", "", "head that never ends"},
        {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", "", "", "body that never ends"},
        {"GET /k HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200", "echo GET /k 0", "keep-alive then idle"},
    };
    expect_open_exchanges(server, cases);
  }
}

// A listener that sorts its connections: one that opens with a priority
// request is served on the priority executor, also while every connection
// executor is stuck; the others go to the connection executors, and the
// head timeout holds on both paths.
TEST(Server, PriorityRequestsAreServedOnTheirOwnExecutorWhileTheWorkersAreStuck) {
  boost::asio::io_context priority(1);
  auto guard = boost::asio::make_work_guard(priority);
  std::thread priority_thread([&priority] { priority.run(); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stuck{0};
  Service s;
  s.body_plan = [](const Request&) { return BodyPlan{.limit = 100}; };
  s.handle = [&priority, released, &stuck](Request r) -> boost::asio::awaitable<Response> {
    if (r.path == "/stick") {
      // Blocks its thread: that connection executor runs nothing else.
      ++stuck;
      released.wait();
    }
    const bool on_priority = priority.get_executor().running_in_this_thread();
    co_return make_response(200, "text/plain", r.path + (on_priority ? " priority\n" : " worker\n"));
  };
  ServerOptions o;
  o.priority_executor = priority.get_executor();
  o.priority_requests = {"GET /healthz "};
  o.header_timeout = std::chrono::milliseconds(100);
  o.idle_timeout = std::chrono::milliseconds(100);
  {
    LoopbackServer server(std::move(s), o, 2);
    const Case cases[] = {
        {"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200", "/healthz priority", "a health check"},
        {"GET /healthz?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200", "/healthz worker", "a query after it"},
        {"GET /healthzz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200", "/healthzz worker", "a longer path"},
        {"POST /healthz HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200", "/healthz worker",
         "another method"},
        {"GET /other HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200", "/other worker", "any other request"},
        {"", "", "", "a connection that sends nothing"},
        {"GET /heal", "", "", "the start of a health check: a worker's head timeout"},
    };
    expect_open_exchanges(server, cases);
    // A connection that opened with a health check answers that one request
    // and closes: a call pipelined behind it is never served on the
    // priority thread.
    const std::string both =
        server.exchange_open("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\nGET /other HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(both.find("Connection: close\r\n"), std::string::npos) << both;
    EXPECT_NE(both.find("/healthz priority"), std::string::npos) << both;
    EXPECT_EQ(both.find("/other"), std::string::npos) << both;
    // Connections are handed to the two executors in turn, so these two
    // stick both.
    std::vector<std::future<std::string>> sticking;
    for (int i = 0; i < 2; ++i) {
      sticking.push_back(std::async(std::launch::async, [&server] {
        return server.exchange("GET /stick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      }));
      while (stuck.load() < i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto health = std::async(std::launch::async, [&server] {
      return server.exchange("GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    });
    // A bound for a wedge only: the answer needs no worker.
    const bool answered = health.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(answered);
    EXPECT_NE(health.get().find("/healthz priority"), std::string::npos);
    for (auto& f : sticking) EXPECT_NE(f.get().find("/stick worker"), std::string::npos);
  }
  guard.reset();
  priority.stop();
  priority_thread.join();
}

TEST(Server, AnswerHeadKeepsServiceFieldsAndOwnsTheFraming) {
  Service s = testing::echo_service();
  s.handle = [](Request r) -> boost::asio::awaitable<Response> {
    Response answer = make_response(r.path == "/none" ? 204 : 200, "text/plain", "ok");
    answer.headers.add("X-Custom", "v");
    answer.headers.add("Content-Length", "999");
    answer.headers.add("Connection", "keep-alive");
    answer.headers.add("X-Bad", "a\r\nInjected: 1");
    co_return answer;
  };
  LoopbackServer server(std::move(s));
  EXPECT_EQ(server.exchange("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nX-Custom: v\r\nConnection: close\r\n"
            "Content-Length: 2\r\n\r\nok")
      << "framing fields of the service are replaced, unsafe ones dropped";
  EXPECT_EQ(server.exchange("GET /none HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 204 No Content\r\ncontent-type: text/plain\r\nX-Custom: v\r\nConnection: close\r\n\r\n")
      << "204 carries neither length nor body";
}

TEST(Server, AnswerLargerThanTheSocketBufferArrivesWhole) {
  Service s = testing::echo_service();
  s.handle = [](Request) -> boost::asio::awaitable<Response> {
    co_return make_response(200, "text/plain", std::string(8 << 20, 'z'));
  };
  for (std::size_t contexts : {0, 2}) {
    LoopbackServer server(s, {}, contexts);
    std::string answer = server.exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n"
                                         "Connection: close\r\n\r\n");
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 8388608\r\n\r\n";
    std::string last = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nConnection: close\r\n"
                       "Content-Length: 8388608\r\n\r\n";
    ASSERT_EQ(answer.size(), head.size() + last.size() + 2 * (8 << 20)) << "two whole answers, in order";
    EXPECT_EQ(answer.substr(0, head.size()), head);
    EXPECT_EQ(answer.substr(head.size() + (8 << 20), last.size()), last);
    EXPECT_EQ(answer.find_first_not_of('z', head.size()), head.size() + (8 << 20));
  }
}

// A streamed answer from a list of chunks, each there at once (ready()
// holds throughout), then the end, or an error when `error` is set.
class QueuedStream final : public ResponseStream {
 public:
  QueuedStream(std::vector<std::string> chunks, std::optional<std::string> error)
      : chunks_(std::move(chunks)), error_(std::move(error)) {}
  boost::asio::awaitable<std::optional<std::expected<SharedChunk, std::string>>> next() override {
    if (next_ < chunks_.size()) co_return std::make_shared<const std::string>(chunks_[next_++]);
    if (error_) co_return std::unexpected(*error_);
    co_return std::nullopt;
  }
  bool ready() const override { return true; }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::optional<std::string> error_;
};

// The body of an HTTP/1.1 answer: what follows its head.
std::string body_of(const std::string& answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string chunked(const std::vector<std::string>& chunks) {
  std::string out;
  char size[16];
  for (const auto& c : chunks) {
    if (c.empty()) continue;
    auto end = std::to_chars(size, size + sizeof size, c.size(), 16).ptr;
    out.append(size, end).append("\r\n").append(c).append("\r\n");
  }
  return out;
}

TEST(Server, ReadyChunksOfAStreamArriveInOrderWithExactFraming) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("chunk " + std::to_string(i));
  // Larger than the socket's buffers together: written partly at once,
  // the rest through the event loop.
  const std::vector<std::string> big{std::string(3 << 20, 'a'), "b", std::string(3 << 20, 'c')};
  struct Row {
    const char* path;
    std::vector<std::string> chunks;
    std::optional<std::string> error;
    const char* why;
  };
  const std::vector<Row> rows{
      {"/few", {"alpha", "", "beta"}, std::nullopt, "empty chunks are skipped"},
      {"/many", many, std::nullopt, "more chunks than one write carries"},
      {"/big", big, std::nullopt, "chunks past the socket buffer"},
      {"/cut", {"alpha", "beta"}, std::string("upstream cut"), "a failure keeps the chunks before it"},
      {"/none", {}, std::nullopt, "an empty stream"},
  };
  Service s = testing::echo_service();
  s.handle = [&rows](Request r) -> boost::asio::awaitable<Response> {
    Response answer = make_response(200, "text/event-stream", "");
    for (const auto& row : rows) {
      if (r.path == row.path) answer.stream = std::make_shared<QueuedStream>(row.chunks, row.error);
    }
    co_return answer;
  };
  LoopbackServer server(std::move(s));
  for (const auto& row : rows) {
    std::string request = std::string("GET ") + row.path + " HTTP/1.1\r\nHost: h\r\n\r\n";
    // A second request on the same connection: the first answer ended
    // where its framing says (a cut one ends the connection instead).
    std::string answer = server.exchange(request + "GET /few HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(answer.rfind(head, 0), 0U) << row.why << "\n" << answer.substr(0, 200);
    std::string expected = chunked(row.chunks);
    if (!row.error) {
      expected += "0\r\n\r\n";
      expected += "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nConnection: close\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n5\r\nalpha\r\n4\r\nbeta\r\n0\r\n\r\n";
    }
    EXPECT_TRUE(answer.substr(head.size()) == expected) << row.why << ": " << answer.size() << " bytes";
  }
}

// A stream that cannot tell whether a chunk is there: the head leaves at
// once, before the first chunk exists.
TEST(Server, HeadOfAStreamLeavesBeforeItsFirstChunk) {
  runtime::OneShotEvent go;
  class Gated final : public ResponseStream {
   public:
    explicit Gated(runtime::OneShotEvent& go) : go_(go) {}
    boost::asio::awaitable<std::optional<std::expected<SharedChunk, std::string>>> next() override {
      if (sent_) co_return std::nullopt;
      (void)co_await go_.wait();
      sent_ = true;
      co_return std::make_shared<const std::string>("alpha");
    }

   private:
    runtime::OneShotEvent& go_;
    bool sent_ = false;
  };
  Service s = testing::echo_service();
  s.handle = [&go](Request) -> boost::asio::awaitable<Response> {
    Response answer = make_response(200, "text/event-stream", "");
    answer.stream = std::make_shared<Gated>(go);
    co_return answer;
  };
  LoopbackServer server(std::move(s));
  // A listener that held the head back would never send it: the watchdog
  // then opens the gate so the test ends (and fails).
  std::atomic<bool> forced{false};
  std::promise<void> seen;
  std::thread watchdog([&, seen_head = seen.get_future()] {
    if (seen_head.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      forced = true;
      go.set();
    }
  });
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  boost::asio::write(socket, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  while (got.find("\r\n\r\n") == std::string::npos && !ec) got.append(buf, socket.read_some(boost::asio::buffer(buf), ec));
  seen.set_value();
  watchdog.join();
  EXPECT_FALSE(forced) << "the head came before the stream's first chunk";
  go.set();
  while (!ec) got.append(buf, socket.read_some(boost::asio::buffer(buf), ec));
  EXPECT_EQ(body_of(got), "5\r\nalpha\r\n0\r\n\r\n");
}

// A stream with nothing to send for a long time (an upstream that sends
// nothing the answer carries) must not outlive its client: the client's
// close ends it, not the chunk that may never come.
TEST(Server, AClientThatClosesEndsAStreamWaitingForItsNextChunk) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    auto destroyed = std::make_shared<std::promise<void>>();
    class Quiet final : public ResponseStream {
     public:
      explicit Quiet(std::shared_ptr<std::promise<void>> destroyed) : destroyed_(std::move(destroyed)) {}
      ~Quiet() override { destroyed_->set_value(); }
      boost::asio::awaitable<std::optional<std::expected<SharedChunk, std::string>>> next() override {
        if (!sent_) {
          sent_ = true;
          co_return std::make_shared<const std::string>("alpha");
        }
        boost::asio::steady_timer quiet(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        (void)co_await quiet.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return std::nullopt;
      }

     private:
      std::shared_ptr<std::promise<void>> destroyed_;
      bool sent_ = false;
    };
    Service s = testing::echo_service();
    s.handle = [destroyed](Request) -> boost::asio::awaitable<Response> {
      Response answer = make_response(200, "text/event-stream", "");
      answer.stream = std::make_shared<Quiet>(destroyed);
      co_return answer;
    };
    LoopbackServer server(std::move(s));
    {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
      boost::asio::write(socket, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
      std::string got;
      char buf[4096];
      boost::system::error_code ec;
      while (got.find("alpha") == std::string::npos && !ec) got.append(buf, socket.read_some(boost::asio::buffer(buf), ec));
      ASSERT_FALSE(ec) << ec.message();
      if (reset) socket.set_option(boost::asio::socket_base::linger(true, 0));
    }
    EXPECT_EQ(destroyed->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

// Past the cap, a connection waits in the backlog (it is neither answered
// nor refused) until an open one closes.
TEST(Server, ConnectionCapMakesFurtherConnectionsWait) {
  std::mutex mutex;
  std::vector<std::string> handled;
  Service s = testing::echo_service();
  auto inner = s.handle;
  s.handle = [&, inner](Request r) -> boost::asio::awaitable<Response> {
    {
      std::lock_guard lock(mutex);
      handled.push_back(r.path);
    }
    co_return co_await inner(std::move(r));
  };
  ServerOptions o;
  o.max_connections = 1;
  LoopbackServer server(std::move(s), o);
  boost::asio::io_context io;
  auto read_answer = [](boost::asio::ip::tcp::socket& c, std::string_view until) {
    std::string answer;
    char buf[512];
    while (answer.find(until) == std::string::npos) answer.append(buf, c.read_some(boost::asio::buffer(buf)));
    return answer;
  };
  auto first = open_client(io, server.port(), "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  read_answer(first, "echo GET /1 0\n");
  auto second = open_client(io, server.port(), "GET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The first connection still carries requests; the second waits.
  boost::asio::write(first, boost::asio::buffer(std::string_view("GET /3 HTTP/1.1\r\nHost: h\r\n\r\n")));
  read_answer(first, "echo GET /3 0\n");
  first.close();
  read_answer(second, "echo GET /2 0\n");
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, (std::vector<std::string>{"/1", "/3", "/2"}));
}


// A service whose requests to /slow wait until released (or cancelled);
// other paths are echoed.
struct HeldService {
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<bool> released{false};

  Service service() {
    Service s = testing::echo_service();
    auto echo = s.handle;
    s.handle = [this, echo](Request r) -> boost::asio::awaitable<Response> {
      if (r.path != "/slow") co_return co_await echo(std::move(r));
      ++started;
      // Cancellation may also come between two ticks: it is read from the
      // coroutine's state rather than thrown at the next wait.
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
      while (!released.load()) {
        tick.expires_after(std::chrono::milliseconds(1));
        auto [ec] = co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (ec == boost::asio::error::operation_aborted || state.cancelled() != boost::asio::cancellation_type::none) {
          ++cancelled;
          co_return make_response(500, "text/plain", "cancelled\n");
        }
      }
      co_return make_response(200, "text/plain", "late\n");
    };
    return s;
  }
};

int wait_for(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 20'000 && n.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return n.load();
}

// A client that closes or resets its connection while its request is
// served has the service's work cancelled, and its connection is freed:
// with a cap of one connection, each round can only start once the one
// before it has ended.
TEST(Server, AClientThatLeavesCancelsItsRequest) {
  HeldService held;
  ServerOptions o;
  o.max_connections = 1;
  o.departure_probe_delay = std::chrono::milliseconds(0);
  LoopbackServer server(held.service(), o, 1);
  boost::asio::io_context io;
  struct Round {
    const char* request;
    bool reset;
    const char* why;
  };
  const Round rounds[] = {
      {"POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi", false, "close"},
      {"POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi", true, "reset"},
      {"GET /slow HTTP/1.0\r\n\r\n", true, "reset, HTTP/1.0"},
      {"GET /slow HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n", false,
       "close with a pipelined request behind"},
      {"GET /slow HTTP/1.1\r\nHost: h\r\n\r\n", false, "close again"},
  };
  int round = 0;
  for (const Round& r : rounds) {
    ++round;
    auto c = open_client(io, server.port(), r.request);
    ASSERT_EQ(wait_for(held.started, round), round) << r.why;
    if (r.reset) c.set_option(boost::asio::socket_base::linger(true, 0));
    c.close();
    EXPECT_EQ(wait_for(held.cancelled, round), round) << r.why;
  }
}

// A client may shut its sending side after its last request and still
// read the answers: it gets every one, however late, and the interim
// "100 Continue" the listener sends to find out is all it sees besides.
TEST(Server, AClientThatShutsItsSendingSideGetsItsAnswers) {
  HeldService held;
  ServerOptions o;
  o.departure_probe_delay = std::chrono::milliseconds(0);
  LoopbackServer server(held.service(), o, 1);
  boost::asio::io_context io;
  auto c = open_client(io, server.port(),
                       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /slow HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  c.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  ASSERT_EQ(wait_for(held.started, 1), 1);
  // The interim answer comes while /slow waits; only then is it released.
  std::string seen;
  char buf[512];
  boost::system::error_code ec;
  static constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
  while (!ec) {
    std::size_t after_a = seen.find("echo GET /a 0\n");
    if (after_a != std::string::npos && seen.find(kInterim, after_a) != std::string::npos) break;
    seen.append(buf, c.read_some(boost::asio::buffer(buf), ec));
  }
  ASSERT_FALSE(ec) << seen;
  held.released = true;
  auto [rest, end] = read_to_end(c);
  seen += rest;
  EXPECT_EQ(end, boost::asio::error::eof);
  EXPECT_EQ(held.cancelled.load(), 0);
  EXPECT_NE(seen.find("late\n"), std::string::npos) << seen;
  // Besides the interim answers, exactly the two answers.
  std::string finals;
  for (std::size_t at = 0; (at = seen.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
    if (seen.compare(at, kInterim.size(), kInterim) != 0) finals += seen.substr(at + 9, 3) + " ";
  }
  EXPECT_EQ(finals, "200 200 ") << seen;
}

// HTTP/1.1 bodies count against the process's body budget while they are
// read and while the service holds them: a body with no room left waits
// (its socket unread) until another gives bytes back.
TEST(Server, Http11BodyWaitsForRoomInTheProcessBudget) {
  const std::string hold = "POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a');
  const struct {
    std::string request;
    std::string answer;
    const char* why;
  } cases[] = {
      {"POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 60\r\nConnection: close\r\n\r\n" + std::string(60, 'b'),
       "echo POST /b 60", "declared length"},
      {"POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3c\r\n" +
           std::string(60, 'b') + "\r\n0\r\n\r\n",
       "echo POST /b 60", "chunked"},
  };
  for (const auto& c : cases) {
    testing::RecordingService held;
    ServerOptions o;
    o.body_budget = std::make_shared<BodyBudget>(150);
    LoopbackServer server(held.service(100), o, 2);
    boost::asio::io_context io;
    auto first = open_client(io, server.port(), hold);
    while (held.seen().empty()) std::this_thread::yield();
    EXPECT_EQ(o.body_budget->used(), 100U) << c.why;
    auto second = open_client(io, server.port(), c.request);
    // The second body does not fit beside the held one: it is not served
    // while the first is held (a wrong build serves it at once).
    for (int i = 0; i < 200 && held.seen().size() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(held.seen().size(), 1U) << c.why << ": served beside the held body";
    held.open = true;
    auto [answer, ec] = read_to_end(second);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.why << "\n" << answer;
    EXPECT_EQ(held.seen(), (std::vector<std::string>{"/hold 100", "/b 60"})) << c.why;
    first.close();
    server.stop_and_wait(std::chrono::milliseconds(0));
    EXPECT_EQ(o.body_budget->used(), 0U) << c.why << ": every byte is given back";
  }
}

// A body that waits for room longer than the body timeout ends its
// connection unanswered, as a late body does, and holds no budget after.
TEST(Server, WaitForBodyBudgetEndsAtTheBodyDeadline) {
  testing::RecordingService held;
  ServerOptions o;
  o.body_budget = std::make_shared<BodyBudget>(150);
  o.body_timeout = std::chrono::milliseconds(100);
  LoopbackServer server(held.service(100), o, 2);
  boost::asio::io_context io;
  auto first = open_client(io, server.port(),
                           "POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'));
  while (held.seen().empty()) std::this_thread::yield();
  auto second = open_client(io, server.port(),
                            "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 60\r\nConnection: close\r\n\r\n" +
                                std::string(60, 'b'));
  auto [answer, ec] = read_to_end(second);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(o.body_budget->used(), 100U) << "only the held body counts";
  held.open = true;
  std::string first_answer;
  char buf[512];
  while (first_answer.find("echo POST /hold 100") == std::string::npos) {
    first_answer.append(buf, first.read_some(boost::asio::buffer(buf)));
  }
  first.close();
  server.stop_and_wait(std::chrono::milliseconds(0));
  EXPECT_EQ(held.seen(), (std::vector<std::string>{"/hold 100"}));
  EXPECT_EQ(o.body_budget->used(), 0U);
}

// A chunked body of `size` bytes in pieces of at most `piece`.
std::string chunked_body(std::size_t size, std::size_t piece) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < size; at += piece) pieces.emplace_back(std::min(piece, size - at), 'x');
  return chunked(pieces) + "0\r\n\r\n";
}

std::string post(std::string_view path, std::string_view fields, std::string_view body) {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" + std::string(fields) + "\r\n" +
         std::string(body);
}

// What the listener reads of a body past its limit, and what it tells the
// service: the body is kept up to the limit (100), counted past it up to
// the plan's count (1,000), and never read when its declared length is over
// the limit. A body that passes the count is answered at once, its count
// being what had arrived by then.
TEST(Server, BodiesPastTheLimitAreCountedUpToThePlansCount) {
  testing::PlanService plans;
  LoopbackServer server(plans.service());
  const std::string te = "Transfer-Encoding: chunked\r\n";
  struct Row {
    std::string request;
    std::string answer;  // the service's line; empty: see `past`
    const char* why;
  };
  const Row rows[] = {
      {post("/count", "Content-Length: 100\r\n", std::string(100, 'x')), "/count seen 100 large 0 kept 100",
       "at the limit: kept"},
      {post("/count", te, chunked_body(150, 50)), "/count seen 150 large 1 kept 0", "past the limit: counted"},
      {post("/count", te, chunked_body(1000, 64)), "/count seen 1000 large 1 kept 0", "exactly the count"},
      {post("/count", "Content-Length: 5000\r\n", ""), "/count seen 5000 large 1 kept 0",
       "a declared length over the limit is taken as said, unread"},
      {post("/other", te, chunked_body(50, 50)), "/other seen 50 large 0 kept 50", "no count: kept"},
  };
  for (const auto& row : rows) {
    std::string answer = server.exchange(row.request);
    EXPECT_EQ(body_of(answer), row.answer + "\n") << row.why;
    // A body over the limit ends its connection after the answer.
    EXPECT_EQ(answer.find("Connection: close") != std::string::npos, row.answer.find("large 1") != std::string::npos)
        << row.why;
  }
  // Past the count (or, without one, past the limit): reading stops there.
  struct Past {
    std::string request;
    std::string path;
    std::uint64_t above;
    std::uint64_t at_most;
  };
  const Past past[] = {
      {post("/count", te, chunked_body(5000, 100)), "/count", 1000, 5000},
      {post("/other", te, chunked_body(5000, 100)), "/other", 100, 5000},
  };
  for (const auto& p : past) {
    std::string body = body_of(server.exchange(p.request));
    std::string prefix = p.path + " seen ";
    ASSERT_EQ(body.rfind(prefix, 0), 0U) << body;
    std::uint64_t seen = std::stoull(body.substr(prefix.size()));
    EXPECT_GT(seen, p.above) << body;
    EXPECT_LE(seen, p.at_most) << body;
    EXPECT_NE(body.find(" large 1 kept 0"), std::string::npos) << body;
  }
}

// Counting costs no more than a read piece: a process budget far below
// the body does not hold it up.
TEST(Server, CountingPastTheLimitHoldsNoBodyInTheBudget) {
  testing::PlanService plans;
  ServerOptions o;
  o.body_budget = std::make_shared<BodyBudget>(256 * 1024);
  Service s = plans.service();
  s.body_plan = [](const Request&) { return BodyPlan{.limit = 100, .count_to = 64 << 20}; };
  LoopbackServer server(std::move(s), o);
  std::string answer = server.exchange(post("/count", "Transfer-Encoding: chunked\r\n", chunked_body(8 << 20, 60000)));
  EXPECT_EQ(body_of(answer), "/count seen 8388608 large 1 kept 0\n");
}

// An admission check answers from the head: the body is never read (no
// 100 Continue goes out first) and the service is not called; one that
// lets the request through leaves the body to be read as planned.
TEST(Server, AdmissionCheckRunsBeforeTheBody) {
  testing::PlanService plans;
  LoopbackServer server(plans.service());
  std::string refused = server.exchange(post("/admit", "x-refuse: 1\r\nExpect: 100-continue\r\nContent-Length: 50\r\n", ""));
  EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0U) << refused.substr(0, 100);
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
  EXPECT_EQ(body_of(refused), "refused\n");
  std::string sent = server.exchange(post("/admit", "x-refuse: 1\r\nContent-Length: 50\r\n", std::string(50, 'x')));
  EXPECT_EQ(body_of(sent), "refused\n");
  std::string passed = server.exchange(post("/admit", "Expect: 100-continue\r\nContent-Length: 50\r\n", std::string(50, 'x')));
  EXPECT_EQ(passed.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", 0), 0U) << passed.substr(0, 100);
  EXPECT_EQ(body_of(passed.substr(passed.find("HTTP/1.1 200"))), "/admit seen 50 large 0 kept 50\n");
  std::string counted = server.exchange(post("/admit", "Transfer-Encoding: chunked\r\n", chunked_body(300, 100)));
  EXPECT_EQ(body_of(counted), "/admit seen 300 large 1 kept 0\n");
  // A declared length over the limit is the service's to refuse: no check.
  std::string declared = server.exchange(post("/admit", "x-refuse: 1\r\nContent-Length: 500\r\n", ""));
  EXPECT_EQ(body_of(declared), "/admit seen 500 large 1 kept 0\n");
  EXPECT_EQ(plans.checks.load(), 4);
  EXPECT_EQ(plans.seen(), (std::vector<std::string>{"/admit seen 50 large 0 kept 50", "/admit seen 300 large 1 kept 0",
                                                    "/admit seen 500 large 1 kept 0"}));
}

// A stream of a declared length goes out with Content-Length; one that
// yields another number of bytes is cut off before its length is reached
// (the connection ends), so the client sees a short answer.
TEST(Server, StreamOfAKnownLengthCarriesContentLength) {
  testing::PlanService plans;
  LoopbackServer server(plans.service());
  const std::string next = "GET /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  struct Row {
    const char* path;
    std::string answer;
    bool next_served;
    const char* why;
  };
  const Row rows[] = {
      {"/sized/9", "Content-Length: 9\r\n\r\nalphabeta", true, "the declared length"},
      {"/sized/12", "Content-Length: 12\r\n\r\nalphabeta", false, "a stream shorter than declared"},
      {"/sized/7", "Content-Length: 7\r\n\r\nalpha", false, "a stream longer than declared"},
  };
  for (const auto& row : rows) {
    std::string answer = server.exchange(std::string("GET ") + row.path + " HTTP/1.1\r\nHost: h\r\n\r\n" + next);
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n";
    ASSERT_EQ(answer.rfind(head, 0), 0U) << row.why << "\n" << answer;
    std::string rest = answer.substr(head.size());
    std::string first = row.next_served ? rest.substr(0, rest.find("HTTP/1.1")) : rest;
    EXPECT_EQ(first, row.answer) << row.why;
    EXPECT_EQ(answer.find("/other seen 0") != std::string::npos, row.next_served) << row.why;
  }
  std::string head = server.exchange("HEAD /sized/9 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nConnection: close\r\nContent-Length: 9\r\n\r\n");
}

TEST(Server, BindOnAnAddressInUseFails) {
  LoopbackServer first(testing::echo_service());
  boost::asio::io_context io;
  auto second = Server::bind(io.get_executor(),
                             boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), first.port()),
                             testing::echo_service(), {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("in use"), std::string::npos) << second.error().message();
}

}  // namespace
}  // namespace zelm::net
