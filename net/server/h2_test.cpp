// HTTP/2 under clients that try to make one connection cost more than its
// share: raw frames on loopback against a Server with small limits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "net/server/h2.h"
#include "net/runtime/event.h"
#include "net/server/test_support.h"

namespace zelm::net {
namespace {

using testing::LoopbackServer;
using tcp = boost::asio::ip::tcp;

constexpr std::uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

// A literal header field without indexing; both lengths below 127.
std::string literal(std::string_view name, std::string_view value) {
  std::string b(1, '\0');
  b.push_back(static_cast<char>(name.size()));
  b.append(name);
  b.push_back(static_cast<char>(value.size()));
  b.append(value);
  return b;
}

std::string request_block(std::string_view method, std::string_view path,
                          std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::string b = literal(":method", method) + literal(":scheme", "http") + literal(":path", path) +
                  literal(":authority", "h");
  for (auto& [n, v] : extra) b += literal(n, v);
  return b;
}

std::string hello() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, ""); }
std::string ping(char tag = 'p') { return frame(kPing, 0, 0, std::string(8, tag)); }

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  // GOAWAY and RST_STREAM: the error code.
  [[nodiscard]] std::uint32_t code() const {
    std::size_t at = type == kGoaway ? 4 : 0;
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < 4; ++i) c = (c << 8) | static_cast<std::uint8_t>(payload[at + i]);
    return c;
  }
};

// A client connection reading the server's frames one by one.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~Client() { nghttp2_hd_inflate_del(inflater_); }

  // The server may have closed already; answers how the write ended.
  boost::system::error_code send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return ec;
  }
  // The next frame, or nullopt once the server has closed.
  std::optional<Frame> next() {
    char head[9];
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::buffer(head), ec);
    if (ec) {
      end_ = ec;
      return std::nullopt;
    }
    Frame f;
    std::size_t length = (static_cast<std::size_t>(static_cast<std::uint8_t>(head[0])) << 16) |
                         (static_cast<std::size_t>(static_cast<std::uint8_t>(head[1])) << 8) |
                         static_cast<std::uint8_t>(head[2]);
    f.type = static_cast<std::uint8_t>(head[3]);
    f.flags = static_cast<std::uint8_t>(head[4]);
    for (int i = 5; i < 9; ++i) f.stream = (f.stream << 8) | static_cast<std::uint8_t>(head[i]);
    f.stream &= 0x7fffffff;
    f.payload.resize(length);
    boost::asio::read(socket_, boost::asio::buffer(f.payload), ec);
    if (ec) {
      end_ = ec;
      return std::nullopt;
    }
    if (f.type == kHeaders) status_[f.stream] = decode_status(f.stream, f.payload);
    return f;
  }
  // Frames until one of `type` (on `stream`, when given) arrives; nullopt
  // when the server closes first.
  std::optional<Frame> until(std::uint8_t type, std::optional<std::uint32_t> stream = std::nullopt) {
    while (auto f = next()) {
      if (f->type == type && (!stream || f->stream == *stream)) return f;
    }
    return std::nullopt;
  }
  // Frames until the server closes; answers the last GOAWAY, if any.
  std::optional<Frame> until_closed() {
    std::optional<Frame> goaway;
    while (auto f = next()) {
      if (f->type == kGoaway) goaway = f;
    }
    return goaway;
  }
  // How the connection ended once next() answered nullopt: eof for a clean
  // close, connection_reset for a reset.
  [[nodiscard]] boost::system::error_code end() const { return end_; }
  // Whether the answer head on `stream` carried a field `name`.
  [[nodiscard]] bool has_header(std::uint32_t stream, const std::string& name) const {
    auto it = names_.find(stream);
    return it != names_.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
  }
  // The :status of the answer on `stream` (0 when none came).
  [[nodiscard]] int status(std::uint32_t stream) const {
    auto it = status_.find(stream);
    return it == status_.end() ? 0 : it->second;
  }

 private:
  int decode_status(std::uint32_t stream, const std::string& block) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    int status = 0;
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return -1;
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        if (name == ":status") status = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
        names_[stream].push_back(std::move(name));
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
      if (used == 0 && left == 0) break;
    }
    nghttp2_hd_inflate_end_headers(inflater_);
    return status;
  }

  boost::asio::io_context io_;
  tcp::socket socket_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::map<std::uint32_t, int> status_;
  std::map<std::uint32_t, std::vector<std::string>> names_;
  boost::system::error_code end_;
};

