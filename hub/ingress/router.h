// hub/ingress/router.h: exact path patterns with captures, per method.
//
// A pattern is "/" followed by segments; a segment is literal text or one
// whole capture "{name}". Matching is exact (a trailing slash counts); where
// a literal and a capture compete at a position, the literal wins. Every GET
// binding also answers HEAD. A path bound for other methods only is
// answered 405 with Allow; an unbound path goes to the fallback.
//
// Building happens once, before serving; matching is const and may run on
// any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/server/body_plan.h"
#include "net/server/http.h"

namespace zelm::installs {
struct InstallContext;
}

namespace zelm::ingress {

struct RouteRequest {
  net::Request request;
  std::map<std::string, std::string, std::less<>> captures;  // raw (still percent-encoded)
  // The request's install context, owned by the main listener's install
  // beacon (routes.h) and alive until the handler has answered; null when
  // the beacon is off. Authentication stores the principal in it.
  installs::InstallContext* install = nullptr;
};

using Handler = std::function<boost::asio::awaitable<net::Response>(RouteRequest)>;

// A binding's own say in the listener's body plan (net/server/body_plan.h):
// called with the request head, the binding's captures and the plan the
// table chose (its limit and whether the handler reads the body), it
// answers the plan to use. It runs on the listener's thread before any
// body byte is read, so it must not block.
using PlanFor = std::function<net::BodyPlan(const net::Request& head,
                                            const std::map<std::string, std::string, std::less<>>& captures,
                                            net::BodyPlan plan)>;

class Router {
 public:
  // Binds `method` on `pattern`. Errors name the pattern: "invalid route
  // pattern <p>", "route <p> conflicts with <q>", "<METHOD> <p> is already
  // bound". `body_limit` replaces the global limit for this binding. At
  // most 32 segments. `reads_body` says whether the handler reads the
  // request body; unset, a POST, PUT or PATCH binding does and any other
  // does not. The body of a binding that does not read it is discarded by
  // the listener unread. `plan`, when set, refines the body plan of this
  // binding's requests.
  [[nodiscard]] Result<void> add(std::string_view method, std::string_view pattern, Handler handler,
                                 std::optional<std::uint64_t> body_limit = std::nullopt,
                                 std::optional<bool> reads_body = std::nullopt, PlanFor plan = nullptr);

  // True for POST, PUT and PATCH: the methods whose handlers read a body
  // unless their binding says otherwise.
  [[nodiscard]] static bool reads_body_by_default(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
  }

  // The handler of unmatched paths; `reads_body` as for add().
  void set_fallback(Handler handler, bool reads_body = false) {
    fallback_ = std::move(handler);
    fallback_reads_body_ = reads_body;
  }

  struct Match {
    const Handler* handler = nullptr;                         // null: see allow
    std::vector<std::string> allow;                           // set for 405
    std::map<std::string, std::string, std::less<>> captures;
    std::optional<std::uint64_t> body_limit;
    bool reads_body = false;  // false also for 405
    bool fallback = false;
    const PlanFor* plan = nullptr;  // the binding's, if it has one
  };
  // `with_captures` false leaves `captures` empty (a body plan, which reads
  // only the binding, needs none unless the binding has a plan of its own).
  [[nodiscard]] Match match(std::string_view method, std::string_view path, bool with_captures = true) const;

  // The first bound pattern that binds `method` and matches some path that
  // `pattern` matches too (at each segment: equal literals, or a capture on
  // either side), patterns of the same shape left out (add() refuses or
  // joins those itself); nullopt when none does, or when `pattern` is not
  // a valid pattern. A request for such a path would reach whichever of
  // the two the literal rule prefers.
  [[nodiscard]] std::optional<std::string> overlapping(std::string_view method, std::string_view pattern) const;

  // Number of patterns and of method bindings (GET counts once).
  [[nodiscard]] std::size_t path_count() const { return patterns_.size(); }
  [[nodiscard]] std::size_t binding_count() const;

  // Longer patterns are refused; longer paths reach the fallback.
  static constexpr std::size_t kMaxSegments = 32;

 private:
  struct Binding {
    Handler handler;
    std::optional<std::uint64_t> body_limit;
    bool reads_body = false;
    PlanFor plan;
  };
  struct Pattern {
    std::string text;
    std::vector<std::string> segments;  // "{name}" kept as written
    // Bit (n-1-i) set when segment i of n is literal.
    std::uint32_t literal_mask = 0;
    std::vector<std::pair<std::string, Binding>> methods;
  };
  std::vector<Pattern> patterns_;
  Handler fallback_;
  bool fallback_reads_body_ = false;
};

}  // namespace zelm::ingress
