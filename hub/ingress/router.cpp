/*
 * Stores route patterns as split segments and finds the one that best fits a request path.
 * Registration parses a pattern, refuses clashes and records which positions are literal in a bit
 * mask; matching splits the path the same way, scans the patterns of equal segment count and keeps
 * the highest mask. A match points into the router's own bindings, so the router must outlive it
 * and gain no routes while it is in use.
 */
#include "hub/ingress/router.h"

#include <algorithm>
#include <array>

namespace zelm::ingress {
namespace {

// The size test keeps front() and back() off an empty segment. "{}" passes here and is refused by
// parse_pattern.
bool is_capture(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// The segments after the leading "/" of `path`, as views into it; nullopt
// when there are more than Router::kMaxSegments.
using Segments = std::array<std::string_view, Router::kMaxSegments>;
// Skips the first character without looking at it, so `path` must not be empty: substr(1) would
// throw. "/" gives one empty segment, and "/a/" gives "a" and "".
std::optional<std::size_t> split(std::string_view path, Segments& out) {
  std::size_t count = 0;
  for (std::size_t start = 1;;) {
    // Tested before the write, so a 33rd segment ends the split instead of running past the array;
    // exactly 32 still fit.
    if (count == out.size()) return std::nullopt;
    std::size_t slash = path.find('/', start);
    out[count++] = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) return count;
    start = slash + 1;
  }
}

std::optional<std::vector<std::string>> parse_pattern(std::string_view p) {
  if (p.empty() || p.front() != '/') return std::nullopt;
  Segments views;
  auto count = split(p, views);
  if (!count) return std::nullopt;
  // Copied into strings because the views point into the caller's text, while the stored pattern
  // outlives the call.
  std::vector<std::string> segs(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(*count));
  for (const auto& s : segs) {
    auto open = s.find('{');
    auto close = s.find('}');
    bool has_brace = open != std::string::npos || close != std::string::npos;
    // Braces may appear only as one whole "{name}". "{a}{b}" starts and ends like a capture, but
    // the search for a second "{" from index 1 refuses it; the size test refuses "{}".
    if (has_brace && !(is_capture(s) && s.find('{', 1) == std::string::npos &&
                       s.find('}') == s.size() - 1 && s.size() > 2))
      return std::nullopt;
  }
  return segs;
}

// Capture names are ignored: "/p/{a}" and "/p/{b}" match the same paths, so neither could be
// preferred over the other.
bool same_shape(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool ca = is_capture(a[i]);
    if (ca != is_capture(b[i])) return false;
    if (!ca && a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

Result<void> Router::add(std::string_view method, std::string_view pattern, Handler handler,
                         std::optional<std::uint64_t> body_limit, std::optional<bool> reads_body, PlanFor plan) {
  const bool reads = reads_body.value_or(reads_body_by_default(method));
  auto segs = parse_pattern(pattern);
  if (!segs) return fail("invalid route pattern " + std::string(pattern));
  // At most one stored pattern has a given shape, so the first hit settles the call: it either
  // joins that pattern's methods or fails.
  for (auto& p : patterns_) {
    if (!same_shape(p.segments, *segs)) continue;
    if (p.text != pattern) return fail("route " + std::string(pattern) + " conflicts with " + p.text);
    for (const auto& [m, b] : p.methods) {
      if (m == method) return fail(std::string(method) + " " + std::string(pattern) + " is already bound");
    }
    p.methods.emplace_back(std::string(method), Binding{std::move(handler), body_limit, reads, std::move(plan)});
    return {};
  }
  std::uint32_t literals = 0;
  // The first segment ends up in the highest used bit: "/admin/models/jobs/{id}" gives 1110 (14)
  // and "/admin/models/{backend}/{name}" gives 1100 (12). The 32 bits suffice because kMaxSegments
  // is 32; raising that limit needs a wider mask.
  for (const auto& seg : *segs) literals = literals << 1 | (is_capture(seg) ? 0U : 1U);
  Pattern p{std::string(pattern), std::move(*segs), literals, {}};
  p.methods.emplace_back(std::string(method), Binding{std::move(handler), body_limit, reads, std::move(plan)});
  patterns_.push_back(std::move(p));
  return {};
}

std::optional<std::string> Router::overlapping(std::string_view method, std::string_view pattern) const {
  auto segs = parse_pattern(pattern);
  if (!segs) return std::nullopt;
  for (const auto& p : patterns_) {
    if (p.segments.size() != segs->size() || same_shape(p.segments, *segs)) continue;
    bool meet = true;
    for (std::size_t i = 0; i < segs->size() && meet; ++i) {
      // "/v1/{x}/conn" and "/v1/infer/{connector}" meet at every position, since "/v1/infer/conn"
      // fits both.
      meet = is_capture(p.segments[i]) || is_capture((*segs)[i]) || p.segments[i] == (*segs)[i];
    }
    if (!meet) continue;
    for (const auto& [m, b] : p.methods) {
      if (m == method) return p.text;
    }
  }
  return std::nullopt;
}

std::size_t Router::binding_count() const {
  std::size_t n = 0;
  for (const auto& p : patterns_) n += p.methods.size();
  return n;
}

Router::Match Router::match(std::string_view method, std::string_view path, bool with_captures) const {
  if (path.empty()) path = "/";
  // A path longer than every pattern counts 0 segments, which no pattern
  // has, so it reaches the fallback.
  Segments segs;
  std::size_t count = split(path, segs).value_or(0);
  const Pattern* best = nullptr;
  std::uint32_t best_mask = 0;
  for (const auto& p : patterns_) {
    if (p.segments.size() != count) continue;
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
      // An empty segment can equal an empty literal but never fills a capture: "/admin/" matches
      // its own pattern, while "/p/" does not match "/p/{a}".
      ok = (p.literal_mask >> (count - 1 - i) & 1U) != 0 ? p.segments[i] == segs[i] : !segs[i].empty();
    }
    if (!ok) continue;
    // Literals win over captures, position by position from the left: the
    // first segment is the mask's highest bit.
    if (best == nullptr || p.literal_mask > best_mask) {
      best = &p;
      best_mask = p.literal_mask;
    }
  }
  Match m;
  if (best == nullptr) {
    // `fallback` is set even when no fallback handler exists, so a null handler here still differs
    // from the 405 case below.
    m.handler = fallback_ ? &fallback_ : nullptr;
    m.reads_body = fallback_ && fallback_reads_body_;
    m.fallback = true;
    return m;
  }
  for (std::size_t i = 0; i < count && with_captures; ++i) {
    if ((best->literal_mask >> (count - 1 - i) & 1U) == 0) {
      // "{id}" becomes the key "id". Key and value are copied, so the captures do not depend on
      // `path` staying alive.
      m.captures.emplace(best->segments[i].substr(1, best->segments[i].size() - 2), segs[i]);
    }
  }
  for (const auto& [bm, binding] : best->methods) {
    if (bm == method || (method == "HEAD" && bm == "GET")) {
      m.handler = &binding.handler;
      m.body_limit = binding.body_limit;
      m.reads_body = binding.reads_body;
      if (binding.plan) m.plan = &binding.plan;
      return m;
    }
  }
  // The pattern was chosen without regard to the method, so a less literal pattern that does bind
  // the method is not tried.
  for (const auto& [bm, binding] : best->methods) {
    m.allow.push_back(bm);
    if (bm == "GET") m.allow.emplace_back("HEAD");
  }
  return m;
}

}  // namespace zelm::ingress
