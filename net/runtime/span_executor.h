// net/runtime/span_executor.h: the log span of a task.
//
// with_span_slot() gives an executor a span slot of its own: every handler
// it runs (the first run of a coroutine spawned on it, and every
// resumption after an asynchronous wait) runs with the slot's span as the
// thread's current log span (base/log/log.h), and so does every handler of
// an executor derived from it (a strand, a required or preferred variant,
// the `this_coro::executor` of what the coroutine awaits or co_spawns).
// The thread's previous span is restored after each handler, so nothing
// else on that thread ever logs inside it. The net server starts each
// connection's task (and each HTTP/2 stream's) on such an executor.
//
// TaskLogSpan, made inside a handler of a slotted task, puts a span in the
// task's slot for its lifetime: the task logs inside it from there on, on
// whichever thread resumes it, until the scope ends, and the task's
// previous span comes back. Outside a slotted task it does nothing. It is
// for the slotted task's own coroutines: a task on an unslotted executor
// that happens to run inline inside another task's handler would set that
// other task's slot.
//
// A slotted executor of an io_context built for one thread is still that
// context's own (own_thread_context() answers the context): work placed on
// it runs inline, as on the plain executor.
//
// Task::spawn on a slotted executor gives the new task a slot of its own,
// starting with the span its spawner's slot holds, so that work which
// outlives the spawning scope (a background recording task, a streamed
// relay) keeps its span while the spawner's moves on.
//
// Threads: a slot belongs to its task; TaskLogSpan is made and ended on
// the task's handlers.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/log/log.h"

namespace zelm::runtime {

struct SpanSlot;

// A copy of `executor` with a slot of its own. When `executor` already has
// one, the new slot starts with the span it holds; otherwise empty.
[[nodiscard]] boost::asio::any_io_executor with_span_slot(const boost::asio::any_io_executor& executor);

// Whether `executor` carries a span slot.
[[nodiscard]] bool has_span_slot(const boost::asio::any_io_executor& executor);

class TaskLogSpan {
 public:
  explicit TaskLogSpan(std::shared_ptr<const log::Span> span);
  ~TaskLogSpan();
  TaskLogSpan(const TaskLogSpan&) = delete;
  TaskLogSpan& operator=(const TaskLogSpan&) = delete;

 private:
  std::shared_ptr<SpanSlot> slot_;  // null outside a slotted task
  std::shared_ptr<const log::Span> previous_;
};

}  // namespace zelm::runtime
