// hub/ingress/request_info.h: who is calling and from where.
//
// Pure functions over request headers; no state, any thread.
//
// client_token: the credential text. "Authorization: Bearer <rest>" (exact
// case, one space) gives <rest> unchanged; otherwise the first x-api-key
// value; a value with bytes outside tab and 0x20..0x7E is unusable.
//
// client_ip: the caller's address, re-rendered from the parsed address
// (never the raw header). With a hop count of 0 it is the socket peer. With
// N >= 1 trusted proxies in front, X-Forwarded-For decides when present:
// proxies append the address they saw, so the N-th entry from the right is
// the one the nearest trusted proxy vouched for; entries left of it are the
// client's own words. cf-connecting-ip and then x-real-ip are consulted only
// when X-Forwarded-For is absent, so a client cannot move its address by
// adding one of those; a header that does not yield an address falls
// through to the socket peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/server/http.h"

namespace zelm::ingress {

[[nodiscard]] std::optional<std::string> client_token(const net::Headers& headers);

[[nodiscard]] std::string client_ip(const net::PeerAddress& peer, const net::Headers& headers,
                                    std::uint64_t trusted_hops);

// The address literal re-rendered (IPv4 dotted decimal, IPv6 RFC 5952), or
// nullopt for anything else (ports, brackets, zones, words).
[[nodiscard]] std::optional<std::string> canonical_ip(std::string_view text);

// `text` trimmed of Unicode white space, control characters removed, cut
// to `max_chars` characters (at least 1).
[[nodiscard]] std::string printable_prefix(std::string_view text, std::size_t max_chars);

// False exactly for x-zelm-cache and x-zelm-cache-ttl (any case).
[[nodiscard]] bool is_forwardable_header(std::string_view name);

}  // namespace zelm::ingress
