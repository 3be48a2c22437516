// The plain HTTP/1.1 transport against a peer that answers from a script:
// what goes on the wire (the same bytes as the curl transport sends),
// answer forms, and when a connection is reused.
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/client/http1_transport.h"
#include "net/client/http_client.h"

namespace zelm::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One scripted reply of the peer. The constructors convert implicitly so that a table entry or a
// return statement can be a bare literal in braces.
struct Answer {
  Answer(std::string bytes = {}, bool close = false, std::string late = {})  // NOLINT: implicit on purpose
      : bytes(std::move(bytes)), close(close), late(std::move(late)) {}
  // A literal would otherwise need two user-defined conversions, to std::string and then to
  // Answer, which the language does not chain implicitly.
  Answer(const char* bytes) : bytes(bytes) {}  // NOLINT
  std::string bytes;   // empty: no answer (the peer waits)
  bool close = false;  // close the connection after answering
  // Sent only when `bytes` is not empty and `close` is false, since serve() has left its loop
  // otherwise.
  std::string late;    // sent 50 ms after the answer, asked for by nothing
};

// Accepts connections on 127.0.0.1 and answers each request (head, then a
// Content-Length body) with script(target), recording the request's bytes.
class ScriptedPeer {
 public:
  // Port 0 has the system pick a free port, which port() reads back. The accept loop is spawned
  // before the thread starts, so run() finds work and does not return at once.
  explicit ScriptedPeer(std::function<Answer(const std::string&)> script)
      : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping abandons whatever the coroutines still wait for, such as the 30 s of an unanswered
  // request. The join must come before the members go, because the thread uses them.
  ~ScriptedPeer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view target) const { return "http://127.0.0.1:" + std::to_string(port()) + std::string(target); }
  // Empties the record as it returns it, so each call yields only the requests read since the
  // previous one.
  std::vector<std::string> take_requests() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }
  // Counts connections accepted so far, closed ones included, so a test can tell a reused
  // connection from a new one.
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      // Each connection gets its own coroutine on the one thread: a peer holding one request
      // unanswered still accepts and serves others.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // Serves one connection, one request at a time. The coroutine owns the socket, so each co_return
  // also closes the connection.
  asio::awaitable<void> serve(tcp::socket socket) {
    // Bytes read but not yet consumed. It outlives the loop's rounds because a read may bring part
    // of the next request along.
    std::string data;
    char buffer[8192];
    for (;;) {
      std::size_t end = data.find("\r\n\r\n");
      // The head may come split over several reads, so the search runs again over all the data
      // after each one.
      while (end == std::string::npos) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        data.append(buffer, n);
        end = data.find("\r\n\r\n");
      }
      std::size_t head_size = end + 4;
      std::size_t length = 0;
      std::string lower = data.substr(0, head_size);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading line break keeps the search from matching the end of a longer name such as
      // X-Content-Length. It and the name with its colon are 17 characters; stoul then skips the
      // space and stops at the line's end. Without the field the length stays 0.
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 17));
      }
      // Only the part of the body that did not come with the head is read here. A 300000-byte body
      // takes many rounds of this 8192-byte buffer.
      while (data.size() < head_size + length) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        data.append(buffer, n);
      }
      std::string request = data.substr(0, head_size + length);
      data.erase(0, head_size + length);
      // Takes the text between the first two spaces: "POST /p HTTP/1.1" gives "/p".
      std::string target = request.substr(request.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      {
        // Recorded before the answer is written, so a test whose call has been answered finds its
        // request in the list.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      Answer a = script_(target);
      // Holds the socket open in silence. The 30 s lie well beyond the one-second idle bounds of
      // the tests, so there the client is the side that gives up.
      if (a.bytes.empty()) {
        asio::steady_timer wait(io_, std::chrono::seconds(30));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(a.bytes), asio::as_tuple(asio::use_awaitable));
      if (ec || a.close) co_return;
      if (!a.late.empty()) {
        // The pause gives the client time to take the first answer as complete and put the
        // connection back among its idle ones before the late bytes arrive.
        asio::steady_timer pause(io_, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await asio::async_write(socket, asio::buffer(a.late), asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  std::function<Answer(const std::string&)> script_;
  // Declared before the acceptor, which is constructed on it.
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Guards what the peer's thread writes and the test's thread reads.
  std::mutex mutex_;
  std::vector<std::string> requests_;  // GUARDED_BY(mutex_)
  std::size_t connections_ = 0;        // GUARDED_BY(mutex_)
};

// Built once on first use and only read afterwards, so peers running on different threads share it
// without a lock.
const std::map<std::string, Answer>& answers() {
  static const std::map<std::string, Answer> table = {
      {"/ok", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
      {"/chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Case: Kept\r\n\r\n"
        "4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\nTrailer-Field: t\r\n\r\n"}},
      {"/close-delimited", {"HTTP/1.1 200 OK\r\n\r\nuntil the close", true}},
      {"/http10", {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nolds"}},
      {"/conn-close", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye"}},
      {"/interim",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
        "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade"}},
      {"/not-modified", {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"}},
      {"/no-content", {"HTTP/1.1 204 No Content\r\n\r\n"}},
      {"/head", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}},
      {"/extra", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
      {"/short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}},
      {"/cut-chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true}},
      {"/bad-status", {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"}},
      {"/bad-field", {"HTTP/1.1 200 OK\r\nNo colon\r\nContent-Length: 0\r\n\r\n"}},
      {"/big", {"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b')}},
      {"/hang", {""}},
      {"/then-408", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
                     "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"}},
      {"/head-then-wait", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst"}},
  };
  return table;
}

// Looks the path up without its query, so "/ok?a=1" finds "/ok". A path not in the table gets a
// plain 200 with the body "ok", which lets tests use made-up targets.
Answer script(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  auto it = answers().find(path);
  if (it == answers().end()) return {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  return it->second;
}

// An event loop on its own thread, on which the tests run the client's coroutines while their own
// thread blocks.
class ClientLoop {
 public:
  // The work guard keeps run() from returning while no coroutine is there, as between two calls of
  // a test.
  ClientLoop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ClientLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Blocks until the coroutine has ended and rethrows what it threw. It must not be called on the
  // loop's own thread, which would then wait for itself.
  template <class T>
  T run(asio::awaitable<T> body) {
    return asio::co_spawn(io_, std::move(body), asio::use_future).get();
  }

 private:
  // The concurrency hint of 1 gives this loop a lane of its own in the client. A coroutine on it
  // therefore meets the condition for running the plain transport inline.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Declared last: the thread starts running the context as soon as it is constructed.
  std::thread thread_;
};

// Runs each test once per transport: the parameter is false for curl and true for the plain
// HTTP/1.1 one.
class Http1Test : public ::testing::TestWithParam<bool> {
 protected:
  HttpClient client(ClientOptions options = {}, std::optional<bool> native = std::nullopt) {
    // Overwrites whatever the caller's options say, so a test cannot pick the transport through
    // `options`.
    options.native_http1 = native.value_or(GetParam());
    auto c = HttpClient::create(loop_.executor(), std::move(options));
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  ClientResult<ClientResponse> send(const HttpClient& c, ClientRequest r) { return loop_.run(c.send(std::move(r))); }
  ClientResult<ClientResponse> get(const HttpClient& c, std::string_view target, std::string method = "GET") {
    ClientRequest r;
    r.method = std::move(method);
    r.url = peer_.url(target);
    return send(c, std::move(r));
  }

  // Declared before the loop and so destroyed after it: the client's thread has been joined before
  // the peer goes.
  ScriptedPeer peer_{script};
  ClientLoop loop_;
};

// Puts an answer on one line: status, version (11 for HTTP/1.1), each field as "name=value;", then
// the body. An answer without fields shows two spaces in a row, and a failure shows only its code.
std::string describe(const ClientResult<ClientResponse>& r) {
  if (!r) return "error " + std::to_string(static_cast<int>(r.error().code));
  std::string fields;
  for (const auto& h : r->headers.fields()) fields += h.name + "=" + h.value + ";";
  return std::to_string(r->status) + " " + std::to_string(r->http_version) + " " + fields + " " + r->body;
}

// The requests go on the wire byte for byte as the curl transport sends them.
TEST(Http1Wire, RequestBytesAreTheCurlTransports) {
  // One peer serves both transports because its port is part of the Host field: two peers would
  // make the requests differ.
  ScriptedPeer peer(script);
  ClientLoop loop;
  auto with = [](std::initializer_list<std::pair<std::string, std::string>> fields) {
    Headers h;
    for (const auto& [n, v] : fields) h.add(n, v);
    return h;
  };
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
  };
  // "/own-length" claims 99 bytes for a body of three. The curl path skips the caller's field and
  // writes the real size; if 99 went out, the peer would wait for 96 bytes that never come.
  const std::vector<Case> cases = {
      {"GET", "/ok", {}, ""},
      {"GET", "/ok?a=1&b=%20x", with({{"Accept", "application/json"}}), ""},
      {"GET", "?q=1", {}, ""},
      {"POST", "/v1/chat", with({{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}}), R"({"a":1})"},
      {"POST", "/empty", {}, ""},
      {"PUT", "/empty", {}, ""},
      {"PATCH", "/p", with({{"X-A", "1"}}), "patch"},
      {"DELETE", "/d", with({{"X-Empty", ""}}), ""},
      {"HEAD", "/head", {}, ""},
      {"OPTIONS", "/o", {}, ""},
      {"POST", "/own-length", with({{"Content-Length", "99"}, {"X-B", "2"}}), "abc"},
      {"GET", "/own-host", with({{"X-First", "1"}, {"Host", "upstream.example:8080"}}), ""},
      {"GET", "/own-agent", with({{"user-agent", "caller/2"}}), ""},
      {"POST", "/large", {}, std::string(300000, 'L')},
  };
  // Index 0 holds curl's requests, index 1 the plain transport's.
  std::vector<std::string> sent[2];
  for (bool native : {false, true}) {
    ClientOptions options;
    options.user_agent = "zelm-hub/test";
    options.native_http1 = native;
    auto c = HttpClient::create(loop.executor(), options);
    ASSERT_TRUE(c);
    for (const auto& k : cases) {
      ClientRequest r;
      r.method = k.method;
      r.url = peer.url(k.target);
      r.headers = k.headers;
      r.body = k.body;
      // One call at a time, so the recorded requests stand in the order of `cases` and can be
      // compared by index.
      auto a = loop.run(c->send(std::move(r)));
      ASSERT_TRUE(a) << k.method << " " << k.target << ": " << a.error().message();
    }
    sent[native ? 1 : 0] = peer.take_requests();
  }
  // A lost or repeated request would shift the indices, so the counts are settled before the
  // comparison.
  ASSERT_EQ(sent[0].size(), cases.size());
  ASSERT_EQ(sent[1].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[1][i], sent[0][i]) << cases[i].method << " " << cases[i].target;
  }
}

TEST_P(Http1Test, AnswerForms) {
  auto c = client();
  // The chunks of 4 and 3 bytes are joined; the chunk extension and the trailer field show up
  // nowhere in the result.
  EXPECT_EQ(describe(get(c, "/chunked")), "200 11 Transfer-Encoding=chunked;X-Case=Kept; abcdefg");
  EXPECT_EQ(describe(get(c, "/close-delimited")), "200 11  until the close");
  EXPECT_EQ(describe(get(c, "/http10")), "200 10 Content-Length=4; olds");
  EXPECT_EQ(describe(get(c, "/conn-close")), "200 11 Connection=close;Content-Length=3; bye");
  // Neither interim head leaves a trace: the Link field of the 103 is absent from the final 201.
  EXPECT_EQ(describe(get(c, "/interim")), "201 11 Content-Length=4; made");
  EXPECT_EQ(describe(get(c, "/not-modified")), "304 11 ETag=\"x\"; ");
  EXPECT_EQ(describe(get(c, "/no-content")), "204 11  ");
  // The announced 100 bytes must not be waited for, since an answer to HEAD has no body.
  EXPECT_EQ(describe(get(c, "/head", "HEAD")), "200 11 Content-Length=100; ");
  EXPECT_EQ(describe(get(c, "/extra")), "200 11 Content-Length=2; ok");
  // Had the surplus answer behind "/extra" been kept for the next call, this would read
  // Content-Length=0 with an empty body.
  EXPECT_EQ(describe(get(c, "/ok")), "200 11 Content-Length=2; ok");
  EXPECT_EQ(c.in_flight(), 0U);
}

TEST_P(Http1Test, BrokenAnswersAreTransportErrors) {
  auto c = client();
  // In order: 3 of 10 promised bytes, 2 bytes of a 5-byte chunk, a status that is no number, and a
  // field line without a colon.
  for (std::string_view target : {"/short", "/cut-chunk", "/bad-status", "/bad-field"}) {
    auto r = get(c, target);
    // libcurl reports a malformed status code as an unsupported protocol,
    // which the curl transport answers as InvalidRequest.
    if (!GetParam() && target == "/bad-status") continue;
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().code, ClientErrorCode::Transport) << target << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("transport: ")) << r.error().message();
  }
  // The failures must leave the client usable and no call counted as in flight.
  auto after = get(c, "/ok");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(c.in_flight(), 0U);
}

TEST_P(Http1Test, IdleTimeOutEndsAStreamedBody) {
  ClientOptions o;
  // The curl path rounds the idle bound up to whole seconds, (1000 + 999) / 1000 = 1, so one
  // second means the same to both transports.
  o.idle_timeout = std::chrono::milliseconds(1000);
  o.timeout = std::chrono::milliseconds(20000);
  auto c = client(o);
  // The coroutine uses the lambda's captures by reference, so the lambda must live until it ends;
  // run() blocks that long.
  auto read = [&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = peer_.url("/head-then-wait");
    auto head = co_await c.open(std::move(r));
    if (!head) co_return head.error().message();
    std::string got;
    for (;;) {
      // Three outcomes: an error, an empty optional for the end of the body, or a piece.
      auto piece = co_await head->body.next();
      if (!piece) co_return got + " " + std::to_string(static_cast<int>(piece.error().code));
      if (!*piece) co_return got + " end";
      got += **piece;
    }
  };
  EXPECT_EQ(loop_.run(read()), "first " + std::to_string(static_cast<int>(ClientErrorCode::Timeout)));
  EXPECT_EQ(c.in_flight(), 0U);
}

// With no whole-request bound, the idle bound alone ends a call whose
// peer never answers.
TEST_P(Http1Test, IdleTimeOutEndsAWaitForTheHead) {
  ClientOptions o;
  o.idle_timeout = std::chrono::milliseconds(1000);
  o.timeout = std::chrono::milliseconds(0);
  auto c = client(o);
  auto r = get(c, "/hang");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ClientErrorCode::Timeout);
  // The text names the whole-request bound, here 0, even though the idle bound ended the call.
  EXPECT_EQ(r.error().message(), "timed out after 0 ms");
  EXPECT_EQ(c.in_flight(), 0U);
}

TEST_P(Http1Test, CancelledCallClosesItsConnection) {
  auto c = client();
  auto race = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    ClientRequest r;
    r.url = peer_.url("/hang");
    // The operator waits for whichever finishes first and cancels the other; index 0 would mean
    // that the call was answered.
    auto out = co_await (c.send(std::move(r)) || t.async_wait(asio::use_awaitable));
    co_return out.index() == 0 ? "answered" : "timer";
  };
  EXPECT_EQ(loop_.run(race()), "timer");
  for (int i = 0; i < 100000 && c.in_flight() != 0; ++i) std::this_thread::yield();
  EXPECT_EQ(c.in_flight(), 0U);
  // The peer is still sitting out its wait on the first connection, so a call sent over that one
  // would get no answer.
  auto after = get(c, "/ok");
  ASSERT_TRUE(after) << after.error().message();
  // The hanging connection was not reused for the next call.
  EXPECT_EQ(peer_.connections(), 2U);
}

// A streamed body says when its next piece is there without being read: an
// answer that came whole is ready with each piece and then its end; a body
// whose next bytes have not come is not.
TEST_P(Http1Test, StreamedBodyIsReadyOnlyWithWhatCame) {
  auto c = client();
  // Whether `body` comes to hold its next piece within 20 s, read by nothing.
  auto becomes_ready = [](BodyStream& body) -> asio::awaitable<bool> {
    // The polling runs on the loop because the plain transport's ready() is false on any other
    // thread. Each 5 ms wait also lets the loop read from the socket; 4000 of them make the 20 s.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 4000 && !body.ready(); ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return body.ready();
  };
  auto read = [&](std::string target) -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = peer_.url(target);
    auto head = co_await c.open(std::move(r));
    if (!head) co_return head.error().message();
    std::string got;
    for (;;) {
      // Asked before every next(), the last one included, so the end of the body must also be
      // reported as ready.
      if (!co_await becomes_ready(head->body)) co_return got + " not ready";
      auto piece = co_await head->body.next();
      if (!piece) co_return got + " error";
      if (!*piece) co_return got + " end";
      got += **piece;
    }
  };
  EXPECT_EQ(loop_.run(read("/chunked")), "abcdefg end");
  EXPECT_EQ(loop_.run(read("/ok")), "ok end");
  auto partial = [&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = peer_.url("/head-then-wait");
    auto head = co_await c.open(std::move(r));
    if (!head) co_return head.error().message();
    if (!co_await becomes_ready(head->body)) co_return "first not ready";
    auto piece = co_await head->body.next();
    if (!piece || !*piece) co_return "no first piece";
    // The peer sends nothing more: the rest of the body is not there.
    co_return **piece + (head->body.ready() ? " ready" : " waits");
  };
  // Five of the promised 100 bytes came, so the stream holds neither a piece nor its end.
  EXPECT_EQ(loop_.run(partial()), "first waits");
  // The dropped stream ends its transfer: wait for that, so that nothing of
  // it is left on the loop when the test ends.
  auto drained = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 4000 && c.in_flight() > 0; ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return c.in_flight() == 0;
  };
  EXPECT_TRUE(loop_.run(drained()));
}

// Names the two runs of each test. Tests defined further down belong to them too, since the suite
// is expanded when the program starts its tests.
INSTANTIATE_TEST_SUITE_P(Transports, Http1Test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Native" : "Curl"; });

// Which answers leave their connection for the next call: a delimited
// HTTP/1.1 answer does; HTTP/1.0, `Connection: close`, an answer read to
// the close, bytes after the answer, an answer over a bound, a broken one
// do not.
TEST(Http1Reuse, OnlyCleanAnswersLeaveTheirConnection) {
  ScriptedPeer peer(script);
  ClientLoop loop;
  ClientOptions o;
  // Half the size of the "/big" body, which is thereby the answer over a bound.
  o.max_body_bytes = 1000;
  auto c = HttpClient::create(loop.executor(), o);
  ASSERT_TRUE(c);
  // The call's own result is dropped, because several of these answers fail on purpose; only the
  // number of connections registered so far matters.
  auto call = [&](std::string_view target) {
    ClientRequest r;
    r.url = peer.url(target);
    (void)loop.run(c->send(std::move(r)));
    return c->registrations();
  };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/ok", true},     {"/chunked", true},          {"/interim", true},  {"/no-content", true},
      {"/http10", false}, {"/conn-close", false},      {"/extra", false},   {"/big", false},
      {"/short", false},  {"/close-delimited", false}, {"/bad-field", false},
  };
  // Leaves one idle connection for the first case to find. Every round ends with "/ok" for the
  // same reason.
  std::size_t before = call("/ok");
  for (const auto& [target, kept] : cases) {
    std::size_t after_it = call(target);
    EXPECT_EQ(after_it, before) << target << " took a new connection";
    std::size_t next = call("/ok");
    // From a count of 1, "/chunked" leaves it at 1, while "/http10" makes the following "/ok" open
    // the second. The seven answers that are not kept bring it to 8.
    EXPECT_EQ(next, kept ? after_it : after_it + 1) << target;
    before = next;
  }
}

// A pooled connection bounded to max_idle_connections per lane: with a
// bound of one, calls to two origins in turn never find theirs.
TEST(Http1Reuse, IdleBoundHolds) {
  ScriptedPeer a(script);
  ScriptedPeer b(script);
  ClientLoop loop;
  ClientOptions o;
  o.max_idle_connections = 1;
  auto c = HttpClient::create(loop.executor(), o);
  ASSERT_TRUE(c);
  // Each call's connection pushes the other origin's out of the single idle place, so three rounds
  // open three connections at each peer.
  for (int i = 0; i < 3; ++i) {
    for (auto* peer : {&a, &b}) {
      ClientRequest r;
      r.url = peer->url("/ok");
      auto got = loop.run(c->send(std::move(r)));
      ASSERT_TRUE(got) << got.error().message();
    }
  }
  EXPECT_EQ(a.connections(), 3U);
  EXPECT_EQ(b.connections(), 3U);
  // The last round ended with this peer, so its connection is the idle one and is taken again: the
  // count stays at 3.
  ClientRequest r;
  r.url = b.url("/ok");
  (void)loop.run(c->send(std::move(r)));
  EXPECT_EQ(b.connections(), 3U);
}

// Bytes a peer sends on a pooled connection while no request is out are
// nobody's answer: the connection is dropped, and the next call gets its
// own answer on a new one.
TEST_P(Http1Test, UnaskedBytesOnAnIdleConnectionAreNoAnswer) {
  // The curl transport takes such bytes for the next call's answer.
  if (!GetParam()) GTEST_SKIP() << "the curl transport does not notice bytes on an idle connection";
  auto c = client();
  auto first = get(c, "/then-408");
  ASSERT_TRUE(first) << first.error().message();
  // Well past the 50 ms after which the peer sends its late bytes, so they have arrived before the
  // next call.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = get(c, "/ok");
  ASSERT_TRUE(second) << second.error().message();
  // A status of 408 here would mean that the late bytes were taken for this call's answer.
  EXPECT_EQ(second->status, 200U);
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(peer_.connections(), 2U);
}

TEST(Http1Url, WhatThePlainTransportServes) {
  using http1::parse_plain_url;
  // Shows host, port, Host field and request target, or "-" for a URL the parser declines. The
  // target comes as a position and length within `url`, not as text of its own.
  auto target_of = [](std::string_view url) -> std::string {
    auto p = parse_plain_url(url);
    if (!p) return "-";
    return p->host + "|" + std::to_string(p->port) + "|" + p->host_header + "|" +
           std::string(url.substr(p->target_pos, p->target_len));
  };
  EXPECT_EQ(target_of("http://127.0.0.1:8080/v1/x?a=b"), "127.0.0.1|8080|127.0.0.1:8080|/v1/x?a=b");
  // The scheme matches in any case, the host keeps its spelling, and the default port 80 stays out
  // of the Host field.
  EXPECT_EQ(target_of("HTTP://Example.com/"), "Example.com|80|Example.com|/");
  // A URL without a path gives an empty target, and a port 80 written out is dropped from the Host
  // field as well.
  EXPECT_EQ(target_of("http://h:80"), "h|80|h|");
  // The brackets are taken off the address but stay in the Host field.
  EXPECT_EQ(target_of("http://[::1]:9/p"), "::1|9|[::1]:9|/p");
  // A segment that merely begins with a dot is accepted, unlike the "." and ".." segments below.
  EXPECT_EQ(target_of("http://h/a/.well-known"), "h|80|h|/a/.well-known");
  // Declining a URL is not an error in itself: the client then hands the call to curl, which
  // judges the URL. Port 65536 is one more than 16 bits hold.
  for (std::string_view left : {"https://h/", "http://u:p@h/", "http://h/#frag", "http://h/a/../b", "http://h/./b",
                                "http://h:0/", "http://h:65536/", "http://h:/", "http://exa mple/", "http:///x",
                                "http://[::1/x", "http://h/\xc3\xa9", "http://h/a b", "http://h\\x/"}) {
    EXPECT_EQ(target_of(left), "-") << left;
  }
}

}  // namespace
}  // namespace zelm::net
