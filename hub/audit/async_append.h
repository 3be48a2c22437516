// hub/audit/async_append.h: awaiting an append from a coroutine.
//
//   AppendResult seq = co_await audit::async_append(*log, std::move(event));
//
// The coroutine suspends while the writer thread stores the event and is
// resumed on its own executor with the outcome; the io thread is free
// meanwhile. Header-only so that the audit library itself needs no Asio.
//
// Coroutines whose executor belongs to an io_context are resumed through
// one `ContextResumer` per context (a service of it): a commit's
// completions for that context join the resumer's list, and one handler
// posted to the context resumes everything on the list when it runs, in
// chain order. A handler already waiting there takes the completions of
// later commits along, so however many commits end while the io thread is
// busy, it is woken at most once and takes its scheduler lock once for
// them. Other executors get one post per event.
//
// The append goes through AuditLog::append_here_if_idle(): with inline
// commits on and the writer idle, the event is stored on the coroutine's
// own thread together with whatever other threads queued meanwhile, and
// the resumer's handler is posted from that thread to its own context (no
// other thread is woken for this coroutine), so the coroutine resumes with
// the next handler its thread runs, never inside the append.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/audit/audit_log.h"
#include "hub/audit/fanout.h"
#include "hub/audit/records.h"

namespace zelm::audit {

namespace internal {
// Resumes the handler on its executor: queued there, or, `in_place`, run
// at once when called on that executor's thread (the resumer's batch runs
// there) and queued otherwise.
template <bool in_place, class Handler>
AppendCallback resume_on_executor(Handler handler) {
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work)](AppendResult result) mutable {
    auto executor = work.get_executor();
    if constexpr (in_place) {
      boost::asio::dispatch(executor, boost::asio::append(std::move(handler), std::move(result)));
    } else {
      boost::asio::post(executor, boost::asio::append(std::move(handler), std::move(result)));
    }
    work.reset();
  };
}

// The completion target of one io_context: batches join one list, and a
// handler is posted only when none is waiting to run it.
class ContextResumer final : public boost::asio::execution_context::service, public CompletionTarget {
 public:
  inline static boost::asio::execution_context::id id;
  explicit ContextResumer(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context),
        executor_(static_cast<boost::asio::io_context&>(context).get_executor()) {}

  void run_elsewhere(std::vector<Ready> batch) override {
    bool post;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        waiting_.swap(batch);
      } else {
        for (Ready& ready : batch) waiting_.push_back(std::move(ready));
      }
      post = !std::exchange(posted_, true);
    }
    if (post) boost::asio::post(executor_, [this] { resume_waiting(); });
  }

 private:
  void resume_waiting() {
    std::vector<Ready> now;
    {
      std::lock_guard lock(mutex_);
      now.swap(waiting_);
      posted_ = false;
    }
    for (Ready& ready : now) ready.done(std::move(ready.result));
  }
  void shutdown() override {}
  boost::asio::io_context::executor_type executor_;
  std::mutex mutex_;
  std::vector<Ready> waiting_;  // GUARDED_BY(mutex_), in chain order
  bool posted_ = false;         // GUARDED_BY(mutex_): a handler will run waiting_
};

// The io_context an executor is a plain executor of, or null (a strand,
// another kind of context).
template <class Executor>
boost::asio::io_context* io_context_of(const Executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if constexpr (std::is_same_v<Executor, IoExecutor>) {
    return &executor.context();
  } else if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    const IoExecutor* io = executor.template target<IoExecutor>();
    return io != nullptr ? &io->context() : nullptr;
  } else {
    return nullptr;
  }
}

template <class Handler>
void append_resuming(AuditLog& log, AuditEvent event, Handler handler) {
  boost::asio::io_context* io = io_context_of(boost::asio::get_associated_executor(handler));
  if (io == nullptr) {
    log.append_here_if_idle(std::move(event), resume_on_executor<false>(std::move(handler)), nullptr);
    return;
  }
  auto done = resume_on_executor<true>(std::move(handler));
  CompletionTarget* target = &boost::asio::use_service<ContextResumer>(*io);
  log.append_here_if_idle(std::move(event), std::move(done), target);
}
}  // namespace internal

template <class Token = const boost::asio::use_awaitable_t<>&>
auto async_append(AuditLog& log, AuditEvent event, Token&& token = boost::asio::use_awaitable) {
  return boost::asio::async_initiate<Token, void(AppendResult)>(
      [&log](auto handler, AuditEvent ev) { internal::append_resuming(log, std::move(ev), std::move(handler)); },
      token, std::move(event));
}

template <class Token = const boost::asio::use_awaitable_t<>&>
auto async_emit_to_sinks(std::shared_ptr<const MultiSink> sinks, AuditEvent event,
                         Token&& token = boost::asio::use_awaitable) {
  return boost::asio::async_initiate<Token, void(AppendResult)>(
      [sinks = std::move(sinks)](auto handler, AuditEvent ev) {
        emit_audit_to_sinks(sinks, std::move(ev), internal::resume_on_executor<false>(std::move(handler)));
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
