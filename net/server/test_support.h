// net/server/test_support.h: a Server on loopback with its own io threads,
// for the unit tests and the fuzz entry.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/runtime/event.h"
#include "net/server/response_stream.h"
#include "net/server/server.h"

namespace zelm::net::testing {

// Answers "echo <method> <path> <body size>" and takes bodies up to 100 bytes.
inline Service echo_service() {
  Service s;
  s.body_plan = [](const Request&) { return BodyPlan{.limit = 100}; };
  s.handle = [](Request r) -> boost::asio::awaitable<Response> {
    if (r.body_too_large) co_return make_response(413, "text/plain", "too large\n");
    co_return make_response(200, "text/plain",
                            "echo " + r.method + " " + r.path + " " + std::to_string(r.body.size()) + "\n");
  };
  return s;
}

// The echo service with a body limit of `limit`, recording each request it
// is given as "<path> <body size>" (or "<path> too large"). Requests for
// "/hold" are answered only once `open` is set.
struct RecordingService {
  std::mutex mutex;
  std::vector<std::string> handled;  // GUARDED_BY(mutex)
  std::atomic<bool> open{false};

  Service service(std::uint64_t limit) {
    Service s = echo_service();
    s.body_plan = [limit](const Request&) { return BodyPlan{.limit = limit}; };
    auto inner = s.handle;
    s.handle = [this, inner](Request r) -> boost::asio::awaitable<Response> {
      {
        std::lock_guard lock(mutex);
        handled.push_back(r.path + (r.body_too_large ? " too large" : " " + std::to_string(r.body.size())));
      }
      boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
      while (r.path == "/hold" && !open) {
        poll.expires_after(std::chrono::milliseconds(1));
        co_await poll.async_wait(boost::asio::use_awaitable);
      }
      co_return co_await inner(std::move(r));
    };
    return s;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return handled;
  }
};

// Body plans by path, for the counting and admission tests:
//   "/count": keeps 100 bytes, counts a longer body up to 1,000;
//   "/admit": keeps 100 bytes and counts to 1,000, after an admission check
//     that waits for `gate` when the head has "x-hold", then refuses a head
//     with "x-refuse" (403 "refused\n") and lets any other through;
//   "/sized/<n>": answers the stream "alpha", "beta" (9 bytes) declared as
//     n bytes long;
//   anything else: keeps 100 bytes.
// Every request the service gets is answered and recorded as
// "<path> seen <body_seen> large <0|1> kept <body size>".
struct PlanService {
  std::mutex mutex;
  std::vector<std::string> handled;  // GUARDED_BY(mutex)
  std::atomic<int> checks{0};
  std::atomic<int> holding{0};
  runtime::OneShotEvent gate;

  class Chunks final : public ResponseStream {
   public:
    boost::asio::awaitable<std::optional<std::expected<SharedChunk, std::string>>> next() override {
      if (next_ >= 2) co_return std::nullopt;
      co_return std::make_shared<const std::string>(next_++ == 0 ? "alpha" : "beta");
    }
    bool ready() const override { return true; }

   private:
    int next_ = 0;
  };

  Service service() {
    Service s;
    s.body_plan = [this](const Request& head) {
      BodyPlan plan{.limit = 100};
      if (head.path == "/count" || head.path == "/admit") plan.count_to = 1000;
      if (head.path == "/admit") {
        plan.admit = [this](Request h) -> boost::asio::awaitable<std::optional<Response>> {
          ++checks;
          if (h.headers.contains("x-hold")) {
            ++holding;
            (void)co_await gate.wait();
          }
          if (h.headers.contains("x-refuse")) co_return make_response(403, "text/plain", "refused\n");
          co_return std::nullopt;
        };
      }
      return plan;
    };
    s.handle = [this](Request r) -> boost::asio::awaitable<Response> {
      std::string line = r.path + " seen " + std::to_string(r.body_seen) + " large " +
                         (r.body_too_large ? "1" : "0") + " kept " + std::to_string(r.body.size());
      {
        std::lock_guard lock(mutex);
        handled.push_back(line);
      }
      if (r.path.starts_with("/sized/")) {
        Response answer = make_response(200, "text/plain", "");
        answer.stream = std::make_shared<Chunks>();
        answer.stream_length = std::stoull(r.path.substr(7));
        co_return answer;
      }
      co_return make_response(200, "text/plain", line + "\n");
    };
    return s;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return handled;
  }
  void wait_for_holders(int n) const {
    while (holding.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// The listener runs on an io_context with two threads. With
// `connection_contexts` > 0, connections are spread over that many further
// io_contexts of one thread each (as the process runtime does); otherwise
// each gets a strand of the listener's io_context.
class LoopbackServer {
 public:
  explicit LoopbackServer(Service service, ServerOptions options = {}, std::size_t connection_contexts = 0) {
    for (std::size_t i = 0; i < connection_contexts; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      options.connection_executors.push_back(contexts_.back()->get_executor());
    }
    auto bound = Server::bind(io_.get_executor(),
                              boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                              std::move(service), std::move(options));
    server_ = *bound;
    auto served = std::make_shared<std::promise<void>>();
    served_ = served->get_future().share();
    boost::asio::co_spawn(
        io_,
        [s = server_, served]() -> boost::asio::awaitable<void> {
          (void)co_await s->serve();
          served->set_value();
        },
        boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    for (auto& context : contexts_) {
      guards_.push_back(boost::asio::make_work_guard(*context));
      threads_.emplace_back([&io = *context] { io.run(); });
    }
  }
  // The listener ends first (no accept still holds a socket of another
  // context); the connection contexts are freed before the listener's.
  ~LoopbackServer() {
    stop_and_wait(std::chrono::milliseconds(0));
    guards_.clear();
    io_.stop();
    for (auto& context : contexts_) context->stop();
    for (auto& t : threads_) t.join();
  }
  [[nodiscard]] std::uint16_t port() const { return server_->local_endpoint().port(); }

  // Stops the listener and blocks until serve() has finished its drain.
  void stop_and_wait(std::optional<std::chrono::steady_clock::duration> grace) {
    server_->stop(grace);
    served_.wait();
  }

  // Sends `bytes`, half-closes, and answers everything the server wrote
  // before it closed.
  [[nodiscard]] std::string exchange(std::string_view bytes) const { return talk(bytes, true); }
  // Sends `bytes` and keeps its side open: answers everything the server
  // wrote before it closed (its timeouts end such a connection).
  [[nodiscard]] std::string exchange_open(std::string_view bytes) const { return talk(bytes, false); }

 private:
  std::string talk(std::string_view bytes, bool half_close) const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ec);
    if (ec) return {};
    boost::asio::write(socket, boost::asio::buffer(bytes), ec);
    if (half_close) socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    std::string out;
    char buf[4096];
    for (;;) {
      std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  boost::asio::io_context io_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::shared_ptr<Server> server_;
  std::shared_future<void> served_;
  std::vector<std::thread> threads_;
};

}  // namespace zelm::net::testing
