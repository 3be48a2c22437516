// hub/registry/manifest_list.h: the connector manifests the hub advertises:
// the connectors directory's manifests and one synthesized manifest per
// compiled proxy connector, with the warning about aliases that no client
// can discover.
//
// Pure functions but for the warning; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hub/config/config.h"
#include "hub/config/manifests.h"
#include "hub/registry/aliases.h"

namespace zelm::registry {

inline constexpr std::string_view kInvisibleAliases =
    "model aliases name connectors with no manifest - they dispatch at /v1/infer/<name> but are INVISIBLE in "
    "/v1/models, so no client that discovers by asking can find them (zelm#201)";

// Every (alias, connector id) pair, sorted by alias.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> sorted_aliases(const AliasMap& aliases);

// The manifest of a proxy connector: its descriptive fields, mode proxy,
// transport modes ["stream", "post"] when it streams (else ["post"]) with
// their default routes.
[[nodiscard]] config::ConnectorManifest proxy_manifest(const config::ProxyConnectorCfg& proxy);

// `configured` followed by one manifest per proxy connector, stably sorted
// by id (duplicates kept, configured first). Logs one WARN (kInvisibleAliases,
// fields `count` and `aliases`: "alias -> connector" texts sorted and joined
// with ", ") when aliases name connectors absent from the result.
[[nodiscard]] std::vector<config::ConnectorManifest> resolve_model_aliases(
    std::vector<config::ConnectorManifest> configured, const std::vector<config::ProxyConnectorCfg>& proxies,
    const AliasMap& aliases);

}  // namespace zelm::registry
