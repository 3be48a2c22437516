// hub/ingress/forwarding.h: the pure steps of the `[[proxies]]`
// passthrough route: which route a path takes, which credential the caller
// presented, which headers travel on to dispatch, and how an answer's
// content type is chosen.
//
// A route matches a path that begins with its prefix and either ends there
// or goes on with "/" or "?"; the prefixes are walked longest first, so the
// longest match wins. The path remainder after the prefix is empty or
// begins with "/".
//
// The credential: the first "x-zelm-token" value when all its bytes are tab
// or 0x20..0x7E (empty allowed); otherwise, for a route with `zelm_auth`,
// the usual Authorization bearer or x-api-key token; otherwise empty. With
// `zelm_auth` off, Authorization and x-api-key belong to the upstream.
//
// The forwarded list: every request header value as its own (lower-cased
// name, value) entry in the request's order, without host, accept-encoding,
// x-zelm-token, x-zelm-cache, x-zelm-cache-ttl, and without values holding
// a byte outside tab and 0x20..0x7E; a client's own x-zelm-upstream and
// x-zelm-stream are dropped and the route's ("x-zelm-upstream" = its
// upstream, then "x-zelm-stream" = "1" when it streams) end the list. The
// header that carried the hub credential is removed too (the caller's hub
// credential never reaches an upstream): x-zelm-token always; with
// `zelm_auth`, the Authorization or x-api-key header the token came from;
// and every other header whose value is the presented token, alone or
// after an authorization scheme ("Bearer <token>"). Hop-by-hop headers do
// not travel either: Connection and the names it lists, Keep-Alive, TE,
// Trailer, Upgrade, Expect, Proxy-Authorization, Proxy-Connection and
// Transfer-Encoding.
//
// Threads: pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "hub/upstream/routing_tables.h"
#include "net/server/http.h"

namespace zelm::pipeline::proxy_passthrough {

inline constexpr std::string_view kUpstreamHeader = "x-zelm-upstream";
inline constexpr std::string_view kStreamHeader = "x-zelm-stream";
inline constexpr std::string_view kTokenHeader = "x-zelm-token";
// The request body the route reads at most.
inline constexpr std::size_t kMaxBodyBytes = 10'000'000;
inline constexpr std::string_view kReadBodyPrefix = "read body: ";
inline constexpr std::string_view kEventStream = "text/event-stream";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kJson = "application/json";

struct RouteMatch {
  const PassthroughRoute* route = nullptr;  // points into the registry
  std::string remainder;                    // "" or "/..."
};

// The route of `path` (without the query), or nullopt. The match points
// into `registry`, which must outlive it.
[[nodiscard]] std::optional<RouteMatch> match_route(const PassthroughRegistry& registry, std::string_view path);

// `path` with its dot segments resolved: "." and ".." segments, also when
// written with "%2e" (any case), are applied as a URL resolver applies
// them. Nullopt when a ".." climbs above the root, or a segment holds an
// encoded slash or backslash ("%2f", "%5c") beside a dot segment (a server
// that decodes those would climb there too).
[[nodiscard]] std::optional<std::string> resolve_dot_segments(std::string_view path);

// A path that route_of_path refuses (answered 400 "bad request\n").
struct PathRefused {};

// The route of `path` once its dot segments are resolved; the remainder is
// the resolved path's. Refused: resolve_dot_segments refuses it, or the
// path as written lies under a route that the resolved path leaves.
[[nodiscard]] std::expected<std::optional<RouteMatch>, PathRefused> route_of_path(const PassthroughRegistry& registry,
                                                                                 std::string_view path);

// Where the credential was found, so the header that carried it can be
// kept from the upstream.
enum class CredentialSource : std::uint8_t { None, ZelmToken, Authorization, ApiKey };

struct Credential {
  std::string token;  // empty when none was presented
  CredentialSource source = CredentialSource::None;
};

[[nodiscard]] Credential route_credential(const net::Headers& headers, bool zelm_auth);

// The forwarded list for `route` (see the file comment).
[[nodiscard]] net::Headers forward_headers(const net::Headers& headers, const PassthroughRoute& route,
                                           const Credential& credential);

// A content type fit to send: no control byte other than tab, no DEL.
[[nodiscard]] bool valid_content_type(std::string_view value);

// The type of a whole body without one: after leading tab, line feed,
// carriage return and space, "[" or "{" gives application/json; anything
// else, and an empty body, application/octet-stream.
[[nodiscard]] std::string_view sniff_content_type(std::string_view body);

// The status the route answers with: `status` when 100..999, else 502.
[[nodiscard]] unsigned answer_status(unsigned status);

}  // namespace zelm::pipeline::proxy_passthrough