using testing::RecordingService;

TEST(Http2, HeaderBlockPastTheLimitEndsTheConnectionWithEnhanceYourCalm) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  LoopbackServer server(testing::echo_service(), o);
  Client c(server.port());
  // One 100-byte entry put in the dynamic table, then referred to 60 times:
  // a small block that decodes far past the limit.
  std::string block = request_block("GET", "/");
  block.push_back(0x40);
  block += std::string(1, 1) + "x" + std::string(1, 100) + std::string(100, 'v');
  block += std::string(60, static_cast<char>(0xbe));
  c.send(hello() + frame(kHeaders, kEndHeaders | kEndStream, 1, block) +
         frame(kHeaders, kEndHeaders | kEndStream, 3, request_block("GET", "/after")));
  auto goaway = c.until_closed();
  ASSERT_TRUE(goaway) << "the connection ends with GOAWAY";
  EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(c.status(3), 0) << "no stream is served after the bomb";
}

TEST(Http2, ControlFrameFloodEndsTheConnection) {
  ServerOptions o;
  o.control_frame_burst = 20;
  o.control_frame_rate = 1;
  LoopbackServer server(testing::echo_service(), o);
  for (std::uint8_t type : {kPing, kSettings, kPriority}) {
    Client c(server.port());
    std::string flood = hello();
    for (int i = 0; i < 200; ++i) {
      if (type == kPing) flood += ping();
      if (type == kSettings) flood += frame(kSettings, 0, 0, "");
      if (type == kPriority) flood += frame(kPriority, 0, 1, std::string("\0\0\0\0\x10", 5));
    }
    c.send(flood);
    int acks = 0;
    std::optional<Frame> goaway;
    while (auto f = c.next()) {
      if (f->type == kGoaway) goaway = f;
      if ((f->type == kPing || f->type == kSettings) && (f->flags & kAck) != 0) ++acks;
    }
    ASSERT_TRUE(goaway) << int(type);
    EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM) << int(type);
    EXPECT_LE(acks, 25) << int(type) << ": the flood is not answered";
  }
}

// nghttp2 keeps its own cap on answers to control frames that wait unsent;
// a flood that reaches it first (the rate limit here never trips) ends the
// connection the same way.
TEST(Http2, FloodPastTheQueuedAnswersCapEndsWithEnhanceYourCalm) {
  ServerOptions o;
  o.control_frame_burst = 1'000'000;
  o.control_frame_rate = 1'000'000;
  LoopbackServer server(testing::echo_service(), o);
  Client c(server.port());
  // Far more empty SETTINGS frames than one read holds before the writer
  // can send their ACKs.
  std::string flood = hello();
  for (int i = 0; i < 20'000; ++i) flood += frame(kSettings, 0, 0, "");
  c.send(flood);
  auto goaway = c.until_closed();
  ASSERT_TRUE(goaway) << "the connection ends with GOAWAY";
  EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM);
}

// A client still sending when the server ends the connection reads the
// GOAWAY and a clean close, not a reset: the server drops its input for a
// while instead of closing on unread bytes.
TEST(Http2, ClientStillSendingReadsTheGoawayAndACleanClose) {
  ServerOptions o;
  o.control_frame_burst = 20;
  o.control_frame_rate = 1;
  LoopbackServer server(testing::echo_service(), o);
  for (int round = 0; round < 3; ++round) {
    Client c(server.port());
    std::string flood = hello();
    // 512 KiB of PINGs: the limit trips in the first few, the rest arrives
    // after the GOAWAY is queued.
    while (flood.size() < (512u << 10)) flood += ping();
    EXPECT_FALSE(c.send(flood)) << "the whole flood is taken";
    auto goaway = c.until_closed();
    ASSERT_TRUE(goaway) << round;
    EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_EQ(c.end(), boost::asio::error::eof) << c.end().message();
  }
}

