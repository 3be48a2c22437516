/*
 * Tests the upgrade check on its own and then through a real listener. The unit tests start from
 * one valid request and spoil it case by case, comparing status, text and content type. The
 * listener tests send raw HTTP bytes to a loopback server whose handler follows the usual pattern
 * of refusing first and accepting otherwise, and they inspect the raw answer.
 */
#include "net/server/websocket.h"

#include <gtest/gtest.h>

#include "net/server/test_support.h"

namespace zelm::net {
namespace {

// A request that passes every check. Its Connection value is a list and its Upgrade value has
// mixed case, so the accepting test also covers list splitting and case-insensitive comparison.
Request upgrade_request() {
  Request r;
  r.method = "GET";
  r.target = r.path = "/ws";
  r.headers.add("Host", "h");
  r.headers.add("Connection", "keep-alive, Upgrade");
  r.headers.add("Upgrade", "WebSocket");
  r.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  r.headers.add("Sec-WebSocket-Version", "13");
  r.upgradable = true;
  return r;
}

TEST(WebSocketUpgradeRefusal, AcceptsAValidRequest) {
  EXPECT_FALSE(websocket_upgrade_refusal(upgrade_request()).has_value());
}

// Several cases break two rules at once, and the expected text then shows which check runs first.
TEST(WebSocketUpgradeRefusal, RefusesInOrderWithExactTexts) {
  struct Case {
    const char* name;
    std::function<void(Request&)> spoil;
    unsigned status;
    std::string_view body;
  };
  // "post" also drops Connection, yet the method is reported; "no version" also clears
  // `upgradable`, yet 400 wins over 426. "upgraded" shows that a token must match whole, not by
  // prefix. "h2 connect" keeps `upgradable` set and is still refused.
  std::vector<Case> cases = {
      {"head", [](Request& r) { r.method = "HEAD"; }, 405, kWsMethodNotGet},
      {"post", [](Request& r) { r.method = "POST"; r.headers.erase("connection"); }, 405, kWsMethodNotGet},
      {"h2 get", [](Request& r) { r.version = HttpVersion::Http2; }, 405, kWsMethodNotConnect},
      {"h2 connect", [](Request& r) { r.version = HttpVersion::Http2; r.method = "CONNECT"; }, 426, kWsNotUpgradable},
      {"no connection", [](Request& r) { r.headers.erase("connection"); r.headers.erase("upgrade"); }, 400,
       kWsNoConnectionUpgrade},
      {"connection without upgrade", [](Request& r) { r.headers.set("Connection", "keep-alive, upgraded"); }, 400,
       kWsNoConnectionUpgrade},
      {"no upgrade", [](Request& r) { r.headers.erase("upgrade"); r.headers.erase("sec-websocket-key"); }, 400,
       kWsNoUpgradeWebsocket},
      {"upgrade h2c", [](Request& r) { r.headers.set("Upgrade", "h2c"); }, 400, kWsNoUpgradeWebsocket},
      {"no key", [](Request& r) { r.headers.erase("sec-websocket-key"); r.headers.erase("sec-websocket-version"); },
       400, kWsNoKey},
      {"version 8", [](Request& r) { r.headers.set("Sec-WebSocket-Version", "8"); }, 400, kWsBadVersion},
      {"no version", [](Request& r) { r.headers.erase("sec-websocket-version"); r.upgradable = false; }, 400,
       kWsBadVersion},
      {"not upgradable", [](Request& r) { r.upgradable = false; }, 426, kWsNotUpgradable},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh request, so one spoiling cannot leak into the next.
    Request r = upgrade_request();
    c.spoil(r);
    auto refusal = websocket_upgrade_refusal(r);
    // An assertion rather than an expectation, because the lines below dereference the optional.
    ASSERT_TRUE(refusal.has_value()) << c.name;
    EXPECT_EQ(refusal->status, c.status) << c.name;
    EXPECT_EQ(refusal->body, c.body) << c.name;
    EXPECT_EQ(refusal->headers.get("content-type"), "text/plain; charset=utf-8") << c.name;
  }
}

// The listener completes the handshake itself: 101 with the accept value of
// RFC 6455's example key, no library name, no subprotocol.
TEST(WebSocketUpgrade, ListenerAnswersTheHandshake) {
  Service service;
  // The requests in these tests carry no body, so a limit of zero is enough.
  service.body_plan = [](const Request&) { return BodyPlan{.limit = 0}; };
  service.handle = [](Request r) -> boost::asio::awaitable<Response> {
    if (auto refusal = websocket_upgrade_refusal(r)) co_return std::move(*refusal);
    // The task returns at once: the test is about the handshake, not about messages.
    co_return accept_websocket([](WebSocket&) -> boost::asio::awaitable<void> { co_return; });
  };
  testing::LoopbackServer server(std::move(service));
  // The request offers a subprotocol on purpose, so that its absence from the answer below means
  // something.
  std::string answer = server.exchange_open(
      "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: chat\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
  // The accept value is derived from the key sent above, so this fails if the listener computes it
  // wrongly or sends a fixed one.
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Upgrade: websocket\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Server: zelm-hub\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Sec-WebSocket-Protocol"), std::string::npos) << answer;
}

// A refusal is an ordinary answer; the connection is not upgraded.
TEST(WebSocketUpgrade, RefusalIsAPlainAnswer) {
  Service service;
  service.body_plan = [](const Request&) { return BodyPlan{.limit = 0}; };
  service.handle = [](Request r) -> boost::asio::awaitable<Response> {
    if (auto refusal = websocket_upgrade_refusal(r)) co_return std::move(*refusal);
    co_return accept_websocket([](WebSocket&) -> boost::asio::awaitable<void> { co_return; });
  };
  testing::LoopbackServer server(std::move(service));
  // Valid HTTP without any upgrade header. Connection is the first header the check looks at, so
  // its text is the one expected.
  std::string answer = server.exchange("GET /ws HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  // Matching from the blank line to the end shows that the body is exactly the refusal text, with
  // no framing around it.
  EXPECT_TRUE(answer.ends_with("\r\n\r\nConnection header did not include 'upgrade'")) << answer;
}

}  // namespace
}  // namespace zelm::net
