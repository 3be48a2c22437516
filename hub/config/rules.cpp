/*
 * Answers routing, caching and compression questions from an already loaded configuration. Proxy
 * selection matches path prefixes by whole segments, and compression_target falls back on it when
 * a path is not an inference or stream route; the resulting name then picks the override in
 * response_compression. choose_coding separately settles which coding a client accepts. The
 * functions keep no state, and those returning pointers or views refer into their arguments, which
 * must outlive the result.
 */
#include "hub/config/rules.h"

#include <algorithm>
#include <array>

#include "base/text/lower.h"

namespace zelm::config {
namespace {

constexpr std::string_view kInferPrefix = "/v1/infer/";
constexpr std::string_view kStreamPrefix = "/v1/stream/";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quality value in thousandths ("1", "0.5", "0.125"), or nullopt for text
// that is not one.
std::optional<int> parse_quality(std::string_view q) {
  if (q.empty() || (q.front() != '0' && q.front() != '1')) return std::nullopt;
  int whole = q.front() - '0';
  q.remove_prefix(1);
  int thousandths = 0;
  if (!q.empty()) {
    // The size limit allows the dot and at most three digits, so `scale` runs 100, 10, 1: "0.125"
    // gives 100 + 20 + 5. A bare "0." or "1." is accepted.
    if (q.front() != '.' || q.size() > 4) return std::nullopt;
    q.remove_prefix(1);
    int scale = 100;
    for (char c : q) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  const int value = whole * 1000 + thousandths;
  // Catches values such as "1.001", which pass the digit checks but add up to 1001.
  if (value > 1000) return std::nullopt;
  return value;
}

// The weight of one Accept-Encoding element; an element whose weight does
// not parse counts as refused (0).
int element_weight(std::string_view params) {
  // Without a q parameter the element has full weight. Other parameters are skipped, and if q is
  // repeated the last one counts.
  int weight = 1000;
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      weight = parse_quality(trim(param.substr(2))).value_or(0);
    }
  }
  return weight;
}

std::optional<CompressionAlgorithm> coding_of(std::string_view name) {
  for (auto a : {CompressionAlgorithm::Zstd, CompressionAlgorithm::Br, CompressionAlgorithm::Gzip,
                 CompressionAlgorithm::Deflate}) {
    if (text::iequals_ascii(name, to_string(a))) return a;
  }
  // "x-gzip" is the old alias that HTTP asks recipients to treat as gzip.
  if (text::iequals_ascii(name, "x-gzip")) return CompressionAlgorithm::Gzip;
  return std::nullopt;
}

}  // namespace

