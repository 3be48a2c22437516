#include "net/wsclient/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "net/server/body_budget.h"
#include "net/server/test_support.h"

namespace zelm::net {
namespace {

namespace asio = boost::asio;

// Runs `body` to its end on a fresh io_context of this thread.
template <class F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, asio::detached);
  io.run();
  ASSERT_TRUE(done);
}

// A listener whose every request is upgraded to `task`.
Service upgrading(WebSocketTask task, WsLimits limits = {}) {
  Service service;
  service.body_plan = [](const Request&) { return BodyPlan{.limit = 0}; };
  service.handle = [task, limits](Request r) -> asio::awaitable<Response> {
    if (r.path == "/missing") co_return make_response(404, "text/plain", "no\n");
    if (auto refusal = websocket_upgrade_refusal(r)) co_return std::move(*refusal);
    co_return accept_websocket(task, limits);
  };
  return service;
}

// Echoes each message with its kind, then closes after "bye".
asio::awaitable<void> echo(WebSocket& ws) {
  for (;;) {
    auto m = co_await ws.read();
    if (!m) co_return;
    if (m->payload == "bye") {
      co_await ws.close();
      co_return;
    }
    if (!co_await ws.write(m->kind, m->payload)) co_return;
  }
}

WsTarget loopback(std::uint16_t port, std::string path = "/ws") {
  return WsTarget{.tls = false, .host = "127.0.0.1", .port = port,
                  .host_header = "127.0.0.1:" + std::to_string(port), .path = std::move(path)};
}

TEST(WsClient, ExchangesMessagesOfBothKinds) {
  testing::LoopbackServer server(upgrading(echo), {}, 1);
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(loopback(server.port()));
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error());
    if (!ws) co_return;
    EXPECT_TRUE(co_await (*ws)->write(WsKind::Text, "hello"));
    std::string binary("\x00\xff\x80", 3);
    EXPECT_TRUE(co_await (*ws)->write(WsKind::Binary, binary));
    EXPECT_TRUE(co_await (*ws)->write(WsKind::Text, ""));
    auto a = co_await (*ws)->read();
    auto b = co_await (*ws)->read();
    auto c = co_await (*ws)->read();
    EXPECT_TRUE(a && a->kind == WsKind::Text && a->payload == "hello");
    EXPECT_TRUE(b && b->kind == WsKind::Binary && b->payload == binary);
    EXPECT_TRUE(c && c->kind == WsKind::Text && c->payload.empty());
    EXPECT_TRUE(co_await (*ws)->write(WsKind::Text, "bye"));
    auto end = co_await (*ws)->read();
    EXPECT_TRUE(!end && end.error().end == WsEnd::Closed);
    auto again = co_await (*ws)->read();
    EXPECT_TRUE(!again && again.error().end == WsEnd::Closed);
  });
}

// A message over the limit is a read error on the receiving side.
TEST(WsClient, MessageOverTheLimitEndsTheConnection) {
  WsLimits small;
  small.max_message_bytes = 1000;
  testing::LoopbackServer server(upgrading(echo, small), {}, 1);
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(loopback(server.port()));
    EXPECT_TRUE(ws.has_value());
    if (!ws) co_return;
    EXPECT_TRUE(co_await (*ws)->write(WsKind::Text, std::string(1000, 'a')));
    auto fits = co_await (*ws)->read();
    EXPECT_TRUE(fits && fits->payload.size() == 1000);
    (void)co_await (*ws)->write(WsKind::Text, std::string(1001, 'a'));
    auto end = co_await (*ws)->read();
    EXPECT_FALSE(end.has_value());
  });
}

