#include "hub/ingress/forwarding.h"

#include "hub/ingress/request_info.h"

namespace zelm::pipeline::proxy_passthrough {
namespace {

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

}  // namespace

std::optional<RouteMatch> match_route(const PassthroughRegistry& registry, std::string_view path) {
  for (const auto& prefix : registry.prefixes) {
    if (!path.starts_with(prefix)) continue;
    if (path.size() != prefix.size() && path[prefix.size()] != '/' && path[prefix.size()] != '?') continue;
    auto it = registry.routes.find(prefix);
    if (it == registry.routes.end()) continue;
    return RouteMatch{&it->second, std::string(path.substr(prefix.size()))};
  }
  return std::nullopt;
}

Credential route_credential(const net::Headers& headers, bool zelm_auth) {
  if (auto token = headers.get(kTokenHeader); token && header_text(*token)) {
    return {std::string(*token), CredentialSource::ZelmToken};
  }
  if (!zelm_auth) return {};
  auto token = ingress::client_token(headers);
  if (!token) return {};
  // client_token prefers a usable Authorization bearer; anything else it
  // found came from x-api-key.
  auto auth = headers.get("authorization");
  bool from_auth = auth && auth->starts_with("Bearer ") && auth->substr(7) == *token;
  return {std::move(*token), from_auth ? CredentialSource::Authorization : CredentialSource::ApiKey};
}

net::Headers forward_headers(const net::Headers& headers, const PassthroughRoute& route, const Credential& credential) {
  net::Headers out;
  for (const auto& field : headers.fields()) {
    std::string name = lowered(field.name);
    if (name == "host" || name == "accept-encoding" || name == kTokenHeader) continue;
    if (!header_text(field.value)) continue;
    if (!ingress::is_forwardable_header(name)) continue;
    if (name == kUpstreamHeader || name == kStreamHeader) continue;
    if (credential.source == CredentialSource::Authorization && name == "authorization") continue;
    if (credential.source == CredentialSource::ApiKey && name == "x-api-key") continue;
    out.add(std::move(name), field.value);
  }
  out.add(std::string(kUpstreamHeader), route.upstream);
  if (route.stream_response) out.add(std::string(kStreamHeader), "1");
  return out;
}

bool valid_content_type(std::string_view value) { return header_text(value); }

std::string_view sniff_content_type(std::string_view body) {
  std::size_t i = body.find_first_not_of("\t\n\r ");
  if (i != std::string_view::npos && (body[i] == '[' || body[i] == '{')) return kJson;
  return kOctetStream;
}

unsigned answer_status(unsigned status) { return status >= 100 && status <= 999 ? status : 502; }

}  // namespace zelm::pipeline::proxy_passthrough
