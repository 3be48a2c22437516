#include "net/server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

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

TEST(Server, DrainReachesIdleConnectionsOnOtherContexts) {
  LoopbackServer server(testing::echo_service(), {}, 3);
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    // A full keep-alive exchange: afterwards each connection waits idle.
    auto& c = clients.emplace_back(io);
    c.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    boost::asio::write(c, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
    std::string answer;
    char buf[512];
    while (answer.find("echo GET / 0\n") == std::string::npos) answer.append(buf, c.read_some(boost::asio::buffer(buf)));
  }
  // No grace: the drain ends only once every connection has closed.
  server.stop_and_wait(std::nullopt);
  for (auto& c : clients) {
    char byte;
    boost::system::error_code ec;
    (void)c.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
  }
}

TEST(Server, GraceEndsConnectionsMidHeadOnOtherContexts) {
  LoopbackServer server(testing::echo_service(), {}, 2);
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> clients;
  for (int i = 0; i < 2; ++i) {
    auto& c = clients.emplace_back(io);
    c.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    boost::asio::write(c, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHo")));
  }
  // The partial heads are read (and the connections entered) before the
  // next connection is accepted; a third exchange proves the first two are in.
  EXPECT_NE(server.exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\n").find("echo GET /x 0"), std::string::npos);
  server.stop_and_wait(std::chrono::milliseconds(0));
  for (auto& c : clients) {
    char byte;
    boost::system::error_code ec;
    (void)c.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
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
    for (const auto& c : cases) {
      std::string answer = server.exchange_open(c.request);
      EXPECT_EQ(answer.rfind(c.expect_start, 0), 0U) << c.why << "\n" << answer.substr(0, 200);
      EXPECT_NE(answer.find(c.expect_contains), std::string::npos) << c.why << "\n" << answer.substr(0, 300);
      if (c.expect_start.empty()) {
        EXPECT_EQ(answer, "") << c.why;
      }
    }
  }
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
