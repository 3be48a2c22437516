// net/testing/fake_upstream.h: a scripted HTTP/1.1 upstream on
// loopback, for the tests of the outbound side (proxy calls, the
// registry's catalog fetch and probe).
//
// Each accepted connection reads one request (head and Content-Length
// body; "Expect: 100-continue" is honoured), records it and hands it to the
// test's script, which writes whatever bytes it likes: a well-formed
// answer, a head and then nothing, half a chunk, garbage. The connection is
// closed when the script returns. Scripts can wait for gates the test opens
// (no sleeps) and can wait for the client to close its side, which is how a
// test sees that a dropped stream cancelled the upstream request.
//
// Threads: the upstream runs on its own io thread; requests() and the
// counters may be read from the test's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/runtime/event.h"
#include "net/server/http.h"

namespace zelm::pipeline::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SeenRequest {
  std::string method;
  std::string target;
  net::Headers headers;
  std::string body;
};

// A head with "Connection: close" and, when `length` is given, a
// Content-Length; without one the body is chunked when `chunked` is set,
// else it runs to the close.
inline std::string head(unsigned status, std::vector<std::pair<std::string, std::string>> headers = {},
                        std::optional<std::size_t> length = std::nullopt, bool chunked = false) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", status);
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (length) out += fmt::format("Content-Length: {}\r\n", *length);
  if (chunked && !length) out += "Transfer-Encoding: chunked\r\n";
  return out + "\r\n";
}

// A whole answer with a Content-Length.
inline std::string answer(unsigned status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  return head(status, std::move(headers), body.size()) + body;
}

inline std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

class UpstreamConn {
 public:
  explicit UpstreamConn(tcp::socket socket) : socket_(std::move(socket)) {}
  const SeenRequest& request() const { return request_; }

  // False once the client has gone. A script must not write again after
  // that: with this Asio's reactor a second write on a socket that has
  // failed waits for a readiness that never comes, and the script hangs.
  asio::awaitable<bool> write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  // Completes when the client has closed its side (or reset it).
  asio::awaitable<void> wait_client_close() {
    char buf[512];
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
  }

  // Reads one request; false when the client sent none.
  asio::awaitable<bool> read_request() {
    auto [ec, n] = co_await asio::async_read_until(socket_, buffer_, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    std::string all(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
    std::string headtext = all.substr(0, n);
    buffer_.consume(n);
    std::size_t line_end = headtext.find("\r\n");
    std::string line = headtext.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    request_.method = line.substr(0, sp1);
    request_.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (pos < headtext.size()) {
      auto end = headtext.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      std::string field = headtext.substr(pos, end - pos);
      auto colon = field.find(':');
      std::string value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request_.headers.add(field.substr(0, colon), value);
      pos = end + 2;
    }
    if (auto expect = request_.headers.get("expect"); expect && net::iequals(*expect, "100-continue")) {
      if (!co_await write("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
    }
    std::size_t length = 0;
    if (auto cl = request_.headers.get("content-length")) length = std::stoul(std::string(*cl));
    if (length > buffer_.size()) {
      auto [ec2, m] = co_await asio::async_read(socket_, buffer_, asio::transfer_exactly(length - buffer_.size()),
                                                asio::as_tuple(asio::use_awaitable));
      (void)m;
      if (ec2) co_return false;
    }
    request_.body.assign(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + length);
    buffer_.consume(length);
    co_return true;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  asio::streambuf buffer_;
  SeenRequest request_;
};

using Script = std::function<asio::awaitable<void>(UpstreamConn&)>;

// A gate a script waits on until the test opens it.
using Gate = std::shared_ptr<runtime::OneShotEvent>;
inline Gate make_gate() { return std::make_shared<runtime::OneShotEvent>(); }

class FakeUpstream {
 public:
  explicit FakeUpstream(Script script)
      : script_(std::move(script)),
        guard_(asio::make_work_guard(io_)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeUpstream() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  [[nodiscard]] std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  [[nodiscard]] std::string url(std::string_view path) const { return origin() + std::string(path); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  [[nodiscard]] std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Scripts that have returned.
  [[nodiscard]] int finished() const { return finished_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto conn = std::make_unique<UpstreamConn>(std::move(socket));
    if (!co_await conn->read_request()) co_return;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(conn->request());
    }
    co_await script_(*conn);
    conn->close();
    ++finished_;
  }

  Script script_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;  // GUARDED_BY(mutex_)
  std::atomic<int> finished_{0};
};

}  // namespace zelm::pipeline::testing
