#include "hub/admin/listener.h"

#include "hub/ingress/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.h"
#include "hub/admin/answers.h"
#include "hub/admin/routes.h"
#include "net/runtime/event.h"
#include "net/server/server.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<Result<void>> serve_admin(state::HubState state, config::SocketAddr bind,
                                          std::function<asio::awaitable<void>()> shutdown,
                                          std::vector<asio::any_io_executor> connection_executors,
                                          std::chrono::steady_clock::duration grace, SuppliedAdminRoutes supplied) {
  std::string bind_text = bind.to_string();
  auto router = build_admin_router(state, supplied);
  if (!router) co_return std::unexpected(std::move(router.error()));
  net::ServerOptions options;
  options.connection_executors = std::move(connection_executors);
  options.log_target = std::string(kLogTarget);
  auto executor = co_await asio::this_coro::executor;
  auto bound =
      net::Server::bind(executor, ingress::endpoint_of(bind), admin_service(std::move(*router)), std::move(options));
  if (!bound) co_return std::unexpected(std::move(bound.error()).context(fmt::format("{}{}", kAdminBindContext, bind_text)));
  std::shared_ptr<net::Server> listener = std::move(*bound);
  auto local = listener->local_endpoint();
  std::string addr = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                             : fmt::format("{}:{}", local.address().to_string(), local.port());
  log::info(kLogTarget, kAdminListenerUp, {{"bind", bind_text}, {"addr", addr}});

  asio::co_spawn(
      executor,
      [listener, shutdown, grace]() -> asio::awaitable<void> {
        co_await shutdown();
        listener->stop(grace);
      },
      asio::detached);
  // Serving runs as its own task, out of reach of this coroutine's
  // cancellation: cancelling a coroutine that awaits another spawned one
  // can touch the child's freed state when the child ends meanwhile
  // (Boost 1.81). An abort of this coroutine ends the wait and stops the
  // listener at once; a stop by the shutdown signal lets it drain first.
  auto ended = std::make_shared<runtime::OneShotEvent>();
  auto outcome = std::make_shared<Result<void>>();
  asio::co_spawn(
      executor, [listener]() -> asio::awaitable<Result<void>> { co_return co_await listener->serve(); },
      [ended, outcome](std::exception_ptr error, Result<void> served) {
        *outcome = error ? fail("admin listener failed") : std::move(served);
        ended->set();
      });
  if (!co_await ended->wait()) {
    listener->stop(std::chrono::steady_clock::duration::zero());
    co_return Result<void>{};
  }
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()).context(std::string(kAdminServeContext)));
  co_return Result<void>{};
}

}  // namespace zelm::admin