// The listener counts each incoming message against the upgrade's message
// budget while it reads it: with no room, the message waits unread until
// another reader gives bytes back. The request-body budget is not touched.
TEST(WsClient, ListenerReadsAMessageOnlyWithRoomInTheMessageBudget) {
  ServerOptions o;
  o.body_budget = std::make_shared<BodyBudget>(1024);
  WsLimits limits;
  limits.message_budget = std::make_shared<BodyBudget>(256 * 1024);
  ASSERT_TRUE(limits.message_budget->try_reserve(250 * 1024));  // held by "another reader"
  testing::LoopbackServer server(upgrading(echo, limits), o, 1);
  std::atomic<bool> released{false};
  std::thread releaser;
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(loopback(server.port()));
    EXPECT_TRUE(ws.has_value());
    if (!ws) co_return;
    EXPECT_TRUE(co_await (*ws)->write(WsKind::Binary, std::string(100 * 1024, 'm')));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      released = true;
      limits.message_budget->release(250 * 1024);
    });
    auto echoed = co_await (*ws)->read();
    EXPECT_TRUE(released) << "the message was read before the budget had room";
    EXPECT_TRUE(echoed && echoed->payload.size() == 100 * 1024);
    EXPECT_EQ(o.body_budget->used(), 0U);
    EXPECT_TRUE(co_await (*ws)->write(WsKind::Text, "bye"));
    (void)co_await (*ws)->read();
  });
  releaser.join();
  server.stop_and_wait(std::chrono::milliseconds(0));
  EXPECT_EQ(limits.message_budget->used(), 0U) << "every message's bytes were given back";
}

// A message that finds no room within the budget wait ends the connection
// with 1013.
TEST(WsClient, ListenerGivesUpOnAMessageWithNoRoomAtTheBudgetWait) {
  WsLimits quick;
  quick.message_budget = std::make_shared<BodyBudget>(1024);
  ASSERT_TRUE(quick.message_budget->try_reserve(1024));
  quick.budget_wait = std::chrono::milliseconds(100);
  testing::LoopbackServer server(upgrading(echo, quick), {}, 1);
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(loopback(server.port()));
    EXPECT_TRUE(ws.has_value());
    if (!ws) co_return;
    EXPECT_TRUE(co_await (*ws)->write(WsKind::Text, "hello"));
    auto end = co_await (*ws)->read();
    EXPECT_FALSE(end.has_value());
    if (!end) {
      EXPECT_EQ(end.error().end, WsEnd::Closed);
      EXPECT_EQ(end.error().peer_code, kWsCloseTryAgain);
      EXPECT_EQ(end.error().peer_reason, kWsNoBudgetRoom);
    }
  });
  EXPECT_EQ(quick.message_budget->used(), 1024U) << "the reader held nothing after giving up";
  quick.message_budget->release(1024);
}

using CloseSeen = std::pair<std::uint16_t, std::string>;

// A raw client on the listener, for frames the hub's own client never
// sends: fragments left unfinished, pings by the dozen.
struct RawClient {
  explicit RawClient(std::uint16_t port) : socket(io), ws(socket) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/ws");
  }
  // Reads until the connection ends; the peer's Close status and reason.
  CloseSeen close_seen() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) {
      ws.read(buffer, ec);
      buffer.clear();
    }
    return {ws.reason().code, std::string(ws.reason().reason.c_str())};
  }
  asio::io_context io;
  asio::ip::tcp::socket socket;
  boost::beast::websocket::stream<asio::ip::tcp::socket&> ws;
};

TEST(WsClient, ListenerBoundsWhatAClientSends) {
  WsLimits limits;
  limits.max_message_bytes = 64 * 1024;
  limits.idle_timeout = std::chrono::milliseconds(300);
  limits.max_pings_per_second = 10;
  limits.message_budget = std::make_shared<BodyBudget>(1 << 20);
  testing::LoopbackServer server(upgrading(echo, limits), {}, 1);
  {
    RawClient c(server.port());
    c.ws.binary(true);
    c.ws.write(asio::buffer(std::string(64 * 1024 + 1, 'x')));
    EXPECT_EQ(c.close_seen().first, kWsCloseTooBig) << "a message over the largest";
  }
  {
    RawClient c(server.port());
    c.ws.binary(true);
    c.ws.write_some(false, asio::buffer(std::string(10 * 1024, 'x')));  // and nothing more
    EXPECT_EQ(c.close_seen(), CloseSeen(kWsClosePolicy, std::string(kWsMessageStalled)));
  }
  {
    RawClient c(server.port());
    for (int i = 0; i < 50; ++i) c.ws.ping({});
    EXPECT_EQ(c.close_seen(), CloseSeen(kWsClosePolicy, std::string(kWsPingFlood)));
  }
  {
    RawClient c(server.port());
    std::string big(40 * 1024, 'f');
    c.ws.binary(true);
    // Fragments of a message reassembled whole; a few pings are fine.
    c.ws.write_some(false, asio::buffer(big.data(), 10 * 1024));
    c.ws.ping({});
    c.ws.write_some(true, asio::buffer(big.data() + 10 * 1024, 30 * 1024));
    boost::beast::flat_buffer buffer;
    c.ws.read(buffer);
    EXPECT_EQ(buffer.size(), big.size());
    c.ws.close({});
  }
  server.stop_and_wait(std::chrono::milliseconds(0));
  // The listener's drain does not wait for the sessions on the connection
  // context: the last one may still be giving its room back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (limits.message_budget->used() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(limits.message_budget->used(), 0U);
}

