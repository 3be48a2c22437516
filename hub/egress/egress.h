// hub/egress/egress.h: the outbound host allow-list, and the one
// place where an outbound URL is taken apart.
//
// EgressState is built once at start-up from `[egress]` and is immutable
// afterwards; it is shared read-only (through HubState) by every outbound
// path that is held against the allow-list: connector components' outgoing
// requests, the streaming passthrough and upstream MCP servers.
//
// The allow-list test is an exact, case-insensitive (ASCII) comparison of a
// host with the configured entries: no wildcard, no suffix or parent-domain
// match, no port, no trimming, no trailing-dot handling. An entry holding a
// ":" or "*" is compared as that literal text, so an entry with a port
// never matches. An empty allow-list admits nothing.
//
// `connection_sites` entries ("*.example.com") are checked at start-up and
// kept, and have no other effect: they neither widen nor narrow the list.
//
// Taking a URL apart: `parse_target` parses a URL once and gives the host
// the allow-list sees together with the URL to send, rebuilt from the same
// parsed parts. A caller that tests `Target::host` and sends `Target::url`
// therefore dials exactly the host it tested; reparsing the original text
// elsewhere (a naive cut at ":" or "/", or the transport's own parser) could
// find another host in the same bytes. User information in a URL is
// refused outright, IPv6 literals keep their brackets and their port is
// split off correctly.
//
// Proxies named by the process environment (http_proxy, https_proxy,
// all_proxy, no_proxy) may carry a request only when the allow-list admits
// its host; `prepare` sets that on the outgoing request.
//
// Threads: everything here is pure or reads immutable state; safe from any
// thread without locks.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/client/http_client.h"

namespace zelm::pipeline::egress {

struct EgressState {
  // The `allow_hosts` entries, ASCII capitals lowered, every other byte as
  // written; duplicates collapse.
  std::set<std::string, std::less<>> allow;
  // The domains of the checked `connection_sites` entries (after "*.",
  // lowered), in configured order. Kept for views; no decision reads them.
  std::vector<std::string> sites;
};

// The state for an `allow_hosts` list; the list's order does not matter.
[[nodiscard]] EgressState build_state(const std::vector<std::string>& allow_hosts);

// Checks the `connection_sites` entries in order and answers `state` with
// their domains kept, or the error of the first bad entry:
// "[egress].connection_sites entry \"<entry>\" must look like \"*.example.com\""
// (the entry quoted with backslash escapes). Entries after it are not read.
[[nodiscard]] Result<EgressState> validate_connection_sites(EgressState state,
                                                            const std::vector<std::string>& sites);

// The allow-list test: true exactly when `host`, ASCII capitals lowered,
// equals an entry byte for byte. Cannot fail; an empty set admits nothing.
[[nodiscard]] bool host_allowed(const EgressState& state, std::string_view host);

// Why a URL cannot be an outbound target.
enum class TargetErrorCode : std::uint8_t {
  // Not a URL: no scheme, characters a URL cannot hold in its authority,
  // a malformed IPv6 literal, an authority followed by anything but "/",
  // "?", "#" or the end.
  InvalidUrl,
  // A scheme other than http or https (ws or wss for parse_ws_target).
  UnsupportedScheme,
  // The authority carries user information ("user@", "user:pass@", or a
  // bare "@"): credentials do not travel in URLs, and "@" is the classic
  // way to make one host look like another.
  UserInfo,
  // The authority holds no host ("http:///path", "http://:80/").
  NoHost,
  // A host that is not an ASCII name (letters, digits, "-", ".", "_"), an
  // IPv4 address or a bracketed IPv6 literal (an IPvFuture literal, a
  // percent-encoded byte outside those), or a port that is not 1 to 65535.
  BadHost,
};

struct TargetError {
  TargetErrorCode code = TargetErrorCode::InvalidUrl;
  std::string text;  // one line, names what is wrong; never the whole URL
  [[nodiscard]] const std::string& message() const { return text; }
};

struct Target {
  std::string scheme;  // "http" or "https" ("ws" or "wss")
  // The host as the allow-list sees it: lowered ASCII; an IPv6 literal
  // keeps its brackets ("[::1]"); no port, no user information.
  std::string host;
  std::uint16_t port = 0;  // the URL's own, else 80 or 443
  bool explicit_port = false;
  // The URL to send: scheme, host, the port when the URL named one, the
  // path and query as the URL encoded them; the fragment is dropped.
  std::string url;
};

// Parses `url` once. Bytes that HTTP clients send in paths and queries but
// a URL may not hold (space excluded: `"`, `<`, `>`, `\`, `^`, "`", `{`,
// `|`, `}` and bytes from 0x80) are percent-encoded after the authority
// first, so such a request path still reaches its upstream; a control
// byte anywhere is InvalidUrl.
[[nodiscard]] std::expected<Target, TargetError> parse_target(std::string_view url);

// parse_target for WebSocket URLs: the schemes ws (port 80 by default) and
// wss (443) instead of http and https; `scheme` is "ws" or "wss".
[[nodiscard]] std::expected<Target, TargetError> parse_ws_target(std::string_view url);

// The host of an authority as a request's `host[:port]` gives it, checked
// as parse_target checks a URL's (user information refused). Answers the
// host as the allow-list sees it.
[[nodiscard]] std::expected<std::string, TargetError> host_of_authority(std::string_view authority);

// Puts `target.url` in `request` and allows proxies named by the process
// environment for it exactly when the allow-list admits `target.host`.
void prepare(const EgressState& state, const Target& target, net::ClientRequest& request);
// The same, the URL moved out of `target`.
void prepare(const EgressState& state, Target&& target, net::ClientRequest& request);

}  // namespace zelm::pipeline::egress
