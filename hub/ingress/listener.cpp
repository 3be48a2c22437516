/*
 * Brings up the public listener and runs it until shutdown. serve_ingress first settles the
 * provisioning guard and the TLS context, then binds, fills the route table and serves, while a
 * second coroutine waits for the shutdown signal and stops the server. The table sits behind a
 * shared pointer that the forwarding handlers hold, so the server can be bound while the table is
 * still empty. A failed certificate load, bind, table build or serve ends the coroutine with an
 * error; a provisioning problem is only logged and leaves the guard empty.
 */
#include "hub/ingress/listener.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "hub/ingress/request_info.h"
#include "net/server/server.h"
#include "net/server/tls.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "zelm_hub::ingress";
// How a health check opens its connection.
constexpr std::string_view kHealthCheckStart = "GET /healthz ";
// TLS files are small; anything larger is not a certificate or key.
constexpr std::uint64_t kMaxPemBytes = 1 << 20;

Result<std::shared_ptr<asio::ssl::context>> load_tls(const std::string& cert, const std::string& key) {
  auto wrap = [&](Error e) {
    return std::unexpected(
        std::move(e).context(fmt::format(kLoadCertKeyContext, cert, key)).context(std::string(kLoadTlsContext)));
  };
  auto cert_text = fs::read_file(cert, kMaxPemBytes);
  // Only the message of a read error is kept, in a fresh Error; the error of make_tls_context
  // below is passed on whole.
  if (!cert_text) return wrap(Error(cert_text.error().message()));
  auto key_text = fs::read_file(key, kMaxPemBytes);
  if (!key_text) return wrap(Error(key_text.error().message()));
  auto ctx = net::make_tls_context(*cert_text, *key_text);
  if (!ctx) return wrap(std::move(ctx.error()));
  return std::move(*ctx);
}

}  // namespace

