/*
 * Checks a manifest or a knowledge base field by field and collects the issues as texts; an empty
 * list means nothing was found. Both checks begin with id_issue, which reports one issue at most,
 * and compare connector names exactly against the list the caller passes in.
 */
#include "hub/agents/validation.h"

#include <algorithm>

#include "base/text/unicode.h"

namespace zelm::agents {
namespace {

// Plain ranges keep the test independent of the locale, and bytes of multi-byte UTF-8 characters
// fall outside them.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// An empty list gives an empty string, so the backend message then reads "(loaded: ; reserved:
// ...".
std::string joined(const auto& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

std::optional<std::string> id_issue(std::string_view id) {
  if (id.empty()) return "id is required";
  if (!std::all_of(id.begin(), id.end(), id_char)) return "id must be ascii alphanumeric / dash / underscore";
  // Only ASCII gets this far, so the byte count is also the number of characters the message
  // speaks of.
  if (id.size() > kMaxIdBytes) return "id must be <= 64 chars";
  return std::nullopt;
}

std::vector<std::string> manifest_issues(const AgentManifest& m, const std::vector<std::string>& loaded_connectors) {
  std::vector<std::string> issues;
  if (auto issue = id_issue(m.id)) issues.push_back(std::move(*issue));
  if (m.display_name.empty()) issues.emplace_back("display_name is required");
  if (m.llm.connector.empty()) issues.emplace_back("llm.connector is required");
  // An absent model is fine; one that is supplied must hold more than white space. The plain
  // empty() checks around it accept a single space.
  if (m.llm.model && text::trim_unicode_space(*m.llm.model).empty()) {
    issues.emplace_back("llm.model must not be empty when supplied");
  }
  if (m.prompt.system.empty()) issues.emplace_back("prompt.system is required");
  for (const std::string& entry : m.tools.allowed) {
    // Tested before the connector list, so the entry is refused even if a loaded connector has
    // that id. Repeated bad entries are reported each time.
    if (entry == "agents:write") {
      issues.push_back("tools.allowed entry '" + entry + "' is a control-plane gate, not a connector");
    } else if (!contains(loaded_connectors, entry)) {
      issues.push_back("tools.allowed references unknown connector '" + entry + "'");
    }
  }
  if (m.limits.max_iterations < 1 || m.limits.max_iterations > 100) {
    issues.emplace_back("limits.max_iterations must be in 1..=100");
  }
  if (m.limits.timeout_seconds < 1 || m.limits.timeout_seconds > 3600) {
    issues.emplace_back("limits.timeout_seconds must be in 1..=3600");
  }
  if (m.limits.max_tool_calls_per_step < 1 || m.limits.max_tool_calls_per_step > 20) {
    issues.emplace_back("limits.max_tool_calls_per_step must be in 1..=20");
  }
  return issues;
}

std::vector<std::string> kb_issues(const KnowledgeBase& kb, const std::vector<std::string>& loaded_connectors) {
  std::vector<std::string> issues;
  if (auto issue = id_issue(kb.id)) issues.push_back(std::move(*issue));
  if (kb.display_name.empty()) issues.emplace_back("display_name is required");
  if (kb.backend.empty()) {
    // Being loaded or being reserved is enough. The else keeps an empty backend to the single
    // "required" issue.
    issues.emplace_back("backend is required (e.g. \"bedrock-kb\")");
  } else if (!contains(loaded_connectors, kb.backend) &&
             std::find(kReservedKbBackends.begin(), kReservedKbBackends.end(), kb.backend) ==
                 kReservedKbBackends.end()) {
    issues.push_back("backend '" + kb.backend + "' is neither a loaded connector nor a reserved name (loaded: " +
                     joined(loaded_connectors) + "; reserved: " + joined(kReservedKbBackends) + ")");
  }
  if (kb.backend_id.empty()) {
    issues.emplace_back("backend_id is required (for bedrock-kb: the Bedrock KB id, e.g. \"kb-xxx\")");
  }
  return issues;
}

}  // namespace zelm::agents
