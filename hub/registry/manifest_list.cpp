/*
 * Builds the sorted list of connector manifests from the configured ones and the proxy connectors,
 * and warns about aliases that point at an id the list lacks. Each proxy is first turned into a
 * manifest, then all are sorted together, and the aliases are checked against the ids of the
 * finished list. Aliases affect the log line, not the returned list.
 */
#include "hub/registry/manifest_list.h"

#include <algorithm>
#include <set>

#include "base/log/log.h"

namespace zelm::registry {
namespace {

constexpr std::string_view kTarget = "zelm_hub::registry";

}  // namespace

std::vector<std::pair<std::string, std::string>> sorted_aliases(const AliasMap& aliases) {
  return {aliases.begin(), aliases.end()};  // the map keeps its keys in byte order
}

// Fields the proxy leaves out get defaults: its id as display name, empty model and provider,
// "text" for input and output.
config::ConnectorManifest proxy_manifest(const config::ProxyConnectorCfg& proxy) {
  config::ConnectorManifest m;
  m.id = proxy.id;
  m.display_name = proxy.display_name.value_or(proxy.id);
  m.model = proxy.model.value_or("");
  m.provider = proxy.provider.value_or("");
  m.mode = config::ConnectorMode::Proxy;
  m.capabilities.input = proxy.input.value_or("text");
  m.capabilities.output = proxy.output.value_or("text");
  m.capabilities.modalities = proxy.modalities.value_or(std::vector<std::string>{});
  m.capabilities.streaming_response = proxy.stream_response;
  m.transport.modes = proxy.stream_response ? std::vector<std::string>{"stream", "post"}
                                            : std::vector<std::string>{"post"};
  // Comes after the modes are set, since the default routes belong to those modes.
  config::infer_route_lines(m);
  return m;
}

std::vector<config::ConnectorManifest> resolve_model_aliases(std::vector<config::ConnectorManifest> configured,
                                                             const std::vector<config::ProxyConnectorCfg>& proxies,
                                                             const AliasMap& aliases) {
  std::vector<config::ConnectorManifest> out = std::move(configured);
  for (const auto& p : proxies) out.push_back(proxy_manifest(p));
  // Stability keeps a configured manifest ahead of a proxy with the same id, because the proxies
  // were appended after it.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::set<std::string, std::less<>> ids;
  for (const auto& m : out) ids.insert(m.id);
  std::vector<std::string> invisible;
  for (const auto& [alias, connector] : sorted_aliases(aliases)) {
    if (!ids.contains(connector)) invisible.push_back(alias + " -> " + connector);
  }
  // Orders by the whole text, such as "fast -> gone" for an alias fast whose connector gone has no
  // manifest.
  std::sort(invisible.begin(), invisible.end());
  if (!invisible.empty()) {
    std::string joined;
    for (const auto& text : invisible) joined += (joined.empty() ? "" : ", ") + text;
    log::warn(kTarget, kInvisibleAliases,
              {{"count", static_cast<std::uint64_t>(invisible.size())}, {"aliases", joined}});
  }
  return out;
}

}  // namespace zelm::registry