// The linger is bounded: a client that keeps sending is cut off after
// `linger_bytes`, one that holds its side open after `linger_timeout`.
TEST(Http2, LingerAfterGoawayIsBounded) {
  ServerOptions o;
  o.control_frame_burst = 20;
  o.control_frame_rate = 1;
  o.linger_bytes = 64 << 10;
  o.linger_timeout = std::chrono::milliseconds(50);
  LoopbackServer server(testing::echo_service(), o);
  {
    Client c(server.port());
    std::string pings;
    while (pings.size() < (64u << 10)) pings += ping();
    std::uint64_t sent = 0;
    boost::system::error_code ec = c.send(hello());
    while (!ec && sent < (256u << 20)) {
      ec = c.send(pings);
      sent += pings.size();
    }
    EXPECT_TRUE(ec) << "still taken after " << sent << " bytes";
  }
  Client holder(server.port());
  std::string flood = hello();
  for (int i = 0; i < 100; ++i) flood += ping();
  holder.send(flood);
  ASSERT_TRUE(holder.until_closed());
  // The holder never closes; without a time bound, a drain with no grace
  // would wait for it for ever.
  server.stop_and_wait(std::nullopt);
}

TEST(Http2, ControlFramesAtAnHonestRateAreAnswered) {
  ServerOptions o;
  o.control_frame_burst = 20;
  LoopbackServer server(testing::echo_service(), o);
  Client c(server.port());
  c.send(hello());
  for (int i = 0; i < 10; ++i) {
    c.send(ping());
    auto f = c.until(kPing);
    ASSERT_TRUE(f && (f->flags & kAck) != 0);
  }
  c.send(frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/x")));
  ASSERT_TRUE(c.until(kData, 1));
  EXPECT_EQ(c.status(1), 200);
}

// A stream over the limit is answered at once; what its client still sends
// is dropped unread, and a client that keeps it open past the body's
// deadline (or sends more than the drain allowance) is reset with NO_ERROR.
TEST(Http2, DeclaredLengthOverTheLimitIsAnsweredAtOnceThenReset) {
  RecordingService rec;
  ServerOptions o;
  o.body_timeout = std::chrono::milliseconds(100);
  LoopbackServer server(rec.service(100), o);
  Client c(server.port());
  // The head alone: the body is never sent.
  c.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/big", {{"content-length", "1000"}})));
  ASSERT_TRUE(c.until(kData, 1)) << "answered before any body byte";
  EXPECT_EQ(c.status(1), 413);
  auto rst = c.until(kRst, 1);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->code(), NGHTTP2_NO_ERROR);
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"/big too large"});
}

TEST(Http2, DataCrossingTheLimitIsAnsweredAtOnceAndTheRestDropped) {
  RecordingService rec;
  LoopbackServer server(rec.service(100));
  Client c(server.port());
  c.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/big")) +
         frame(kData, 0, 1, std::string(60, 'a')) + frame(kData, 0, 1, std::string(60, 'b')));
  ASSERT_TRUE(c.until(kData, 1));
  EXPECT_EQ(c.status(1), 413);
  // The client may finish sending (a client that reads only afterwards
  // still gets its answer), and the connection goes on serving.
  c.send(frame(kData, kEndStream, 1, std::string(60, 'c')) + frame(kHeaders, kEndHeaders, 3, request_block("POST", "/ok")) +
         frame(kData, kEndStream, 3, std::string(100, 'c')));
  ASSERT_TRUE(c.until(kData, 3));
  EXPECT_EQ(c.status(3), 200);
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"/big too large", "/ok 100"}));
}

