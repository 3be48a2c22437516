#include "hub/backends/probe.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/client/http_client.h"

namespace zelm::backend_supervisor {

namespace asio = boost::asio;

asio::awaitable<std::optional<unsigned>> probe_status(std::string url, std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.environment_proxy = false;
  options.max_redirects = 0;
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, options);
  if (!client) co_return std::nullopt;
  net::ClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  auto answered = co_await client->open(std::move(request));
  if (!answered) co_return std::nullopt;
  co_return answered->status;
}

asio::awaitable<bool> probe_health(std::string url) {
  auto status = co_await probe_status(std::move(url), std::chrono::milliseconds(600));
  co_return status.has_value();
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zelm::backend_supervisor
