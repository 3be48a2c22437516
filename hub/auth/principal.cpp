/*
 * Builds the text label of an identity and picks credential text out of request headers; no
 * credential is verified here.
 */
#include "hub/auth/principal.h"

namespace zelm::auth {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// One overload per PrincipalId alternative: std::visit does not compile if a new alternative has
// none.
struct LabelOf {
  std::string operator()(const KeyPrincipal& key) const { return "key:" + key.name; }
  std::string operator()(const OidcPrincipal& oidc) const { return "oidc:" + oidc.issuer + ":" + oidc.subject; }
  std::string operator()(const AnonymousPrincipal&) const { return std::string(kAnonymous); }
};

}  // namespace

std::string identity_label(const PrincipalId& id) { return std::visit(LabelOf{}, id); }

std::optional<std::string> bearer_token(const net::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value || value->empty() || !net::is_visible_text(*value)) return std::nullopt;
  if (!value->starts_with(kBearerPrefix)) return std::nullopt;
  return std::string(value->substr(kBearerPrefix.size()));
}

bool is_jwt_shaped(std::string_view text) {
  std::size_t first = text.find('.');
  if (first == std::string_view::npos || first == 0) return false;
  std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  // Needs text after the second dot and no third dot: in "x.y." the second dot is at 3, and 3 + 1
  // < 4 fails.
  return second + 1 < text.size() && text.find('.', second + 1) == std::string_view::npos;
}

}  // namespace zelm::auth
