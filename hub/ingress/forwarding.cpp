/*
 * Works out, without any I/O, which passthrough route a path takes and which request headers go
 * upstream. route_of_path resolves dot segments and matches both the written and the resolved
 * path, so a path cannot slip from one route to another. forward_headers needs the Credential that
 * route_credential returns for the same headers and route, since both its token and its source
 * decide what is dropped. No state is shared; a RouteMatch only points at a route inside the
 * registry.
 */
#include "hub/ingress/forwarding.h"

#include <algorithm>
#include <vector>

#include "hub/ingress/request_info.h"

namespace zelm::pipeline::proxy_passthrough {
namespace {

// An empty value passes. Bytes from 0x80 up fail like control bytes, so UTF-8 text outside ASCII
// is refused too.
bool header_text(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The segment with every "%2e" read as ".".
std::string dots_decoded(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // The bound keeps both digits in range: for "%2e" the size is 3 and i is 0, so 2 < 3 just
    // fits. A cut-off "%2" is copied as written.
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' && lower(segment[i + 2]) == 'e') {
      out += '.';
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

bool is_dot_segment(std::string_view segment) {
  if (segment.size() > 8) return false;  // "%2e%2e" is the longest
  std::string d = dots_decoded(segment);
  return d == "." || d == "..";
}

// A segment that a server decoding "%2f" or "%5c" would split into pieces
// of which one is a dot segment.
bool hides_dot_segment(std::string_view segment) {
  std::string low = lowered(segment);
  // A plain ".." is not this function's case: resolve_dot_segments applies it instead of refusing
  // it.
  if (low.find("%2f") == std::string::npos && low.find("%5c") == std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t a = low.find("%2f", start);
    std::size_t b = low.find("%5c", start);
    // npos is the largest size_t, so min picks the nearer separator and gives npos only when
    // neither is left. For "..%2fsecret" the cut is 2 and the first piece, "..", is a hit. The
    // piece after the last separator is tested as well.
    std::size_t cut = std::min(a, b);
    if (is_dot_segment(std::string_view(low).substr(start, cut == std::string::npos ? cut : cut - start))) return true;
    if (cut == std::string::npos) return false;
    start = cut + 3;
  }
}

}  // namespace

std::optional<std::string> resolve_dot_segments(std::string_view path) {
  // Each segment in turn; `each` answers false to stop.
  auto for_each_segment = [path](auto each) {
    // Skipping the leading slash avoids an empty first segment. A trailing slash still yields an
    // empty last one: "/a/" gives "a" and "".
    std::size_t start = path.starts_with('/') ? 1 : 0;
    for (;;) {
      std::size_t slash = path.find('/', start);
      if (!each(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return;
      if (slash == std::string_view::npos) return;
      start = slash + 1;
    }
  };
  bool dotted = false;
  bool hidden = false;
  for_each_segment([&](std::string_view segment) {
    // Plain assignment is enough, because the walk stops at the first hit and a later segment
    // cannot overwrite it.
    hidden = hides_dot_segment(segment);
    if (is_dot_segment(segment)) dotted = true;
    return !hidden;
  });
  if (hidden) return std::nullopt;
  if (!dotted) return std::string(path);  // most paths: nothing to resolve
  std::vector<std::string_view> segments;
  for_each_segment([&](std::string_view segment) {
    segments.push_back(segment);
    return true;
  });
  // Used as a stack: "/pt/a/../b" leaves "pt" and "b". Empty segments count as names, so in
  // "/a//../b" the ".." removes only the empty one and the result is "/a/b".
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (!is_dot_segment(segments[i])) {
      kept.push_back(segments[i]);
      continue;
    }
    if (dots_decoded(segments[i]) == "..") {
      // A URL resolver would stay at the root here; this refuses the path instead.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    }
    if (last) kept.emplace_back();  // "/a/." and "/a/b/.." end in "/"
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty()) out = "/";
  return out;
}

std::expected<std::optional<RouteMatch>, PathRefused> route_of_path(const PassthroughRegistry& registry,
                                                                    std::string_view path) {
  std::optional<std::string> resolved = resolve_dot_segments(path);
  if (!resolved) return std::unexpected(PathRefused{});
  if (*resolved == path) return match_route(registry, path);
  std::optional<RouteMatch> as_written = match_route(registry, path);
  std::optional<RouteMatch> match = match_route(registry, *resolved);
  // Routes are compared by address, which works because both matches point into the same registry.
  // A path that reaches a route only once resolved, such as "/x/../pt/b", passes when nothing
  // matched it as written.
  if (as_written && (!match || match->route != as_written->route)) return std::unexpected(PathRefused{});
  return match;
}

std::optional<RouteMatch> match_route(const PassthroughRegistry& registry, std::string_view path) {
  // The first fit is returned, so the longest prefix wins only as long as `prefixes` is ordered
  // longest first.
  for (const auto& prefix : registry.prefixes) {
    if (!path.starts_with(prefix)) continue;
    // The size test must come first: when the path equals the prefix there is no next character to
    // read. The boundary keeps "/pt" from taking "/ptx".
    if (path.size() != prefix.size() && path[prefix.size()] != '/' && path[prefix.size()] != '?') continue;
    auto it = registry.routes.find(prefix);
    if (it == registry.routes.end()) continue;
    return RouteMatch{&it->second, std::string(path.substr(prefix.size()))};
  }
  return std::nullopt;
}

Credential route_credential(const net::Headers& headers, bool zelm_auth) {
  // Presence decides, not content: an empty header ends the search with an empty token, even
  // beside a usable bearer.
  if (auto token = headers.get(kTokenHeader); token && header_text(*token)) {
    return {std::string(*token), CredentialSource::ZelmToken};
  }
  if (!zelm_auth) return {};
  auto token = ingress::client_token(headers);
  if (!token) return {};
  // client_token prefers a usable Authorization bearer; anything else it
  // found came from x-api-key.
  auto auth = headers.get("authorization");
  // 7 is the length of "Bearer " with its space. An Authorization header may be present without
  // being the one used, hence the comparison with the token found.
  bool from_auth = auth && auth->starts_with("Bearer ") && auth->substr(7) == *token;
  return {std::move(*token), from_auth ? CredentialSource::Authorization : CredentialSource::ApiKey};
}

namespace {

// Headers that belong to one hop: this connection, not the upstream's.
bool hop_by_hop(std::string_view name) {
  // Names are compared byte for byte, so the caller must pass a lowered one.
  static constexpr std::string_view kHop[] = {"connection", "keep-alive", "te",         "trailer",
                                              "upgrade",    "expect",     "proxy-authorization",
                                              "proxy-connection", "transfer-encoding"};
  return std::find(std::begin(kHop), std::end(kHop), name) != std::end(kHop);
}

// The lowered names a Connection header lists.
std::vector<std::string> connection_names(const net::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& field : headers.fields()) {
    if (!net::iequals(field.name, "connection")) continue;
    std::string_view list = field.value;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      std::size_t first = item.find_first_not_of(" \t");
      std::size_t last = item.find_last_not_of(" \t");
      // An item of blanks alone, as in "a, ,b", gives no name.
      if (first != std::string_view::npos) names.push_back(lowered(item.substr(first, last + 1 - first)));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return names;
}

// The value is the token, or an authorization scheme and the token.
bool carries(std::string_view value, std::string_view token) {
  // Without this, an empty token would equal every empty header value and those headers would be
  // lost.
  if (token.empty()) return false;
  if (value == token) return true;
  std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view rest = value.substr(space);
  std::size_t first = rest.find_first_not_of(" \t");
  std::size_t last = rest.find_last_not_of(" \t");
  return first != std::string_view::npos && rest.substr(first, last + 1 - first) == token;
}

}  // namespace

net::Headers forward_headers(const net::Headers& headers, const PassthroughRoute& route, const Credential& credential) {
  net::Headers out;
  out.reserve(headers.fields().size() + 2);
  const std::vector<std::string> named = connection_names(headers);
  for (const auto& field : headers.fields()) {
    std::string name = lowered(field.name);
    if (name == "host" || name == "accept-encoding" || name == kTokenHeader) continue;
    if (hop_by_hop(name) || std::find(named.begin(), named.end(), name) != named.end()) continue;
    if (carries(field.value, credential.token)) continue;
    if (!header_text(field.value)) continue;
    if (!ingress::is_forwardable_header(name)) continue;
    if (name == kUpstreamHeader || name == kStreamHeader) continue;
    // Removes all Authorization fields, also a repeated one whose different value carries() lets
    // pass.
    if (credential.source == CredentialSource::Authorization && name == "authorization") continue;
    if (credential.source == CredentialSource::ApiKey && name == "x-api-key") continue;
    out.add(std::move(name), field.value);
  }
  // Added after the loop has dropped the client's own, so the route's value is the only one under
  // this name.
  out.add(std::string(kUpstreamHeader), route.upstream);
  if (route.stream_response) out.add(std::string(kStreamHeader), "1");
  return out;
}

bool valid_content_type(std::string_view value) { return header_text(value); }

std::string_view sniff_content_type(std::string_view body) {
  std::size_t i = body.find_first_not_of("\t\n\r ");
  // Only this one byte is judged and nothing is parsed, so "[oops" counts as JSON too.
  if (i != std::string_view::npos && (body[i] == '[' || body[i] == '{')) return kJson;
  return kOctetStream;
}

unsigned answer_status(unsigned status) { return status >= 100 && status <= 999 ? status : 502; }

}  // namespace zelm::pipeline::proxy_passthrough
