#include "hub/runs/session.h"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text/utf8.h"
#include "hub/agents/catalog.h"
#include "hub/runs/runner.h"
#include "hub/agents/steps.h"
#include "hub/ingress/caller.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/infer_routes.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/request_info.h"
#include "hub/ingress/stream_route.h"
#include "hub/ingress/stream_watch.h"

namespace zelm::agents {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Channel = asio::experimental::channel<void(boost::system::error_code, std::optional<AgentStep>)>;
using SharedState = std::shared_ptr<const state::HubState>;

// How long a finished session waits for the client's answer to its Close.
constexpr std::chrono::seconds kCloseGrace{10};

// The client's reader: done once the client closed or the connection ended.
struct Reader {
  explicit Reader(const asio::any_io_executor& executor) : woken(executor) {}
  bool done = false;
  asio::steady_timer woken;

  asio::awaitable<void> wait(std::chrono::steady_clock::time_point until) {
    if (done) co_return;
    woken.expires_at(until);
    (void)co_await woken.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

// Reads and drops what the client sends after the prompt; its end closes
// the channel, which ends the relay and the loop's next send.
asio::awaitable<void> drain_client(net::WebSocket& client, std::shared_ptr<Channel> channel,
                                   std::shared_ptr<Reader> reader) {
  // The read is named, not tested inside the loop's condition (g++ 12
  // mishandles a co_await there).
  for (;;) {
    auto frame = co_await client.read();
    if (!frame) break;
  }
  reader->done = true;
  channel->close();
  reader->woken.cancel();
}

asio::awaitable<void> run_and_close(SharedState state, AgentManifest manifest, std::optional<std::string> credential,
                                    std::string prompt, std::shared_ptr<Channel> channel) {
  StepSink sink = [channel](AgentStep step) -> asio::awaitable<bool> {
    std::optional<AgentStep> item(std::move(step));
    auto [ec] = co_await channel->async_send(boost::system::error_code{}, std::move(item),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  co_await run_agent_loop(std::move(state), std::move(manifest), std::move(credential), std::move(prompt),
                          std::move(sink));
  // The end of the run, after its last step.
  std::optional<AgentStep> end;
  (void)co_await channel->async_send(boost::system::error_code{}, std::move(end), asio::as_tuple(asio::use_awaitable));
}

// The end of a run (its last step sent, or the loop gone): the session's
// Close frame at once, and the client's answer ends the reader. A client
// that does not answer within the grace is dropped.
asio::awaitable<void> close_after_run(net::WebSocket& client, const asio::any_io_executor& executor) {
  asio::steady_timer grace(executor);
  grace.expires_after(kCloseGrace);
  auto drop_when_silent = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) client.abort();  // the close under way then ends at once
  };
  co_await (client.close(net::WsClose(net::kWsCloseNormal, "")) || drop_when_silent());
}

asio::awaitable<net::Response> open_session(SharedState shared, ingress::RouteRequest routed) {
  auto id = ingress::decode_path_segment(routed.captures.at("agent_id"));
  if (!id) co_return ingress::invalid_url_response();
  auto query = ingress::parse_token_query(routed.request.query);
  if (!query) co_return ingress::query_refusal(query.error());
  if (auto refused = net::websocket_upgrade_refusal(routed.request)) co_return std::move(*refused);

  std::optional<std::string> credential = ingress::stream_credential(std::move(query->token), routed.request.headers);
  auto who = co_await ingress::authenticate_caller(*shared, credential, std::nullopt, routed.install);
  if (!who) {
    co_return who.error() == ingress::CallerRefusal::Banned
        ? net::make_response(403, ingress::kTextPlain, std::string(ingress::kForbiddenBody))
        : net::make_response(401, ingress::kTextPlain, std::string(ingress::kUnauthorizedBody));
  }
  std::optional<AgentManifest> manifest;
  if (shared->agents) {
    auto view = shared->agents->view();
    if (const AgentManifest* found = find_by_id(*view, *id)) manifest = *found;
  }
  if (!manifest) co_return net::make_response(404, ingress::kTextPlain, "agent '" + *id + "' not found\n");
  ingress::StreamSession session{
      .state = *shared,
      .principal = std::move(who->principal),
      .groups = std::move(who->groups),
      .email = std::move(who->email),
      .connector_id = manifest->id,
      .requested = *id,
      .credential = std::move(credential),
      .source_ip = ingress::client_ip(routed.request.peer, routed.request.headers, shared->trust_proxy_hops),
      .bounds = ingress::stream_bounds(*shared),
      .agent = true};
  co_return net::accept_websocket(
      [shared, manifest = std::move(*manifest), session = std::move(session)](net::WebSocket& client) {
        return ws_agent_session(client, shared, manifest, session);
      },
      ingress::stream_limits(*shared));
}

}  // namespace

asio::awaitable<void> ws_agent_session(net::WebSocket& client, SharedState state, AgentManifest manifest,
                                       ingress::StreamSession session) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, kStepChannelRoom);
  auto reader = std::make_shared<Reader>(executor);
  bool draining = false;  // drain_client runs and holds the connection
  ingress::StreamActivity activity;
  std::optional<ingress::StreamEnding> ending;

  auto relay = [&]() -> asio::awaitable<void> {
    auto first = co_await client.read();
    if (!first) {
      if (activity.closing) co_return;
      std::string refusal(kFirstMessageMustBePrompt);
      (void)co_await client.write(net::WsKind::Text, refusal);
      co_return;
    }
    std::string prompt =
        first->kind == net::WsKind::Text ? std::move(first->payload) : text::utf8_lossy(first->payload);
    first->held.reset();  // the prompt is the run's now
    ingress::BusyScope busy(activity);

    asio::awaitable<void> running =
        run_and_close(std::move(state), std::move(manifest), session.credential, std::move(prompt), channel);
    asio::co_spawn(executor, std::move(running), asio::detached);
    asio::awaitable<void> reading = drain_client(client, channel, reader);
    asio::co_spawn(executor, std::move(reading), asio::detached);
    draining = true;

    while (true) {
      auto [ec, step] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !step) break;
      std::string frame = encode_step(*step);
      auto sent = co_await client.write(net::WsKind::Text, frame);
      if (!sent) break;
      if (step->action == "done" || step->action == "error") break;
    }
  };
  // A ban, a revoked credential or a session bound ends the session with
  // its Close frame; the run stops at its next step.
  auto watch = [&]() -> asio::awaitable<void> {
    ingress::StreamEnding end = co_await ingress::watch_stream(session, activity, session.bounds);
    activity.closing = true;
    ending = std::move(end);
    net::WsClose how(ending->code, ending->reason);
    co_await client.close(std::move(how));
  };
  co_await (relay() || watch());
  channel->close();
  if (ending && ending->standing) co_await ingress::record_stream_ended(session, *ending);
  if (!draining) co_return;
  if (!ending) co_await close_after_run(client, executor);
  // The reader holds the connection: it must end before the session does.
  co_await reader->wait(std::chrono::steady_clock::now() + kCloseGrace);
  if (!reader->done) {
    client.abort();
    co_await reader->wait(std::chrono::steady_clock::time_point::max());
  }
}

ingress::Handler agent_stream_handler(SharedState state) {
  return [state](ingress::RouteRequest routed) { return open_session(state, std::move(routed)); };
}

}  // namespace zelm::agents
