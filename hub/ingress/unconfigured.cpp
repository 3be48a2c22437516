#include "hub/ingress/unconfigured.h"

#include <optional>

#include "base/crypto/blake3.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/pages.h"
#include "net/runtime/run_blocking.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "zelm_hub::ingress";

// Equal secrets give equal digests; comparing the fixed-size digests takes
// the same time wherever the texts differ and whatever their lengths.
bool same_secret(std::string_view presented, std::string_view expected) {
  auto a = crypto::blake3(presented);
  auto b = crypto::blake3(expected);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct TokenRead {
  std::optional<std::string> token;  // the whole text
  std::string error;                 // why it is missing
};

TokenRead read_token(const std::string& path) {
  auto text = fs::read_file(path, kMaxTokenFileBytes);
  if (!text) return {std::nullopt, text.error().message()};
  if (!text::is_valid_utf8(*text)) return {std::nullopt, "stream did not contain valid UTF-8"};
  return {std::move(*text), {}};
}

}  // namespace

asio::awaitable<net::Response> local_admin_off(RouteRequest /*request*/) {
  co_return net::make_response(404, kTextPlain, std::string(kNotFoundBody));
}

asio::awaitable<net::Response> models_dir_unset(RouteRequest /*request*/) {
  co_return net::make_response(501, kTextPlain, std::string(kModelsDirUnsetBody));
}

Handler provision_token(ProvisionGuard guard, runtime::BlockingPool* pool) {
  auto shared = std::make_shared<const ProvisionGuard>(std::move(guard));
  return [shared, pool](RouteRequest routed) -> asio::awaitable<net::Response> {
    std::string_view presented;
    if (auto value = routed.request.headers.get(kProvisionSecretHeader); value && net::is_visible_text(*value)) {
      presented = *value;
    }
    if (!same_secret(presented, shared->secret)) {
      co_return net::make_response(401, kTextPlain, std::string(kUnauthorizedBody));
    }
    auto job = [path = shared->token_file] { return read_token(path); };
    TokenRead read;
    if (pool != nullptr) {
      read = co_await runtime::run_blocking(*pool, std::move(job));
    } else {
      read = job();
    }
    if (!read.token) {
      log::error(kTarget, kTokenUnreadable, {{"error", read.error}, {"path", shared->token_file}});
      co_return net::make_response(503, kTextPlain, std::string(kTokenUnavailableBody));
    }
    std::string_view token = text::trim_unicode_space(*read.token);
    if (token.empty()) co_return net::make_response(503, kTextPlain, std::string(kTokenUnavailableBody));
    std::string body =
        "{\"principal\":" + json::quoted(shared->principal) + ",\"token\":" + json::quoted(token) + "}";
    net::Response r = net::make_response(200, "application/json", std::move(body));
    r.headers.add("cache-control", "no-store");
    co_return r;
  };
}

}  // namespace zelm::ingress