TEST(WsClient, RefusedHandshakeNamesTheStatus) {
  testing::LoopbackServer server(upgrading(echo), {}, 1);
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(loopback(server.port(), "/missing"));
    EXPECT_FALSE(ws.has_value());
    if (!ws) {
      EXPECT_EQ(ws.error(), "handshake refused: HTTP status 404");
    }
  });
}

TEST(WsClient, ClosedPortIsAConnectionFailure) {
  std::uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(loopback(port));
    EXPECT_FALSE(ws.has_value());
    if (!ws) {
      EXPECT_TRUE(ws.error().starts_with("connection failed: ")) << ws.error();
    }
  });
}

TEST(WsClient, UnknownNameIsAResolutionFailure) {
  run([&]() -> asio::awaitable<void> {
    WsTarget target{.tls = false, .host = "no-such-host.invalid", .port = 80, .host_header = "no-such-host.invalid",
                    .path = "/"};
    auto ws = co_await connect_websocket(target);
    EXPECT_FALSE(ws.has_value());
    if (!ws) {
      EXPECT_TRUE(ws.error().starts_with("address resolution failed: ")) << ws.error();
    }
  });
}

// An upstream that takes the connection and never answers is bounded by
// the connect time limit.
TEST(WsClient, SilentUpstreamTimesOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io);
  acceptor.async_accept(held, [](const boost::system::error_code&) {});
  std::uint16_t port = acceptor.local_endpoint().port();
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    WsClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(200);
    auto ws = co_await connect_websocket(loopback(port), options);
    EXPECT_FALSE(ws.has_value());
    if (!ws) {
      EXPECT_EQ(ws.error(), "timed out after 200 ms (WebSocket handshake)");
    }
    done = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

// An answer that selects a subprotocol the client did not ask for fails.
TEST(WsClient, UnrequestedSubprotocolFails) {
  Service service;
  service.body_plan = [](const Request&) { return BodyPlan{.limit = 0}; };
  service.handle = [](Request r) -> asio::awaitable<Response> {
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, std::string(*r.headers.get("sec-websocket-key")));
    Response answer;
    answer.status = 101;
    answer.headers.add("Upgrade", "websocket");
    answer.headers.add("Connection", "upgrade");
    answer.headers.add("Sec-WebSocket-Accept", std::string(accept.data(), accept.size()));
    answer.headers.add("Sec-WebSocket-Protocol", "chat");
    co_return answer;
  };
  testing::LoopbackServer server(std::move(service), {}, 1);
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(loopback(server.port()));
    EXPECT_FALSE(ws.has_value());
    if (!ws) {
      EXPECT_TRUE(ws.error().starts_with("handshake failed: ")) << ws.error();
    }
  });
}

// What a peer reads of one frame, as it is on the wire.
struct WireFrame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::string payload;  // unmasked
  bool operator==(const WireFrame&) const = default;
};