TEST(Http2, RefusedStreamThatKeepsSendingIsReset) {
  RecordingService rec;
  LoopbackServer server(rec.service(100));
  Client c(server.port());
  c.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/big", {{"content-length", "99999999"}})));
  ASSERT_TRUE(c.until(kData, 1));
  EXPECT_EQ(c.status(1), 413);
  // Far more than the drain allowance, sent as the windows allow.
  std::uint64_t sent = 0;
  std::int64_t stream_window = 65535, connection_window = 65535;
  std::optional<Frame> rst;
  while (!rst && sent < 4 * kRefusedBodyDrain) {
    while (stream_window > 0 && connection_window > 0) {
      std::size_t n = std::min<std::int64_t>({16384, stream_window, connection_window});
      c.send(frame(kData, 0, 1, std::string(n, 'x')));
      sent += n;
      stream_window -= static_cast<std::int64_t>(n);
      connection_window -= static_cast<std::int64_t>(n);
    }
    auto f = c.next();
    ASSERT_TRUE(f);
    if (f->type == kRst) rst = f;
    if (f->type == 8) {
      std::uint32_t inc = 0;
      for (char b : f->payload) inc = (inc << 8) | static_cast<std::uint8_t>(b);
      (f->stream == 0 ? connection_window : stream_window) += inc & 0x7fffffff;
    }
  }
  ASSERT_TRUE(rst) << "reset after " << sent << " bytes";
  EXPECT_EQ(rst->code(), NGHTTP2_NO_ERROR);
  EXPECT_LE(sent, kRefusedBodyDrain + 3 * 65535) << "the drain stops near its allowance";
}

// A body that would take the connection past its budget waits (its window
// stays closed) until another stream's request is done.
TEST(Http2, ConnectionBudgetMakesAnUploadWait) {
  RecordingService rec;
  ServerOptions o;
  o.connection_body_budget = 150;
  LoopbackServer server(rec.service(100), o);
  Client c(server.port());
  c.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/first")) +
         frame(kData, 0, 1, std::string(100, 'a')) + frame(kHeaders, kEndHeaders, 3, request_block("POST", "/second")) +
         frame(kData, kEndStream, 3, std::string(100, 'b')) + ping());
  ASSERT_TRUE(c.until(kPing));
  c.send(frame(kData, kEndStream, 1, ""));
  ASSERT_TRUE(c.until(kData, 3));
  EXPECT_EQ(c.status(1), 200);
  EXPECT_EQ(c.status(3), 200);
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"/first 100", "/second 100"}));
}

TEST(Http2, ProcessBudgetIsSharedByConnections) {
  RecordingService rec;
  ServerOptions o;
  o.body_budget = std::make_shared<BodyBudget>(150);
  LoopbackServer server(rec.service(100), o, 2);
  Client a(server.port());
  Client b(server.port());
  a.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/a")) +
         frame(kData, 0, 1, std::string(100, 'a')) + ping());
  ASSERT_TRUE(a.until(kPing));
  b.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/b")) +
         frame(kData, kEndStream, 1, std::string(100, 'b')) + ping());
  ASSERT_TRUE(b.until(kPing));
  a.send(frame(kData, kEndStream, 1, ""));
  ASSERT_TRUE(a.until(kData, 1));
  ASSERT_TRUE(b.until(kData, 1));
  EXPECT_EQ(b.status(1), 200);
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"/a 100", "/b 100"}));
  EXPECT_EQ(o.body_budget->used(), 0U) << "every byte is given back";
}

