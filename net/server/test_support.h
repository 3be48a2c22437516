// net/server/test_support.h: a Server on loopback with its own io threads,
// for the unit tests and the fuzz entry.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/server/server.h"

namespace zelm::net::testing {

// Answers "echo <method> <path> <body size>" and takes bodies up to 100 bytes.
inline Service echo_service() {
  Service s;
  s.body_limit = [](const Request&) { return std::uint64_t{100}; };
  s.handle = [](Request r) -> boost::asio::awaitable<Response> {
    if (r.body_too_large) co_return make_response(413, "text/plain", "too large\n");
    co_return make_response(200, "text/plain",
                            "echo " + r.method + " " + r.path + " " + std::to_string(r.body.size()) + "\n");
  };
  return s;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(Service service, ServerOptions options = {}) {
    auto bound = Server::bind(io_.get_executor(),
                              boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                              std::move(service), std::move(options));
    server_ = *bound;
    boost::asio::co_spawn(io_, [s = server_]() -> boost::asio::awaitable<void> { (void)co_await s->serve(); },
                          boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopbackServer() {
    server_->stop(std::chrono::milliseconds(0));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  [[nodiscard]] std::uint16_t port() const { return server_->local_endpoint().port(); }

  // Sends `bytes`, half-closes, and answers everything the server wrote
  // before it closed.
  [[nodiscard]] std::string exchange(std::string_view bytes) const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ec);
    if (ec) return {};
    boost::asio::write(socket, boost::asio::buffer(bytes), ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    std::string out;
    char buf[4096];
    for (;;) {
      std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<Server> server_;
  std::vector<std::thread> threads_;
};

}  // namespace zelm::net::testing