asio::ip::tcp::endpoint endpoint_of(const config::SocketAddr& a) {
  if (a.family == config::SocketAddr::Family::V4) {
    // An IPv4 address occupies the first four bytes of the array; the rest is ignored.
    asio::ip::address_v4::bytes_type b{a.address[0], a.address[1], a.address[2], a.address[3]};
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  // std::copy checks no bounds and `b` starts uninitialised, so the source must hold exactly the
  // 16 bytes of an IPv6 address.
  std::copy(a.address.begin(), a.address.end(), b.begin());
  return {asio::ip::address_v6(b), a.port};
}

// `name` comes without its dollar sign, which the format text supplies.
std::string provision_unset_message(std::string_view name) {
  return fmt::format(
      "provisioning.secret references ${} but it's not set; /v1/getQuorAuthTmpForDemo will NOT be registered", name);
}

// A secret that starts with '$' is a reference: "$SET" is replaced by the value of SET, and any
// other text is the secret itself. The lookup happens once, so a variable that holds "$OTHER"
// yields that very text.
std::optional<ProvisionGuard> provision_guard(
    const std::optional<config::ProvisioningCfg>& section,
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  if (!section) return std::nullopt;
  std::string candidate = section->secret;
  if (candidate.starts_with('$')) {
    std::string name = candidate.substr(1);
    auto value = getenv(name);
    // A value that is not UTF-8 is treated as unset and shares its message.
    if (!value || !text::is_valid_utf8(*value)) {
      log::error(kTarget, provision_unset_message(name));
      return std::nullopt;
    }
    candidate = std::move(*value);
  }
  // Blank by any white space, not only ASCII: a secret of no-break spaces
  // guards nothing either.
  if (text::trim_unicode_space(candidate).empty()) {
    log::error(kTarget, kProvisionEmpty);
    return std::nullopt;
  }
  // Only the blank test trims; the secret keeps its surrounding spaces, and callers have to
  // present them too.
  return ProvisionGuard{.secret = std::move(candidate), .token_file = section->token_file,
                        .principal = section->principal};
}

asio::awaitable<Result<void>> serve_ingress(std::shared_ptr<const config::Config> config, state::HubState state,
                                            std::function<asio::awaitable<void>()> shutdown,
                                            std::vector<asio::any_io_executor> connection_executors,
                                            SuppliedRoutes supplied, asio::any_io_executor priority_executor) {
  // This reference stays valid across every suspension because the `config` parameter lives in the
  // coroutine frame.
  const config::Server& server = config->server;
  std::uint64_t body_limit = server.max_request_body_bytes;
  auto guard = provision_guard(config->provisioning, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, since later changes to the environment may overwrite the storage getenv
    // points to.
    return std::string(v);
  });

  // This flag also picks the order of bind and table build, the start-up message and the error
  // contexts below.
  const bool https = server.tls_cert && server.tls_key;
  net::ServerOptions options;
  options.connection_executors = std::move(connection_executors);
  // A default-constructed executor tests false, and then no request is marked as priority.
  if (priority_executor) {
    options.priority_executor = std::move(priority_executor);
    options.priority_requests = {std::string(kHealthCheckStart)};
  }
  options.log_target = std::string(kTarget);
  if (https) {
    auto tls = load_tls(*server.tls_cert, *server.tls_key);
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    options.tls = std::move(*tls);
  }
  std::string bind_text = server.bind.to_string();
  // Logged before the bind, so this is the configured address; the one really bound is logged
  // further down.
  log::info(kTarget, https ? kHttpsListening : kHttpListening,
            {{"bind", bind_text}, {"max_body_bytes", body_limit}});

  // Plain HTTP binds before the route table is built, so a taken address
  // ends the start before any of the table's start-up duties run; HTTPS
  // binds when serving starts. The listener reaches the table through
  // `table`, which is filled before serve() accepts the first connection.
  auto table = std::make_shared<net::Service>();
  // The lambdas follow the pointer on each call, so they see the table once it is filled. Copying
  // the Service itself here would fix them to the empty one.
  net::Service forward{
      .body_plan = [table](const net::Request& head) { return table->body_plan(head); },
      .handle = [table](net::Request request) { return table->handle(std::move(request)); },
  };
  // May run only once, because it moves `guard` away; the two opposite tests of `https` below see
  // to that.
  auto build_table = [&]() -> Result<void> {
    auto service = build_public_router(state, body_limit, std::move(guard), server.models_from_proxy,
                                       config->paths.models_dir, supplied);
    if (!service) return std::unexpected(std::move(service.error()));
    *table = std::move(*service);
    return {};
  };
  if (https) {
    if (auto built = build_table(); !built) co_return built;
  }
  auto executor = co_await asio::this_coro::executor;
  auto bound = net::Server::bind(executor, endpoint_of(server.bind), std::move(forward), std::move(options));
  if (!bound) {
    // The system's text alone ("Address already in use") does not say
    // which address, so the configured one leads it.
    Error named = Error(fmt::format("{}: {}", server.bind.to_string(), bound.error().message()));
    // The new Error carries only text, so the causes of the old one are attached again in their
    // order.
    for (const std::string& cause : bound.error().causes()) named = std::move(named).caused_by(cause);
    co_return std::unexpected(std::move(named).context(std::string(https ? kHttpsServeContext : kHttpBindContext)));
  }
  std::shared_ptr<net::Server> listener = std::move(*bound);
  if (!https) {
    if (auto built = build_table(); !built) co_return built;
  }
  auto local = listener->local_endpoint();
  std::string addr = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                             : fmt::format("{}:{}", local.address().to_string(), local.port());
  log::info(kTarget, kListenerBound, {{"addr", addr}});

  // Runs beside serve() below. It holds its own reference to the listener, so stop() has a live
  // object even if serve() has already returned.
  asio::co_spawn(
      executor,
      [listener, shutdown]() -> asio::awaitable<void> {
        co_await shutdown();
        listener->stop(std::chrono::steady_clock::duration(kDrainGrace));
      },
      asio::detached);
  auto served = co_await listener->serve();
  if (!served) {
    co_return std::unexpected(std::move(served.error())
                                  .context(std::string(https ? kHttpsServeContext : kHttpServeContext)));
  }
  co_return Result<void>{};
}

}  // namespace zelm::ingress