// A client that keeps the connection busy (here: answering each PING at
// once) cannot stretch a stream's deadlines.
TEST(Http2, TotalDeadlinesHoldWhateverElseArrives) {
  ServerOptions o;
  o.header_timeout = std::chrono::milliseconds(100);
  o.body_timeout = std::chrono::milliseconds(100);
  o.idle_timeout = std::chrono::milliseconds(100);
  o.control_frame_burst = 1'000'000;
  o.control_frame_rate = 1'000'000;
  LoopbackServer server(testing::echo_service(), o);
  auto keep_busy = [](Client& c, auto done) {
    for (;;) {
      c.send(ping());
      for (;;) {
        auto f = c.next();
        if (!f) return std::optional<Frame>();
        if (done(*f)) return f;
        if (f->type == kPing && (f->flags & kAck) != 0) break;
      }
    }
  };
  {
    // A body that never ends.
    Client c(server.port());
    c.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/")) + frame(kData, 0, 1, "x"));
    auto rst = keep_busy(c, [](const Frame& f) { return f.type == kRst; });
    ASSERT_TRUE(rst) << "body deadline";
    EXPECT_EQ(rst->code(), NGHTTP2_CANCEL);
    EXPECT_EQ(rst->stream, 1U);
  }
  {
    // No stream at all.
    Client c(server.port());
    c.send(hello());
    auto goaway = keep_busy(c, [](const Frame& f) { return f.type == kGoaway; });
    ASSERT_TRUE(goaway) << "idle deadline";
    EXPECT_EQ(goaway->code(), NGHTTP2_NO_ERROR);
  }
}

// A header block left open blocks the whole connection (nothing else may
// pass until it ends): the connection ends at the head's deadline, however
// long the other timeouts are.
TEST(Http2, HeadThatNeverEndsEndsTheConnectionAtItsDeadline) {
  ServerOptions o;
  o.header_timeout = std::chrono::milliseconds(100);
  o.body_timeout = std::chrono::hours(1);
  o.idle_timeout = std::chrono::hours(1);
  LoopbackServer server(testing::echo_service(), o);
  Client c(server.port());
  c.send(hello() + frame(kHeaders, 0, 1, request_block("GET", "/")));
  auto goaway = c.until_closed();
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM);
}

TEST(Http2, BodyWithinTheLimitIsServedAndItsWindowGranted) {
  RecordingService rec;
  LoopbackServer server(rec.service(200'000));
  Client c(server.port());
  // The whole initial window (65535 bytes), then the rest once the server
  // has granted it again: a body larger than the window arrives only then.
  c.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/big")));
  for (int i = 0; i < 4; ++i) c.send(frame(kData, 0, 1, std::string(16383, 'z')));
  c.send(frame(kData, 0, 1, std::string(3, 'z')));
  bool stream_window = false, connection_window = false;
  while (!stream_window || !connection_window) {
    auto f = c.until(8);
    ASSERT_TRUE(f) << "the window is granted again";
    (f->stream == 0 ? connection_window : stream_window) = true;
  }
  c.send(frame(kData, kEndStream, 1, std::string(10000, 'z')));
  ASSERT_TRUE(c.until(kData, 1));
  EXPECT_EQ(c.status(1), 200);
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"/big 75535"});
}

// ---- body plans: counting, admission, known lengths ----

// The DATA of `stream` until END_STREAM or a reset, and how it ended.
struct StreamBody {
  std::string bytes;
  bool ended = false;
  std::optional<std::uint32_t> reset;
};
StreamBody read_stream(Client& c, std::uint32_t stream) {
  StreamBody b;
  while (auto f = c.next()) {
    if (f->stream != stream) continue;
    if (f->type == kData) {
      b.bytes += f->payload;
      if ((f->flags & kEndStream) != 0) {
        b.ended = true;
        return b;
      }
    }
    if (f->type == kRst) {
      b.reset = f->code();
      return b;
    }
  }
  return b;
}

