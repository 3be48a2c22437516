#include "hub/ingress/request_info.h"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text/printable.h"
#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace zelm::ingress {
namespace {

constexpr std::string_view kBearer = "Bearer ";

std::optional<std::string> visible_header(const net::Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v || !net::is_visible_text(*v)) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string> single_address(const net::Headers& h, std::string_view name) {
  auto v = visible_header(h, name);
  if (!v) return std::nullopt;
  return canonical_ip(text::trim_ascii_space(*v));
}

// The X-Forwarded-For entry the nearest trusted proxy appended; nullopt
// when the list is shorter than the hop count or that entry is no address.
std::optional<std::string> forwarded_for(std::string_view value, std::uint64_t hops) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = text::trim_ascii_space(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() < hops) return std::nullopt;
  return canonical_ip(pieces[pieces.size() - hops]);
}

// RFC 5952: lowercase hex groups without leading zeros, the first longest
// run of two or more zero groups as "::", and only an IPv4-mapped address
// (::ffff:a.b.c.d) with a dotted tail. The C library's renderer also dots
// the deprecated IPv4-compatible form (::a.b.c.d), which RFC 5952 does not.
std::string render_ipv6(const std::array<unsigned char, 16>& b) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  std::size_t best_at = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_at = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_at) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> client_token(const net::Headers& headers) {
  if (auto auth = headers.get("authorization"); auth && !auth->empty() && net::is_visible_text(*auth) &&
                                                auth->starts_with(kBearer)) {
    return std::string(auth->substr(kBearer.size()));
  }
  if (auto key = headers.get("x-api-key")) {
    if (!net::is_visible_text(*key)) return std::nullopt;
    return std::string(*key);
  }
  return std::nullopt;
}

std::optional<std::string> canonical_ip(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  char out[INET_ADDRSTRLEN];
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    // inet_pton takes no leading zeros or short forms; re-render anyway.
    if (inet_ntop(AF_INET, v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  std::array<unsigned char, 16> v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return render_ipv6(v6);
  return std::nullopt;
}

std::string client_ip(const net::PeerAddress& peer, const net::Headers& headers, std::uint64_t trusted_hops) {
  // A link-local peer arrives with its zone ("fe80::1%2"); the address
  // itself is the answer, like any other peer's.
  std::string_view bare = std::string_view(peer.ip).substr(0, peer.ip.find('%'));
  std::string peer_ip = canonical_ip(bare).value_or(peer.ip);
  if (trusted_hops == 0) return peer_ip;
  if (headers.contains("x-forwarded-for")) {
    auto xff = visible_header(headers, "x-forwarded-for");
    if (xff) {
      if (auto ip = forwarded_for(*xff, trusted_hops)) return *ip;
    }
    return peer_ip;
  }
  if (auto ip = single_address(headers, "cf-connecting-ip")) return *ip;
  if (auto ip = single_address(headers, "x-real-ip")) return *ip;
  return peer_ip;
}

std::string printable_prefix(std::string_view text, std::size_t max_chars) {
  return text::printable_prefix(text, max_chars);
}

bool is_forwardable_header(std::string_view name) {
  return !net::iequals(name, "x-zelm-cache") && !net::iequals(name, "x-zelm-cache-ttl");
}

}  // namespace zelm::ingress
