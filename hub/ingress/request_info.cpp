#include "hub/ingress/request_info.h"

#include <arpa/inet.h>

#include <vector>

#include "base/text/trim.h"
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

// Decodes one UTF-8 character at `i`; invalid input was repaired before.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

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
  char out[INET6_ADDRSTRLEN];
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    // inet_pton takes no leading zeros or short forms; re-render anyway.
    if (inet_ntop(AF_INET, v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, s.c_str(), v6) == 1) {
    if (inet_ntop(AF_INET6, v6, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  return std::nullopt;
}

std::string client_ip(const net::PeerAddress& peer, const net::Headers& headers, std::uint64_t trusted_hops) {
  std::string peer_ip = canonical_ip(peer.ip).value_or(peer.ip);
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
  std::string repaired = text::utf8_lossy(text);
  std::vector<std::pair<std::size_t, char32_t>> chars;  // (byte offset, code point)
  for (std::size_t i = 0; i < repaired.size();) {
    std::size_t at = i;
    chars.emplace_back(at, next_char(repaired, i));
  }
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && is_unicode_space(chars[first].second)) ++first;
  while (last > first && is_unicode_space(chars[last - 1].second)) --last;
  std::string out;
  std::size_t kept = 0;
  for (std::size_t k = first; k < last && kept < max_chars; ++k) {
    if (is_control(chars[k].second)) continue;
    std::size_t end = k + 1 < chars.size() ? chars[k + 1].first : repaired.size();
    out.append(repaired, chars[k].first, end - chars[k].first);
    ++kept;
  }
  return out;
}

bool is_forwardable_header(std::string_view name) {
  return !net::iequals(name, "x-zelm-cache") && !net::iequals(name, "x-zelm-cache-ttl");
}

}  // namespace zelm::ingress