TEST(Http2, BodiesPastTheLimitAreCountedUpToThePlansCount) {
  testing::PlanService plans;
  LoopbackServer server(plans.service());
  {
    Client c(server.port());
    c.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/count")) +
           frame(kData, 0, 1, std::string(60, 'a')) + frame(kData, 0, 1, std::string(60, 'b')) +
           frame(kData, kEndStream, 1, std::string(60, 'c')));
    EXPECT_EQ(read_stream(c, 1).bytes, "/count seen 180 large 1 kept 0\n") << "past the limit: counted to the end";
    EXPECT_EQ(c.status(1), 200);
    c.send(frame(kHeaders, kEndHeaders, 3, request_block("POST", "/count", {{"content-length", "5000"}})));
    EXPECT_EQ(read_stream(c, 3).bytes, "/count seen 5000 large 1 kept 0\n") << "a declared length is taken unread";
    c.send(frame(kHeaders, kEndHeaders, 5, request_block("POST", "/other")) + frame(kData, 0, 5, std::string(60, 'a')) +
           frame(kData, kEndStream, 5, std::string(40, 'b')));
    EXPECT_EQ(read_stream(c, 5).bytes, "/other seen 100 large 0 kept 100\n") << "at the limit: kept";
  }
  {
    // Past the count the stream is answered before its end.
    Client c(server.port());
    c.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/count")) +
           frame(kData, 0, 1, std::string(500, 'a')) + frame(kData, 0, 1, std::string(500, 'b')) +
           frame(kData, 0, 1, std::string(500, 'c')));
    StreamBody b = read_stream(c, 1);
    const std::string prefix = "/count seen ";
    ASSERT_EQ(b.bytes.rfind(prefix, 0), 0U) << b.bytes;
    std::uint64_t seen = std::stoull(b.bytes.substr(prefix.size()));
    EXPECT_GT(seen, 1000U);
    EXPECT_LE(seen, 1500U);
    EXPECT_NE(b.bytes.find(" large 1 kept 0\n"), std::string::npos) << b.bytes;
  }
}

// An admission check answers from the head, in place of the service; one
// that lets the request through leaves the body (held meanwhile) to be
// read as planned.
TEST(Http2, AdmissionCheckRunsBeforeTheBody) {
  testing::PlanService plans;
  ServerOptions o;
  o.body_timeout = std::chrono::milliseconds(100);
  LoopbackServer server(plans.service(), o);
  {
    Client c(server.port());
    c.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/admit", {{"x-refuse", "1"}})) +
           frame(kData, 0, 1, std::string(50, 'a')));
    StreamBody b = read_stream(c, 1);
    EXPECT_EQ(c.status(1), 403);
    EXPECT_EQ(b.bytes, "refused\n");
    EXPECT_TRUE(b.ended);
    // The body still on its way is dropped, then the stream reset.
    auto rst = c.until(kRst, 1);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->code(), NGHTTP2_NO_ERROR);
  }
  {
    // Both checks wait: what arrives meanwhile is held, then read on.
    Client c(server.port());
    c.send(hello() + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/admit", {{"x-hold", "1"}})) +
           frame(kData, kEndStream, 1, std::string(60, 'a')) +
           frame(kHeaders, kEndHeaders, 3, request_block("POST", "/admit", {{"x-hold", "1"}})) +
           frame(kData, 0, 3, std::string(150, 'b')) + ping());
    ASSERT_TRUE(c.until(kPing));
    plans.wait_for_holders(2);
    EXPECT_TRUE(plans.seen().empty());
    plans.gate.set();
    EXPECT_EQ(read_stream(c, 1).bytes, "/admit seen 60 large 0 kept 60\n");
    c.send(frame(kData, kEndStream, 3, std::string(50, 'c')));
    EXPECT_EQ(read_stream(c, 3).bytes, "/admit seen 200 large 1 kept 0\n");
  }
  EXPECT_EQ(plans.checks.load(), 3);
  EXPECT_EQ(plans.seen(), (std::vector<std::string>{"/admit seen 60 large 0 kept 60", "/admit seen 200 large 1 kept 0"}));
}

TEST(Http2, StreamOfAKnownLengthCarriesContentLength) {
  testing::PlanService plans;
  LoopbackServer server(plans.service());
  Client c(server.port());
  c.send(hello());
  struct Row {
    std::string path;
    std::string bytes;
    bool whole;
    const char* why;
  };
  const Row rows[] = {
      {"/sized/9", "alphabeta", true, "the declared length"},
      {"/sized/12", "alphabeta", false, "a stream shorter than declared is reset"},
      {"/sized/7", "alpha", false, "a stream longer than declared is reset before the extra bytes"},
  };
  std::uint32_t id = 1;
  for (const auto& row : rows) {
    c.send(frame(kHeaders, kEndHeaders | kEndStream, id, request_block("GET", row.path)));
    StreamBody b = read_stream(c, id);
    EXPECT_TRUE(c.has_header(id, "content-length")) << row.why;
    EXPECT_EQ(b.bytes, row.bytes) << row.why;
    EXPECT_EQ(b.ended, row.whole) << row.why;
    if (!row.whole) {
      EXPECT_EQ(b.reset, std::optional<std::uint32_t>(NGHTTP2_INTERNAL_ERROR)) << row.why;
    }
    id += 2;
  }
}

