/*
 * Probes a list of connector URLs in turn and publishes the results as one map. The spawned task
 * owns a loop that builds an HTTP client, then on each tick fetches the current targets, awaits a
 * full cycle and stores its map. Readers share only the swappable holder, so they do not see a
 * half-built map.
 */
#include "hub/process/health_checks.h"

#include <boost/asio/this_coro.hpp>

#include "base/log/log.h"
#include "hub/upstream/proxy_call.h"
#include "net/runtime/periodic.h"

namespace zelm::process {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zelm_hub";

// Only the answer's head is awaited; dropping the body stream stops the
// transfer, so a large or endless body costs nothing.
asio::awaitable<bool> probe(const net::HttpClient& client, const std::string& url, std::chrono::milliseconds timeout) {
  net::ClientRequest request;
  request.url = url;
  request.timeout = timeout;
  auto head = co_await client.open(std::move(request));
  // A failed request leaves `head` false and stops the test before the status is read. 204 passes,
  // 302 does not.
  co_return head && head->status >= 200 && head->status <= 299;
}

asio::awaitable<void> health_loop(std::chrono::steady_clock::duration period, HealthTargets targets,
                                  std::shared_ptr<runtime::Swappable<state::ConnectorHealthMap>> health) {
  auto executor = co_await asio::this_coro::executor;
  net::ClientOptions options;
  options.timeout = kHealthCheckTimeout;
  auto client = net::HttpClient::create(executor, options);
  if (!client) client = net::HttpClient::create(executor);
  if (!client) co_return;
  // Captures by reference, which holds because the client, targets and map holder live in this
  // coroutine's frame, suspended until run_periodic ends.
  auto tick = [&]() -> asio::awaitable<void> {
    health->store(co_await health_cycle(*client, targets(), kHealthCheckTimeout));
  };
  co_await runtime::run_periodic(period, tick);
}

}  // namespace

// `client` is only borrowed and must outlive the awaited cycle; `targets` is taken by value and
// lives in the coroutine.
asio::awaitable<state::ConnectorHealthMap> health_cycle(const net::HttpClient& client, std::vector<HealthTarget> targets,
                                                        std::chrono::milliseconds timeout) {
  state::ConnectorHealthMap results;
  // One probe at a time, so slow targets add up: ten that each use a 5 s limit take 50 s, longer
  // than the 30 s period.
  for (const auto& target : targets) {
    bool healthy = co_await probe(client, target.check_url, timeout);
    if (!healthy) {
      log::warn(kTarget, kHealthCheckFailed,
                {{"connector", target.id}, {"url", pipeline::proxy::redact_url(target.check_url)}});
    }
    results[target.id] = healthy;
  }
  co_return results;
}

runtime::Task spawn_health_checks(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period,
                                  HealthTargets targets,
                                  std::shared_ptr<runtime::Swappable<state::ConnectorHealthMap>> health,
                                  runtime::Task::ErrorHandler on_error) {
  return runtime::Task::spawn(executor, health_loop(period, std::move(targets), std::move(health)),
                              std::move(on_error));
}

}  // namespace zelm::process
