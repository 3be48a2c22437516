// hub/audit/async_append.h: awaiting an append from a coroutine.
//
//   AppendResult seq = co_await audit::async_append(*log, std::move(event));
//
// The coroutine suspends while the writer thread stores the event and is
// resumed on its own executor with the outcome; the io thread is free
// meanwhile. Header-only so that the audit library itself needs no Asio.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/audit/audit_log.h"
#include "hub/audit/fanout.h"
#include "hub/audit/records.h"

namespace zelm::audit {

namespace internal {
template <class Handler>
AppendCallback resume_on_executor(Handler handler) {
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work)](AppendResult result) mutable {
    auto executor = work.get_executor();
    boost::asio::post(executor, boost::asio::append(std::move(handler), std::move(result)));
    work.reset();
  };
}
}  // namespace internal

template <class Token = const boost::asio::use_awaitable_t<>&>
auto async_append(AuditLog& log, AuditEvent event, Token&& token = boost::asio::use_awaitable) {
  return boost::asio::async_initiate<Token, void(AppendResult)>(
      [&log](auto handler, AuditEvent ev) { log.append(std::move(ev), internal::resume_on_executor(std::move(handler))); },
      token, std::move(event));
}

template <class Token = const boost::asio::use_awaitable_t<>&>
auto async_emit_to_sinks(std::shared_ptr<const MultiSink> sinks, AuditEvent event,
                         Token&& token = boost::asio::use_awaitable) {
  return boost::asio::async_initiate<Token, void(AppendResult)>(
      [sinks = std::move(sinks)](auto handler, AuditEvent ev) {
        emit_audit_to_sinks(sinks, std::move(ev), internal::resume_on_executor(std::move(handler)));
      },
      token, std::move(event));
}

// Appends one AdminMutation ("<action> <detail>") and answers the append's
// outcome; audit-first callers refuse their change on an error.
inline boost::asio::awaitable<AppendResult> append_admin_mutation(AuditLog& log, std::string principal,
                                                                 std::string action, std::string detail) {
  co_return co_await async_append(log, admin_mutation_event(std::move(principal), action, detail));
}

// Appends one AuthFailure for `surface`; a failed append is logged at WARN
// and never reaches the caller, which answers its refusal regardless.
inline boost::asio::awaitable<void> append_auth_failure(AuditLog& log, std::string surface,
                                                        std::optional<std::string> client_addr) {
  AppendResult result = co_await async_append(log, auth_failure_event(surface, std::move(client_addr)));
  if (!result) log_auth_failure_append_error(result.error(), surface);
}

}  // namespace zelm::audit