// ---- streamed answers ----

// Answer streams the tests drive. "/gated": "alpha", then (once `go` is
// set) "omega" and the end. "/endless": 16 KiB chunks for ever. "/stall":
// "alpha", then a wait that never ends. "/fail": "alpha", then an error.
struct Streams {
  runtime::OneShotEvent go;
  std::atomic<int> pulls{0};
  // Set when the first stream object is destroyed.
  std::promise<void> destroyed;
  std::atomic<int> bodies_destroyed{0};

  class Body final : public ResponseStream {
   public:
    Body(Streams& owner, std::string kind) : owner_(owner), kind_(std::move(kind)) {}
    ~Body() override {
      if (owner_.bodies_destroyed.fetch_add(1) == 0) owner_.destroyed.set_value();
    }
    boost::asio::awaitable<std::optional<std::expected<SharedChunk, std::string>>> next() override {
      int n = owner_.pulls.fetch_add(1);
      if (kind_ == "/endless") co_return std::make_shared<const std::string>(16384, 'e');
      if (n == 0) co_return std::make_shared<const std::string>("alpha");
      if (kind_ == "/fail") co_return std::unexpected(std::string("upstream cut"));
      if (kind_ == "/stall" || n > 1) {
        if (kind_ == "/stall") (void)co_await owner_.never.wait();
        co_return std::nullopt;
      }
      (void)co_await owner_.go.wait();
      co_return std::make_shared<const std::string>("omega");
    }

   private:
    Streams& owner_;
    std::string kind_;
  };

  runtime::OneShotEvent never;

