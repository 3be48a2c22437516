#include "net/aws/sigv4.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"

namespace zelm::net::aws {
namespace {

struct UrlParts {
  std::string host;  // as signed
  std::string path;
  std::string query;
};

std::optional<UrlParts> split_url(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("https://")) {
    scheme = "https";
  } else if (url.starts_with("http://")) {
    scheme = "http";
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size() + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  UrlParts parts;
  std::string host(authority);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if ((scheme == "https" && host.ends_with(":443")) || (scheme == "http" && host.ends_with(":80"))) {
    host.erase(host.rfind(':'));
  }
  parts.host = std::move(host);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  auto q = tail.find('?');
  parts.path = std::string(tail.substr(0, q));
  if (parts.path.empty()) parts.path = "/";
  if (q != std::string_view::npos) parts.query = std::string(tail.substr(q + 1));
  return parts;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
        hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      std::string key = percent_decode(item.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : percent_decode(item.substr(eq + 1));
      params.emplace_back(uri_encode(key, false), uri_encode(value, false));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string hex_sha256(std::string_view s) { return crypto::hex_encode(crypto::sha256(s)); }

crypto::Sha256Digest hmac(std::span<const std::uint8_t> key, std::string_view msg) {
  return crypto::hmac_sha256(key, std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Removes "." and ".." segments from an absolute path, keeping a trailing
// "/" where the path had one.
std::string normalized_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (seg != "." && !(seg.empty() && slash != std::string_view::npos)) {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  return out;
}

// The signature's fields for the canonical request made of the arguments.
std::vector<std::pair<std::string, std::string>> signature_fields(
    std::string_view method, const UrlParts& url, std::string_view canonical_path,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view payload_hash,
    const std::vector<std::string>& unsigned_names, const Credentials& credentials, const SigningScope& scope,
    std::chrono::system_clock::time_point now) {
  const std::string date_time = amz_date(now);
  const std::string date = date_time.substr(0, 8);
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("X-Amz-Date", date_time);
  if (credentials.session_token) out.emplace_back("X-Amz-Security-Token", *credentials.session_token);

  // Lower-cased names in byte order; values of a repeated name joined by ",".
  std::map<std::string, std::string> signed_headers;
  signed_headers["host"] = url.host;
  auto add = [&](std::string_view raw_name, std::string_view raw_value) {
    std::string name(raw_name);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "host") return;
    if (std::find(unsigned_names.begin(), unsigned_names.end(), name) != unsigned_names.end()) return;
    std::string value = canonical_value(raw_value);
    auto [it, inserted] = signed_headers.try_emplace(name, value);
    if (!inserted) it->second += "," + value;
  };
  for (const auto& [name, value] : headers) add(name, value);
  for (const auto& [name, value] : out) add(name, value);
  std::string canonical_headers;
  std::string names;
  for (const auto& [name, value] : signed_headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!names.empty()) names += ';';
    names += name;
  }
  std::string canonical = std::string(method) + "\n" + std::string(canonical_path) + "\n" +
                          canonical_query(url.query) + "\n" + canonical_headers + "\n" + names + "\n" +
                          std::string(payload_hash);
  const std::string credential_scope = date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + date_time + "\n" + credential_scope + "\n" + hex_sha256(canonical);

  std::string secret = "AWS4" + credentials.secret_access_key;
  auto k_date = hmac(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), date);
  auto k_region = hmac(k_date, scope.region);
  auto k_service = hmac(k_region, scope.service);
  auto k_signing = hmac(k_service, "aws4_request");
  auto signature = crypto::hex_encode(hmac(k_signing, to_sign));
  std::fill(secret.begin(), secret.end(), '\0');
  out.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" +
                                        credential_scope + ", SignedHeaders=" + names + ", Signature=" + signature);
  return out;
}

}  // namespace

Result<void> sign_request(ClientRequest& request, const Credentials& credentials, const SigningScope& scope,
                          std::chrono::system_clock::time_point now) {
  auto url = split_url(request.url);
  if (!url) return fail("sigv4: URL is not absolute http(s)");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : request.headers.fields()) headers.emplace_back(h.name, h.value);
  // Each segment is encoded once more over the path as given (which is
  // already percent-encoded), as services other than S3 expect.
  auto fields = signature_fields(request.method, *url, uri_encode(url->path, true), headers, hex_sha256(request.body),
                                 {"authorization", "user-agent", "expect"}, credentials, scope, now);
  for (auto& [name, value] : fields) request.headers.set(std::move(name), std::move(value));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> sign_fields(const SignInput& input,
                                                                     const Credentials& credentials,
                                                                     const SigningScope& scope,
                                                                     std::chrono::system_clock::time_point now) {
  auto url = split_url(input.url);
  if (!url) return fail("sigv4: URL is not absolute http(s)");
  std::string path = input.normalize_path ? normalized_path(url->path) : url->path;
  std::string canonical_path = input.double_encode_path ? uri_encode(path, true) : path;
  std::vector<std::string> unsigned_names;
  for (const auto& n : input.unsigned_headers) {
    std::string lower = n;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    unsigned_names.push_back(std::move(lower));
  }
  return signature_fields(input.method, *url, canonical_path, input.headers, input.payload_hash, unsigned_names,
                          credentials, scope, now);
}

}  // namespace zelm::net::aws
