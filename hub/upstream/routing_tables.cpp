/*
 * Turns the configuration's fallback chains and proxy entries into lookup tables. The registry is
 * filled in one pass: an entry is normalized, its token resolved, and the result stored in the
 * prefix list, the id listing and the prefix map. The two lists are sorted after that pass, once
 * every entry is in.
 */
#include "hub/upstream/routing_tables.h"

#include <algorithm>

#include <fmt/format.h>

namespace zelm::pipeline {
namespace {

constexpr std::string_view kUnsetToken = "proxy {}: token references ${} but it's not set";

std::string normalized_prefix(const std::string& prefix) {
  if (!prefix.empty() && prefix.front() == '/') return prefix;
  return "/" + prefix;
}

std::string without_trailing_slashes(std::string upstream) {
  while (!upstream.empty() && upstream.back() == '/') upstream.pop_back();
  return upstream;
}

}  // namespace

FallbackChains build_fallback_chains(const std::vector<config::FallbackChainCfg>& chains) {
  FallbackChains table;
  // Assigning is what lets a later entry win; emplace would keep the first one.
  for (const auto& chain : chains) table.insert_or_assign(chain.name, chain.connectors);
  return table;
}

Result<PassthroughRegistry> build_passthrough_registry(const std::vector<config::ProxyCfg>& proxies,
                                                       const config::EnvLookup& env) {
  PassthroughRegistry registry;
  for (const auto& proxy : proxies) {
    PassthroughRoute route{.id = proxy.id,
                           .prefix = normalized_prefix(proxy.prefix),
                           .upstream = without_trailing_slashes(proxy.upstream),
                           .zelm_auth = proxy.zelm_auth,
                           .upstream_auth = proxy.upstream_auth,
                           .auth_header = proxy.auth_header,
                           .auth_format = proxy.auth_format,
                           .token = proxy.token,
                           .stream_response = proxy.stream_response,
                           .backend = proxy.backend};
    if (proxy.token) {
      if (auto name = config::reference_name(*proxy.token)) {
        auto value = env(*name);
        // The first unset variable ends the build, so no partly filled registry gets out.
        if (!value) return fail(fmt::format(kUnsetToken, proxy.id, *name));
        route.token = std::move(*value);
      }
    }
    registry.prefixes.push_back(route.prefix);
    registry.by_id.push_back(route);
    // The route is moved into the map last, after both lists have taken their copies; the key is a
    // separate copy because the route is moved in the same call.
    std::string key = route.prefix;
    registry.routes.insert_or_assign(std::move(key), std::move(route));
  }
  std::stable_sort(registry.prefixes.begin(), registry.prefixes.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::stable_sort(registry.by_id.begin(), registry.by_id.end(),
                   [](const PassthroughRoute& a, const PassthroughRoute& b) { return a.id < b.id; });
  return registry;
}

}  // namespace zelm::pipeline