  Service service() {
    Service s = testing::echo_service();
    s.handle = [this](Request r) -> boost::asio::awaitable<Response> {
      Response answer = make_response(200, "text/event-stream", "");
      answer.headers.add("content-length", "999");  // not the listener's framing: dropped
      answer.stream = std::make_shared<Body>(*this, r.path);
      co_return answer;
    };
    return s;
  }
  [[nodiscard]] bool destroyed_soon() { return destroyed.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
};

TEST(Http2, StreamedAnswerLeavesChunkByChunk) {
  Streams streams;
  LoopbackServer server(streams.service());
  Client c(server.port());
  // A broken listener that gathers the answer would never send "alpha":
  // the watchdog then opens the gate so the test ends (and fails).
  std::atomic<bool> forced{false};
  std::promise<void> seen;
  std::thread watchdog([&, seen_first = seen.get_future()] {
    if (seen_first.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      forced = true;
      streams.go.set();
    }
  });
  c.send(hello() + frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/gated")));
  auto first = c.until(kData, 1);
  seen.set_value();
  watchdog.join();
  ASSERT_TRUE(first);
  EXPECT_FALSE(forced) << "the first chunk came before the stream's last";
  EXPECT_EQ(first->payload, "alpha");
  EXPECT_EQ(first->flags & kEndStream, 0);
  EXPECT_EQ(c.status(1), 200);
  EXPECT_FALSE(c.has_header(1, "content-length")) << "END_STREAM ends a streamed answer";
  EXPECT_TRUE(c.has_header(1, "content-type"));
  streams.go.set();
  std::string rest;
  for (;;) {
    auto f = c.until(kData, 1);
    ASSERT_TRUE(f);
    rest += f->payload;
    if (f->flags & kEndStream) break;
  }
  EXPECT_EQ(rest, "omega");
  // The connection goes on serving.
  c.send(frame(kHeaders, kEndHeaders | kEndStream, 3, request_block("GET", "/gated")));
  ASSERT_TRUE(c.until(kData, 3));
}

// A client that takes nothing past its window slows the stream: the
// listener holds a bounded amount ahead and stops pulling. Resetting the
// stream destroys the stream object (which ends its upstream).
TEST(Http2, StreamedAnswerIsPulledOnlyAsTheClientTakesIt) {
  Streams streams;
  LoopbackServer server(streams.service());
  Client c(server.port());
  c.send(hello() + frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/endless")));
  // The initial window, never granted again.
  std::size_t got = 0;
  while (got < 65535) {
    auto f = c.until(kData, 1);
    ASSERT_TRUE(f);
    got += f->payload.size();
  }
  EXPECT_EQ(got, 65535U);
  for (int i = 0; i < 3; ++i) {
    c.send(ping());
    ASSERT_TRUE(c.until(kPing));
  }
  c.send(frame(kRst, 0, 1, std::string("\0\0\0\x08", 4)));
  ASSERT_TRUE(streams.destroyed_soon()) << "a reset ends the stream";
  EXPECT_LE(streams.pulls.load(), static_cast<int>((65535 + kStreamedAhead) / 16384 + 2))
      << "the listener held only a bounded amount ahead of the client";
}

// A reset, or the connection's end, while the stream waits for its
// upstream cancels that wait and destroys the stream.
TEST(Http2, ResetOrCloseMidStreamEndsTheStream) {
  for (bool reset : {true, false}) {
    Streams streams;
    LoopbackServer server(streams.service());
    {
      Client c(server.port());
      c.send(hello() + frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/stall")));
      auto first = c.until(kData, 1);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->payload, "alpha");
      if (reset) {
        c.send(frame(kRst, 0, 1, std::string("\0\0\0\x08", 4)));
        ASSERT_TRUE(streams.destroyed_soon()) << "reset";
      }
    }
    if (!reset) {
      ASSERT_TRUE(streams.destroyed_soon()) << "connection closed";
    }
  }
}

// A stream whose chunks are all there, though each next() lets the loop
// turn before it answers: what is ready goes out together, one DATA frame
// with the end, not a frame per chunk.
TEST(Http2, ReadyChunksLeaveTogether) {
  class Burst final : public ResponseStream {
   public:
    boost::asio::awaitable<std::optional<std::expected<SharedChunk, std::string>>> next() override {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      if (left_.empty()) co_return std::nullopt;
      auto chunk = std::make_shared<const std::string>(1, left_.front());
      left_.erase(0, 1);
      co_return chunk;
    }
    [[nodiscard]] bool ready() const override { return true; }

   private:
    std::string left_ = "abcde";
  };
  Service service = testing::echo_service();
  service.handle = [](Request) -> boost::asio::awaitable<Response> {
    Response answer = make_response(200, "text/event-stream", "");
    answer.stream = std::make_shared<Burst>();
    co_return answer;
  };
  LoopbackServer server(std::move(service));
  Client c(server.port());
  c.send(hello() + frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/burst")));
  std::vector<std::string> data;
  while (auto f = c.next()) {
    if (f->stream != 1) continue;
    ASSERT_NE(f->type, kRst);
    if (f->type != kData) continue;
    data.push_back(f->payload);
    if ((f->flags & kEndStream) != 0) break;
  }
  EXPECT_EQ(data, std::vector<std::string>{"abcde"});
  EXPECT_EQ(c.status(1), 200);
}

TEST(Http2, FailedStreamIsReset) {
  Streams streams;
  LoopbackServer server(streams.service());
  Client c(server.port());
  c.send(hello() + frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/fail")));
  auto first = c.until(kData, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "alpha");
  auto rst = c.until(kRst, 1);
  ASSERT_TRUE(rst) << "a cut answer is told from a whole one";
  EXPECT_EQ(rst->code(), NGHTTP2_INTERNAL_ERROR);
}

}  // namespace
}  // namespace zelm::net
