/*
 * Parses a request's cache headers into a directives record and later writes the outcome onto the
 * response headers. A bad directive ends parsing with a ready 400 answer in the error side of the
 * result, while a bad TTL or Accept-Encoding value is merely ignored. Everything works on string
 * views and values passed in, so no state is kept between calls.
 */
#include "hub/cache/cache_headers.h"

#include "base/json/json.h"
#include "base/text/trim.h"
#include "hub/compression/layer.h"

namespace zelm::pipeline::cache {
namespace {

// Spaces and tabs only: the header's optional white space, so that a
// visible-ASCII value is never changed beyond its ends.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_ttl(std::string_view raw) {
  if (!net::is_visible_text(raw)) return std::nullopt;
  std::string_view s = trim_ows(raw);
  // Only one plus sign is dropped, so "++5" still fails in the digit loop, and a lone "+" is
  // caught by the empty check below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With n = 1844674407370955161, a next digit of 5
    // gives the limit 1844674407370955161 and passes, while 6 gives 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::string_view to_string(CacheStatus status) {
  switch (status) {
    case CacheStatus::Hit:
      return "HIT";
    case CacheStatus::Miss:
      return "MISS";
    case CacheStatus::Bypass:
      return "BYPASS";
    case CacheStatus::Stored:
      return "STORED";
  }
  // Reached only by a value outside the enumerators.
  return "MISS";
}

net::Response invalid_cache_header_response(std::string_view value) {
  // The tests compare the body as exact text, so the order in which members are added matters.
  json::Object body;
  json::Array allowed;
  allowed.emplace_back("use");
  allowed.emplace_back("no-store");
  allowed.emplace_back("refresh");
  body.emplace_back("allowed", std::move(allowed));
  body.emplace_back("error", "invalid_cache_header");
  body.emplace_back("header", kCacheHeader);
  body.emplace_back("value", value);
  return net::make_response(400, "application/json", json::to_string(json::Value(std::move(body))));
}

std::expected<CacheDirectives, net::Response> request_directives(const ResponseCache& cache,
                                                                 const net::Headers& headers) {
  CacheDirectives out;
  if (!cache.settings()->enabled) return out;

  if (auto raw = headers.get(kCacheHeader)) {
    if (!net::is_visible_text(*raw)) return std::unexpected(invalid_cache_header_response(kNonAsciiValue));
    std::string_view value = trim_ows(*raw);
    if (value == "use") {
      out.directive = CacheDirective::Use;
    } else if (value == "no-store") {
      out.directive = CacheDirective::NoStore;
    } else if (value == "refresh") {
      out.directive = CacheDirective::Refresh;
    } else {
      return std::unexpected(invalid_cache_header_response(value));
    }
  }
  if (auto raw = headers.get(kCacheTtlHeader)) out.ttl_s = parse_ttl(*raw);
  for (std::string_view value : headers.get_all("accept-encoding")) {
    // A malformed value is skipped on its own, so a later field can still admit zstd.
    if (!net::is_visible_text(value)) continue;
    if (ingress::compression::preferred_encoding(value)) {
      out.accepts_zstd = true;
      break;
    }
  }
  return out;
}

void set_status_header(bool served_compressed, std::optional<CacheStatus> status, net::Headers& headers) {
  if (status) headers.set(std::string(kCacheStatusHeader), std::string(to_string(*status)));
  if (served_compressed) {
    headers.set("content-encoding", "zstd");
    // Added rather than set, so an existing value such as "origin" stays.
    headers.add("vary", "accept-encoding");
  }
}

}  // namespace zelm::pipeline::cache
