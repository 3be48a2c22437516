#include "hub/egress/egress.h"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/text/quote.h"

namespace zelm::pipeline::egress {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kSitePrefix = "[egress].connection_sites entry ";
constexpr std::string_view kSiteSuffix = " must look like \"*.example.com\"";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool site_ok(std::string_view entry) {
  if (entry.size() < 2 || !entry.starts_with("*.")) return false;
  std::string_view rest = entry.substr(2);
  if (rest.empty() || rest.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t dot = rest.find('.', start);
    std::string_view label = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      if (!is_label_byte(c)) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::unexpected<TargetError> refuse(TargetErrorCode code, std::string text) {
  return std::unexpected(TargetError{code, std::move(text)});
}

bool is_name_byte(char c) { return is_label_byte(c) || c == '.' || c == '_'; }

// Bytes a request target may carry on the wire but a URL may not; they are
// percent-encoded in the path and query before parsing.
bool needs_encoding(unsigned char c) {
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return c >= 0x80;
  }
}

// The text with every byte of the part after the authority that a URL
// cannot hold percent-encoded; the scheme and authority are left as
// written (the parser refuses what they cannot hold). A URL with nothing
// to encode is answered as it is; else the text is built in `scratch`.
std::expected<std::string_view, TargetError> encode_after_authority(std::string_view url, std::string& scratch) {
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || b == ' ') return refuse(TargetErrorCode::InvalidUrl, "URL holds a space or control byte");
  }
  std::size_t after = 0;
  if (std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    std::size_t end = url.find_first_of("/?#", sep + 3);
    after = end == std::string_view::npos ? url.size() : end;
  }
  const std::string_view rest = url.substr(after);
  if (std::none_of(rest.begin(), rest.end(), [](char c) { return needs_encoding(static_cast<unsigned char>(c)); })) {
    return url;
  }
  std::string& out = scratch;
  out.assign(url.substr(0, after));
  out.reserve(url.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : url.substr(after)) {
    auto b = static_cast<unsigned char>(c);
    if (needs_encoding(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  return std::string_view(out);
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool explicit_port = false;
};

// The checked host (and port) of a parsed authority, shared by URLs and
// bare authorities so both refuse the same things.
std::expected<HostPort, TargetError> check_authority(const urls::authority_view& a) {
  if (a.has_userinfo()) return refuse(TargetErrorCode::UserInfo, "URL carries user information");
  HostPort out;
  switch (a.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      out.host = lowered(a.encoded_host());  // an IPv6 literal keeps its brackets
      break;
    case urls::host_type::name: {
      std::string decoded = a.host();
      if (decoded.empty()) return refuse(TargetErrorCode::NoHost, "URL has no host");
      for (char c : decoded) {
        if (!is_name_byte(c)) return refuse(TargetErrorCode::BadHost, "host is not an ASCII host name");
      }
      out.host = lowered(decoded);
      break;
    }
    case urls::host_type::ipvfuture:
      return refuse(TargetErrorCode::BadHost, "host is an unsupported IP literal");
    default:
      return refuse(TargetErrorCode::NoHost, "URL has no host");
  }
  if (a.has_port() && !a.port().empty()) {
    std::string_view text = a.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
      return refuse(TargetErrorCode::BadHost, "port is not 1 to 65535");
    }
    out.port = static_cast<std::uint16_t>(value);
    out.explicit_port = true;
  }
  return out;
}

}  // namespace

EgressState build_state(const std::vector<std::string>& allow_hosts) {
  EgressState state;
  for (const auto& entry : allow_hosts) state.allow.insert(lowered(entry));
  return state;
}

Result<EgressState> validate_connection_sites(EgressState state, const std::vector<std::string>& sites) {
  for (const auto& entry : sites) {
    if (!site_ok(entry)) return fail(fmt::format("{}{}{}", kSitePrefix, text::debug_quoted(entry), kSiteSuffix));
    state.sites.push_back(lowered(std::string_view(entry).substr(2)));
  }
  return state;
}

bool host_allowed(const EgressState& state, std::string_view host) {
  if (state.allow.empty()) return false;
  return state.allow.contains(lowered(host));
}

namespace {

// parse_target for one pair of schemes: the plain one (port 80) and the
// secure one (port 443).
std::expected<Target, TargetError> parse_for(std::string_view url, bool websocket) {
  std::string encoded;
  auto text = encode_after_authority(url, encoded);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = urls::parse_uri(*text);
  if (!parsed) return refuse(TargetErrorCode::InvalidUrl, "not a URL");
  const urls::url_view& u = *parsed;
  Target target;
  switch (u.scheme_id()) {
    case urls::scheme::http: target.scheme = "http"; break;
    case urls::scheme::https: target.scheme = "https"; break;
    case urls::scheme::ws: target.scheme = "ws"; break;
    case urls::scheme::wss: target.scheme = "wss"; break;
    default: break;
  }
  const bool wanted = websocket ? (target.scheme == "ws" || target.scheme == "wss")
                                : (target.scheme == "http" || target.scheme == "https");
  if (!wanted) {
    return refuse(TargetErrorCode::UnsupportedScheme,
                  websocket ? "scheme is not ws or wss" : "scheme is not http or https");
  }
  const bool secure = target.scheme == "https" || target.scheme == "wss";
  if (!u.has_authority()) return refuse(TargetErrorCode::NoHost, "URL has no host");
  // The parser may end an authority early ("127.0.0.1" of
  // "127.0.0.1.x.localhost") and hand the rest on as a path; a client that
  // reads the same bytes would dial the whole name.
  if (std::string_view path = u.encoded_path(); !path.empty() && path.front() != '/') {
    return refuse(TargetErrorCode::InvalidUrl, "URL authority is not followed by \"/\", \"?\", \"#\" or the end");
  }
  auto hp = check_authority(u.authority());
  if (!hp) return std::unexpected(std::move(hp.error()));
  target.host = std::move(hp->host);
  target.explicit_port = hp->explicit_port;
  target.port = hp->explicit_port ? hp->port : (secure ? 443 : 80);

  // Rebuilt from the parsed parts: what the transport reads is what was
  // checked, whatever quirks its own parser has.
  std::string_view path = u.encoded_path();
  target.url.reserve(target.scheme.size() + 3 + target.host.size() + 6 + std::max<std::size_t>(path.size(), 1) +
                     (u.has_query() ? 1 + u.encoded_query().size() : 0));
  target.url.append(target.scheme).append("://").append(target.host);
  if (target.explicit_port) target.url.append(":").append(std::to_string(target.port));
  if (path.empty()) {
    target.url += '/';
  } else {
    target.url += path;
  }
  if (u.has_query()) {
    target.url += '?';
    target.url += u.encoded_query();
  }
  return target;
}

}  // namespace

std::expected<Target, TargetError> parse_target(std::string_view url) { return parse_for(url, false); }

std::expected<Target, TargetError> parse_ws_target(std::string_view url) { return parse_for(url, true); }

std::expected<std::string, TargetError> host_of_authority(std::string_view authority) {
  for (char c : authority) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return refuse(TargetErrorCode::InvalidUrl, "authority holds a space or control byte");
  }
  auto parsed = urls::parse_authority(authority);
  if (!parsed) return refuse(TargetErrorCode::InvalidUrl, "not an authority");
  auto hp = check_authority(*parsed);
  if (!hp) return std::unexpected(std::move(hp.error()));
  return std::move(hp->host);
}

void prepare(const EgressState& state, const Target& target, net::ClientRequest& request) {
  request.url = target.url;
  request.environment_proxy = host_allowed(state, target.host);
}

void prepare(const EgressState& state, Target&& target, net::ClientRequest& request) {
  request.environment_proxy = host_allowed(state, target.host);
  request.url = std::move(target.url);
}

}  // namespace zelm::pipeline::egress
