#include "net/runtime/span_executor.h"

#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace zelm::runtime {
namespace {

namespace asio = boost::asio;

// Forwards every property to the wrapped executor and wraps what comes back,
// so a required or preferred variant (blocking.never, a tracked work count,
// a continuation hint) still installs the span.
template <typename Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, std::shared_ptr<const log::Span> span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  template <typename Property>
    requires asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& property) const {
    return asio::query(inner_, property);
  }

  template <typename Property>
    requires asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& property) const {
    using Next = std::decay_t<decltype(asio::require(inner_, property))>;
    return SpanExecutor<Next>(asio::require(inner_, property), span_);
  }

  template <typename Property>
    requires asio::can_prefer<const Inner&, const Property&>::value
  auto prefer(const Property& property) const {
    using Next = std::decay_t<decltype(asio::prefer(inner_, property))>;
    return SpanExecutor<Next>(asio::prefer(inner_, property), span_);
  }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute([span = span_, f = std::forward<Function>(f)]() mutable {
      log::CurrentSpanScope scope(span.get());
      std::move(f)();
    });
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<const log::Span> span_;
};

}  // namespace

asio::any_io_executor with_log_span(const asio::any_io_executor& inner, std::shared_ptr<const log::Span> span) {
  return asio::any_io_executor(SpanExecutor<asio::any_io_executor>(inner, std::move(span)));
}

}  // namespace zelm::runtime
