// hub/state/sink_fanout.h: appending an event that the external audit
// sinks receive too.
//
//   (void)co_await state::append_to_chain_and_sinks(state, std::move(event));
//
// The event is appended to the chain; once committed it goes to every
// loaded sink (audit::emit_audit_to_sinks), which never makes the caller
// wait. Without a loaded sink the plain append is used; without an audit log
// nothing happens and the result is success with seq 0.
//
// Threads: any coroutine.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "hub/audit/async_append.h"
#include "hub/audit/fanout.h"
#include "hub/state/hub_state.h"

namespace zelm::state {

inline boost::asio::awaitable<audit::AppendResult> append_to_chain_and_sinks(const HubState& state,
                                                                              audit::AuditEvent event) {
  if (state.sinks && !state.sinks->sinks.empty()) {
    std::shared_ptr<const audit::MultiSink> sinks = state.sinks;
    co_return co_await audit::async_emit_to_sinks(std::move(sinks), std::move(event));
  }
  if (!state.audit) co_return audit::AppendResult(0);
  co_return co_await audit::async_append(*state.audit, std::move(event));
}

}  // namespace zelm::state
