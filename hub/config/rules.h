// hub/config/rules.h: small pure rules over configuration values that more
// than one subsystem applies, written once.
//
//   which proxy entry a request path selects, and what is forwarded;
//   which cache rule governs a call, and the time to live of its entry;
//   which compression target a path belongs to, which override applies,
//   and which coding answers an Accept-Encoding header.
//
// Pure functions over borrowed values; safe from any thread. Returned
// pointers point into the arguments and live as long as they do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hub/config/config.h"

namespace zelm::config {

// ---- Transparent proxies -----------------------------------------------------

// Whether `prefix` (beginning with "/") covers `path`: the path equals the
// prefix or continues below it at a segment boundary ("/p" covers "/p" and
// "/p/x", not "/px"); a prefix ending in "/" covers every path that begins
// with it; "/" covers every path.
[[nodiscard]] bool prefix_covers(std::string_view prefix, std::string_view path);

// The entry whose prefix covers `path` (without its query; an empty path
// counts as "/"), the longest prefix first and of equal ones the later
// entry, or nullptr.
[[nodiscard]] const ProxyCfg* select_proxy(std::span<const ProxyCfg> proxies,
                                           std::string_view path);

// What is appended to the entry's upstream: the path after the prefix,
// keeping the "/" that separates it ("/p" and "/p/v1" give "/v1"; "/p/"
// and "/p/v1" give "/v1"; "/" and "/v1" give "/v1").
// REQUIRES: prefix_covers(prefix, path).
[[nodiscard]] std::string_view forwarded_path(std::string_view prefix, std::string_view path);

// `upstream` without its trailing "/" characters.
[[nodiscard]] std::string_view upstream_base(std::string_view upstream);

// ---- Response cache --------------------------------------------------------------

// The rule that governs a call to `connector` whose body names `model`
// (empty when it names none): the first rule of that connector for exactly
// that model, else its first rule without a model, else nullptr (the call
// is not cached).
[[nodiscard]] const CacheModelCfg* select_cache_rule(const CacheCfg& cache,
                                                     std::string_view connector,
                                                     std::string_view model);

// The time to live of an entry stored under `rule`: its ttl_s (else
// default_ttl_s), at most max_ttl_s, at most `requested` when the request
// asked for a shorter one, and at least 1 second.
[[nodiscard]] std::uint64_t cache_ttl_seconds(const CacheCfg& cache, const CacheModelCfg& rule,
                                              std::optional<std::uint64_t> requested);

// ---- Transport compression -------------------------------------------------------

// The target a request path belongs to for compression overrides: the
// segment after "/v1/infer/" or "/v1/stream/", else the id of the proxy
// entry whose prefix covers the path (longest first), else nullopt.
[[nodiscard]] std::optional<std::string> compression_target(std::span<const ProxyCfg> proxies,
                                                            std::string_view path);

// The first override for `target`, or nullptr.
[[nodiscard]] const CompressionOverrideCfg* find_override(const CompressionCfg& cfg,
                                                          std::string_view target);

// Whether a response for `target` may be compressed at all, and from which
// size on.
struct ResponseCompression {
  bool allowed = false;
  std::uint64_t min_size = 0;
};
[[nodiscard]] ResponseCompression response_compression(const CompressionCfg& cfg,
                                                       std::optional<std::string_view> target);

// The coding for a response, from the configured `algorithms` and the
// client's Accept-Encoding header: among the algorithms the header allows
// with a weight above zero (by name, case-insensitively, or through "*"; a
// named entry overrides "*"), the highest weight wins; at equal weight zstd
// before br before gzip before deflate. nullopt: send the body as it is.
[[nodiscard]] std::optional<CompressionAlgorithm> choose_coding(
    std::span<const CompressionAlgorithm> algorithms, std::string_view accept_encoding);

}  // namespace zelm::config