WireFrame read_wire_frame(asio::ip::tcp::socket& socket) {
  unsigned char head[2];
  asio::read(socket, asio::buffer(head));
  WireFrame f;
  f.fin = (head[0] & 0x80) != 0;
  f.opcode = head[0] & 0x0f;
  f.masked = (head[1] & 0x80) != 0;
  f.length = head[1] & 0x7f;
  if (f.length >= 126) {
    unsigned char ext[8];
    std::size_t n = f.length == 126 ? 2 : 8;
    asio::read(socket, asio::buffer(ext, n));
    f.length = 0;
    for (std::size_t i = 0; i < n; ++i) f.length = (f.length << 8) | ext[i];
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (f.masked) asio::read(socket, asio::buffer(key));
  f.payload.resize(f.length);
  asio::read(socket, asio::buffer(f.payload));
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  return f;
}

// Reads the frames of one data message.
std::vector<WireFrame> read_wire_message(asio::ip::tcp::socket& socket) {
  std::vector<WireFrame> frames;
  do frames.push_back(read_wire_frame(socket));
  while (!frames.back().fin);
  return frames;
}

// A message of `size` bytes whose every byte tells its place.
std::string numbered(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

struct FramingCase {
  std::size_t size;
  std::vector<std::uint64_t> frames;  // the payload length of each frame
};

// Messages up to the frame size leave as one frame, larger ones in frames
// of that size; the first frame carries the kind, the rest continue it.
const std::vector<FramingCase> kFraming = {
    {0, {0}},
    {200 * 1024, {200 * 1024}},
    {kWsFrameBytes, {kWsFrameBytes}},
    {kWsFrameBytes + 1, {kWsFrameBytes, 1}},
};

void expect_framing(const std::vector<WireFrame>& got, const FramingCase& c, bool masked) {
  ASSERT_EQ(got.size(), c.frames.size()) << c.size;
  std::string whole;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].length, c.frames[i]) << c.size << " frame " << i;
    EXPECT_EQ(got[i].opcode, i == 0 ? 2 : 0) << c.size << " frame " << i;
    EXPECT_EQ(got[i].fin, i + 1 == got.size()) << c.size << " frame " << i;
    EXPECT_EQ(got[i].masked, masked) << c.size << " frame " << i;
    whole += got[i].payload;
  }
  EXPECT_TRUE(whole == numbered(c.size)) << c.size;
}

// Server role: the listener's writes, read off the wire by a raw client.
TEST(WsFraming, ListenerSendsAMessageInFramesOfTheFrameSize) {
  testing::LoopbackServer server(upgrading([](WebSocket& ws) -> asio::awaitable<void> {
    // Each Text message asks for a Binary one of the size it names.
    for (;;) {
      auto m = co_await ws.read();
      if (!m) co_return;
      if (!co_await ws.write(WsKind::Binary, numbered(std::stoull(m->payload)))) co_return;
    }
  }), {}, 1);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(socket, asio::buffer(std::string_view(
                          "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  std::string answer;
  std::size_t head = asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
  ASSERT_EQ(answer.size(), head) << "nothing follows the 101 until asked";
  for (const auto& c : kFraming) {
    // A masked Text frame under 126 bytes; the zero key leaves it as it is.
    std::string ask = std::to_string(c.size);
    std::string frame = {'\x81', static_cast<char>(0x80 | ask.size()), 0, 0, 0, 0};
    asio::write(socket, asio::buffer(frame + ask));
    expect_framing(read_wire_message(socket), c, false);
  }
}

// Client role: what the hub's client sends, read off the wire by a raw
// upstream.
TEST(WsFraming, ClientSendsAMessageInFramesOfTheFrameSize) {
  asio::io_context raw_io;
  asio::ip::tcp::acceptor acceptor(raw_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::vector<std::vector<WireFrame>> seen;
  std::thread upstream([&] {
    asio::ip::tcp::socket socket(raw_io);
    acceptor.accept(socket);
    std::string text;
    asio::read_until(socket, asio::dynamic_buffer(text), "\r\n\r\n");
    const std::string_view name = "Sec-WebSocket-Key: ";
    std::size_t at = text.find(name) + name.size();
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, text.substr(at, text.find("\r\n", at) - at));
    asio::write(socket, asio::buffer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                     std::string(accept.data(), accept.size()) + "\r\n\r\n"));
    for (std::size_t i = 0; i < kFraming.size(); ++i) seen.push_back(read_wire_message(socket));
    // Closing the socket ends the client's pending read.
  });
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await connect_websocket(loopback(port));
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error());
    if (!ws) co_return;
    for (const auto& c : kFraming) EXPECT_TRUE(co_await (*ws)->write(WsKind::Binary, numbered(c.size)));
    auto end = co_await (*ws)->read();
    EXPECT_FALSE(end.has_value());
  });
  upstream.join();
  ASSERT_EQ(seen.size(), kFraming.size());
  for (std::size_t i = 0; i < kFraming.size(); ++i) expect_framing(seen[i], kFraming[i], true);
}

}  // namespace
}  // namespace zelm::net
