/*
 * Builds the agent catalog, then the knowledge-base catalog, and hands both out together once each
 * has loaded.
 */
#include "hub/agents/startup.h"

namespace zelm::agents {

Result<Catalogs> open_catalogs(const store::DurableMode& mode, const std::string& agents_dir) {
  auto statics = load_static_agents(agents_dir);
  if (!statics) return std::unexpected(std::move(statics.error()));
  auto agent_kv = mode.store_for(store::kAgentsFile);
  // The outer error() gives the store's error object, and its own error() is the value this Result
  // carries.
  if (!agent_kv) return std::unexpected(agent_kv.error().error());
  auto agents = std::make_shared<AgentCatalog>(std::move(*statics), std::move(*agent_kv));
  // Loading comes before the hand-over, so no caller receives a catalog whose load failed.
  if (auto loaded = agents->load(); !loaded) return std::unexpected(std::move(loaded.error()));

  auto kb_kv = mode.store_for(store::kKbsFile);
  if (!kb_kv) return std::unexpected(kb_kv.error().error());
  auto kbs = std::make_shared<KbCatalog>(std::move(*kb_kv));
  if (auto loaded = kbs->load(); !loaded) return std::unexpected(std::move(loaded.error()));
  return Catalogs{std::move(agents), std::move(kbs)};
}

}  // namespace zelm::agents
