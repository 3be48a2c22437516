// hub/cache/cache_headers.h: the caller's cache directives and the
// cache status on the answer.
//
// A caller steers the response cache for one request with x-zelm-cache
// ("use", "no-store" or "refresh") and x-zelm-cache-ttl (seconds, which can
// only shorten an entry's life), and learns what happened from
// x-zelm-cache-status. The routes read the directives before they build the
// pipeline request (a bad x-zelm-cache value is answered 400 at once) and
// write the status after the pipeline has filled the outcome slots. Neither
// request header is ever forwarded upstream (the ingress header filter).
//
// Pure functions over plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "hub/cache/response_cache.h"
#include "net/server/http.h"

namespace zelm::pipeline::cache {

inline constexpr std::string_view kCacheHeader = "x-zelm-cache";
inline constexpr std::string_view kCacheTtlHeader = "x-zelm-cache-ttl";
inline constexpr std::string_view kCacheStatusHeader = "x-zelm-cache-status";
inline constexpr std::string_view kNonAsciiValue = "(non-ascii)";

enum class CacheDirective : std::uint8_t {
  Use,      // "use": look up even where the rule is opt_in, store a fresh answer
  NoStore,  // "no-store": keep the cache out of this request
  Refresh,  // "refresh": skip the lookup, store the fresh answer
};

enum class CacheStatus : std::uint8_t {
  Hit,     // "HIT": answered from the cache, no upstream call
  Miss,    // "MISS": consulted (or refreshed), not stored by the time the head went out
  Bypass,  // "BYPASS": the directive or the rule's mode kept the cache out
  Stored,  // "STORED": the fresh answer was stored
};

// The header value of `status`.
[[nodiscard]] std::string_view to_string(CacheStatus status);

// Built once per request, carried with the pipeline request.
struct CacheDirectives {
  std::optional<std::uint64_t> ttl_s;
  bool accepts_zstd = false;  // Accept-Encoding admits zstd: a hit may go out compressed
  std::optional<CacheDirective> directive;
  // A connector name a route puts here for the rule lookup and key (the
  // passthrough route: its proxy id); empty when built.
  std::optional<std::string> cache_connector;
  // Filled by the pipeline, read by the route after the call.
  bool served_compressed = false;
  std::optional<CacheStatus> status;
};

// The 400 answer for a bad x-zelm-cache value: content type
// "application/json", body
// {"allowed":["use","no-store","refresh"],"error":"invalid_cache_header",
//  "header":"x-zelm-cache","value":<the trimmed value, or "(non-ascii)">}.
[[nodiscard]] net::Response invalid_cache_header_response(std::string_view value);

// The directives of a request. With the cache disabled in the live settings
// the record is empty and no header is read (a malformed one is then no
// error). Otherwise the first x-zelm-cache value must be visible ASCII and,
// trimmed, exactly "use", "no-store" or "refresh" (case-sensitive), else the
// 400 answer; the first x-zelm-cache-ttl value gives the TTL when it is an
// optional "+" and digits that fit 64 bits (anything else: no TTL, no
// error); accepts_zstd is true when some visible-ASCII Accept-Encoding value
// has an item naming zstd with no weight or a weight above 0.
[[nodiscard]] std::expected<CacheDirectives, net::Response> request_directives(const ResponseCache& cache,
                                                                               const net::Headers& headers);

// Writes the outcome on the answer: x-zelm-cache-status (replacing) when
// `status` is set; content-encoding "zstd" (replacing) and an added vary
// "accept-encoding" when `served_compressed`. Nothing else.
void set_status_header(bool served_compressed, std::optional<CacheStatus> status, net::Headers& headers);

}  // namespace zelm::pipeline::cache