// The match must end at a segment boundary: "/api" covers "/api" and "/api/x" but not "/apix".
// Indexing path[prefix.size()] is in range because equal lengths have been ruled out just before.
bool prefix_covers(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

// The longest covering prefix wins whatever the order of the entries: "/api/v1" beats "/api" for
// "/api/v1/x". The query is cut off first so that "/api?x=1" still matches "/api".
const ProxyCfg* select_proxy(std::span<const ProxyCfg> proxies, std::string_view path) {
  path = path.substr(0, path.find('?'));
  if (path.empty()) path = "/";
  const ProxyCfg* best = nullptr;
  for (const ProxyCfg& p : proxies) {
    if (!prefix_covers(p.prefix, path)) continue;
    // A later entry with the same prefix is the one in use.
    if (best == nullptr || p.prefix.size() >= best->prefix.size()) best = &p;
  }
  return best;
}

// Keeps the slash that a prefix may end with, so "/api" and "/api/" both turn "/api/x" into "/x".
// The caller must have matched the prefix already. An exact match on "/api" leaves an empty
// string, and std::min keeps substr from throwing when the path is shorter than the cut.
std::string_view forwarded_path(std::string_view prefix, std::string_view path) {
  std::size_t cut = prefix.size();
  if (prefix.ends_with('/')) --cut;
  return path.substr(std::min(cut, path.size()));
}

std::string_view upstream_base(std::string_view upstream) {
  while (upstream.ends_with('/')) upstream.remove_suffix(1);
  return upstream;
}

// A rule naming the exact model wins at once, even after a rule without a model, which is only
// remembered as the fallback. Among equals the first entry is used, the reverse of select_proxy.
const CacheModelCfg* select_cache_rule(const CacheCfg& cache, std::string_view connector,
                                       std::string_view model) {
  const CacheModelCfg* any_model = nullptr;
  for (const CacheModelCfg& rule : cache.models) {
    if (rule.connector != connector) continue;
    if (rule.model) {
      if (!model.empty() && *rule.model == model) return &rule;
    } else if (any_model == nullptr) {
      any_model = &rule;
    }
  }
  return any_model;
}

std::uint64_t cache_ttl_seconds(const CacheCfg& cache, const CacheModelCfg& rule,
                                std::optional<std::uint64_t> requested) {
  // The request can shorten the lifetime but not extend it. With no rule value, a default of 300
  // and a maximum of 3600, a request for 60 gives 60, one for 9000 gives 300 and one for 0 gives
  // 1.
  std::uint64_t ttl = std::min(rule.ttl_s.value_or(cache.default_ttl_s), cache.max_ttl_s);
  if (requested) ttl = std::min(ttl, *requested);
  return std::max<std::uint64_t>(ttl, 1);
}

std::optional<std::string> compression_target(std::span<const ProxyCfg> proxies,
                                              std::string_view path) {
  for (std::string_view route : {kInferPrefix, kStreamPrefix}) {
    if (path.starts_with(route)) {
      std::string_view rest = path.substr(route.size());
      // The name ends at the next slash or query: "/v1/infer/m1/x" gives "m1". A path that stops
      // at the route prefix gives an empty name, not nullopt, and the proxies are not tried.
      return std::string(rest.substr(0, rest.find_first_of("/?")));
    }
  }
  if (const ProxyCfg* p = select_proxy(proxies, path)) return p->id;
  return std::nullopt;
}

const CompressionOverrideCfg* find_override(const CompressionCfg& cfg, std::string_view target) {
  for (const auto& o : cfg.overrides) {
    if (o.target == target) return &o;
  }
  return nullptr;
}

ResponseCompression response_compression(const CompressionCfg& cfg,
                                         std::optional<std::string_view> target) {
  ResponseCompression out{cfg.enabled && cfg.compress_responses, cfg.min_size};
  if (!target) return out;
  if (const auto* o = find_override(cfg, *target)) {
    // An override can switch compression off for its target but cannot switch it on when the
    // global settings forbid it. Its min_size replaces the global one in either direction.
    if (!o->enabled) out.allowed = false;
    if (o->min_size) out.min_size = *o->min_size;
  }
  return out;
}

std::optional<CompressionAlgorithm> choose_coding(std::span<const CompressionAlgorithm> algorithms,
                                                  std::string_view accept_encoding) {
  constexpr std::size_t kCodings = 4;
  // -1 means "not named", which must stay distinct from 0, "refused". Slots are indexed by the
  // enumerator's value, so CompressionAlgorithm has to keep the values 0 to 3.
  std::array<int, kCodings> named{-1, -1, -1, -1};
  int star = -1;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    const std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view()
                                                      : accept_encoding.substr(comma + 1);
    const auto semi = element.find(';');
    const std::string_view name = trim(element.substr(0, semi));
    const int weight =
        semi == std::string_view::npos ? 1000 : element_weight(element.substr(semi + 1));
    if (name == "*") {
      star = std::max(star, weight);
    } else if (auto coding = coding_of(name)) {
      auto& slot = named[static_cast<std::size_t>(*coding)];
      slot = std::max(slot, weight);
    }
  }
  std::optional<CompressionAlgorithm> best;
  int best_weight = 0;
  // Declaration order is the preference at equal weight.
  for (std::size_t i = 0; i < kCodings; ++i) {
    const auto coding = static_cast<CompressionAlgorithm>(i);
    if (std::find(algorithms.begin(), algorithms.end(), coding) == algorithms.end()) continue;
    // "*" speaks only for codings that were not named: in "gzip;q=0, *;q=0.5" gzip stays refused
    // while the others get 500.
    const int weight = named[i] >= 0 ? named[i] : star;
    // Starting from 0 with a strict comparison rejects refused and unnamed codings alike, so an
    // empty header yields nullopt.
    if (weight > best_weight) {
      best = coding;
      best_weight = weight;
    }
  }
  return best;
}

}  // namespace zelm::config
