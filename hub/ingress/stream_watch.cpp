#include "hub/ingress/stream_watch.h"

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/audit/async_append.h"
#include "hub/auth/authenticate.h"
#include "hub/guards/policy_state.h"
#include "hub/pipeline/contract.h"
#include "hub/state/sink_fanout.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

StreamEnding lost(std::string_view reason) {
  return StreamEnding(net::kWsClosePolicy, std::string(reason), true);
}

}  // namespace

asio::awaitable<std::optional<StreamEnding>> check_standing(const StreamSession& session) {
  const state::HubState& state = session.state;
  if (state.blocklist && state.blocklist->is_banned(session.principal)) co_return lost(kEndedBanned);
  if (state.auth) {
    auto who = co_await auth::authenticate_request(*state.auth, session.credential);
    if (!who || who->principal != session.principal) co_return lost(kEndedRevoked);
  }
  if (!session.agent && (state.policy == nullptr || !guards::acl_allows(*state.policy, session.principal,
                                                                        session.groups, session.connector_id))) {
    co_return lost(kEndedNotGranted);
  }
  co_return std::nullopt;
}

asio::awaitable<StreamEnding> watch_stream(const StreamSession& session, const StreamActivity& activity,
                                           StreamBounds bounds) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto deadline = activity.started + bounds.lifetime;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto next = std::min(now + bounds.check_interval, deadline);
    if (activity.busy == 0) next = std::min(next, activity.last + bounds.idle);
    tick.expires_at(next);
    (void)co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    if (activity.closing) continue;
    now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return StreamEnding{net::kWsCloseGoingAway, std::string(kEndedLifetime), false};
    if (activity.busy == 0 && now >= activity.last + bounds.idle) {
      co_return StreamEnding{net::kWsCloseGoingAway, std::string(kEndedIdle), false};
    }
    auto standing = co_await check_standing(session);
    if (standing && !activity.closing) co_return std::move(*standing);
  }
}

asio::awaitable<void> record_stream_ended(const StreamSession& session, const StreamEnding& ending) {
  if (!session.state.audit) co_return;
  audit::AuditEvent event;
  event.request_id = pipeline::next_pipeline_request_id();
  event.kind = audit::EventKind::Error;
  event.fields.principal = session.principal;
  event.fields.source_ip = session.source_ip;
  event.fields.message = std::string(session.agent ? kAgentStreamEndedPrefix : kStreamEndedPrefix) +
                         session.connector_id + " reason=" + ending.reason;
  // A session's end goes where its open and close events go: the chain and
  // the external sinks.
  (void)co_await state::append_to_chain_and_sinks(session.state, std::move(event));
}

}  // namespace zelm::ingress
