// net/runtime/span_slot_executor.h: the executor behind with_span_slot(),
// for the runtime's own sources (own_thread.cpp looks through it).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "base/log/log.h"

namespace zelm::runtime {

struct SpanSlot : std::enable_shared_from_this<SpanSlot> {
  std::shared_ptr<const log::Span> span;
};

namespace span_slot {

// The slot whose handler runs on this thread now, if any.
[[nodiscard]] SpanSlot* running();

// For one handler: makes `slot` the running one and its span the thread's.
class HandlerScope {
 public:
  explicit HandlerScope(SpanSlot* slot);
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  SpanSlot* previous_slot_;
  const log::Span* previous_span_;
};

// Forwards every property to the wrapped executor and wraps what comes
// back, so a required or preferred variant (blocking.never, a tracked work
// count, a continuation hint) still runs in the slot.
template <typename Inner>
class Executor {
 public:
  Executor(Inner inner, std::shared_ptr<SpanSlot> slot) noexcept : inner_(std::move(inner)), slot_(std::move(slot)) {}

  template <typename Property>
    requires boost::asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& property) const {
    return boost::asio::query(inner_, property);
  }

  template <typename Property>
    requires boost::asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& property) const {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, property))>;
    return Executor<Next>(boost::asio::require(inner_, property), slot_);
  }

  template <typename Property>
    requires boost::asio::can_prefer<const Inner&, const Property&>::value
  auto prefer(const Property& property) const {
    using Next = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
    return Executor<Next>(boost::asio::prefer(inner_, property), slot_);
  }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute([slot = slot_, f = std::forward<Function>(f)]() mutable {
      HandlerScope scope(slot.get());
      std::move(f)();
    });
  }

  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
  [[nodiscard]] const std::shared_ptr<SpanSlot>& slot() const noexcept { return slot_; }

  friend bool operator==(const Executor& a, const Executor& b) noexcept {
    return a.inner_ == b.inner_ && a.slot_ == b.slot_;
  }
  friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<SpanSlot> slot_;
};

// The io_context's executor as a task gets it, and as its work guard holds it.
using Plain = boost::asio::io_context::executor_type;
using Tracked = boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>;

}  // namespace span_slot
}  // namespace zelm::runtime
