#include "net/runtime/span_executor.h"

#include <utility>

#include "base/log/span_handover.h"
#include "net/runtime/span_slot_executor.h"

namespace zelm::runtime {

namespace asio = boost::asio;

namespace span_slot {
namespace {
thread_local SpanSlot* t_running = nullptr;
}  // namespace

SpanSlot* running() { return t_running; }

HandlerScope::HandlerScope(SpanSlot* slot)
    : previous_slot_(std::exchange(t_running, slot)), previous_span_(log::replace_current_span(slot->span.get())) {}

HandlerScope::~HandlerScope() {
  t_running = previous_slot_;
  (void)log::replace_current_span(previous_span_);
}

}  // namespace span_slot

namespace {

using span_slot::Executor;
using span_slot::Plain;
using span_slot::Tracked;

// The slot of `executor` and the executor under it, for the forms a task's
// executor takes; a slotted form not listed here is treated as unslotted.
struct Unwrapped {
  const SpanSlot* slot = nullptr;
  asio::any_io_executor inner;
};

template <typename Inner>
bool unwrap_as(const asio::any_io_executor& executor, Unwrapped& out) {
  const auto* slotted = executor.target<Executor<Inner>>();
  if (slotted == nullptr) return false;
  out.slot = slotted->slot().get();
  out.inner = slotted->inner();
  return true;
}

Unwrapped unwrap(const asio::any_io_executor& executor) {
  Unwrapped out;
  if (unwrap_as<Plain>(executor, out) || unwrap_as<Tracked>(executor, out) ||
      unwrap_as<asio::any_io_executor>(executor, out)) {
    return out;
  }
  out.inner = executor;
  return out;
}

// The slotted executor over `inner`, concrete where the inner one is an
// io_context's (a handler then goes through one type-erased call, not two).
asio::any_io_executor slotted(const asio::any_io_executor& inner, std::shared_ptr<SpanSlot> slot) {
  if (const auto* plain = inner.target<Plain>()) return Executor<Plain>(*plain, std::move(slot));
  if (const auto* tracked = inner.target<Tracked>()) return Executor<Tracked>(*tracked, std::move(slot));
  return Executor<asio::any_io_executor>(inner, std::move(slot));
}

}  // namespace

asio::any_io_executor with_span_slot(const asio::any_io_executor& executor) {
  Unwrapped under = unwrap(executor);
  auto slot = std::make_shared<SpanSlot>();
  if (under.slot != nullptr) slot->span = under.slot->span;
  return slotted(under.inner, std::move(slot));
}

bool has_span_slot(const asio::any_io_executor& executor) { return unwrap(executor).slot != nullptr; }

TaskLogSpan::TaskLogSpan(std::shared_ptr<const log::Span> span) {
  SpanSlot* running = span_slot::running();
  if (running == nullptr) return;
  slot_ = running->shared_from_this();
  (void)log::replace_current_span(span.get());
  previous_ = std::exchange(slot_->span, std::move(span));
}

TaskLogSpan::~TaskLogSpan() {
  if (!slot_) return;
  // The task's own handlers restore the thread's span after them; a scope
  // ended elsewhere (a coroutine frame destroyed at shutdown) leaves the
  // thread's span alone.
  if (span_slot::running() == slot_.get()) (void)log::replace_current_span(previous_.get());
  slot_->span = std::move(previous_);
}

}  // namespace zelm::runtime
