// hub/agents/validation.h: the checks of manifests and knowledge bases
// written through the API.
//
// Each check answers every issue it finds, in a fixed order, as the texts
// the write routes list in {"error":"validation_failed","issues":[...]}.
// `loaded_connectors` are the ids of the connectors a tool or a backend may
// name, in their list order (the plug-in host's manifests, then the
// `[[proxy_connectors]]` ids in configuration order).
//
// Threads: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/agents/knowledge_base.h"
#include "hub/agents/manifest.h"

namespace zelm::agents {

inline constexpr std::size_t kMaxIdBytes = 64;

// At most one issue about an id: "id is required", "id must be ascii
// alphanumeric / dash / underscore" (the first bad character, whatever the
// length), or "id must be <= 64 chars".
[[nodiscard]] std::optional<std::string> id_issue(std::string_view id);

[[nodiscard]] std::vector<std::string> manifest_issues(const AgentManifest& manifest,
                                                       const std::vector<std::string>& loaded_connectors);

[[nodiscard]] std::vector<std::string> kb_issues(const KnowledgeBase& kb,
                                                 const std::vector<std::string>& loaded_connectors);

}  // namespace zelm::agents
