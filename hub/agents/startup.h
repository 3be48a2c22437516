// hub/agents/startup.h: the start-up stage of agents and knowledge bases.
//
// open_catalogs loads the static manifests of the agents directory, opens
// the agent store (the shared store in PostgreSQL mode, else "agents.redb"
// under the data directory), lists it and installs the first agents view
// ("agents loaded"), then does the same for the knowledge-base store
// ("kbs.redb"; "knowledge bases loaded"). The first failure is the error,
// with the contexts of catalog.h and manifest.h; the store's own opening
// error passes up unchanged.
//
// Threads: blocks (files and store transactions); run it on the blocking
// pool.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "hub/agents/catalog.h"
#include "hub/store/durable_state.h"

namespace zelm::agents {

struct Catalogs {
  std::shared_ptr<AgentCatalog> agents;
  std::shared_ptr<KbCatalog> knowledge_bases;
};

[[nodiscard]] Result<Catalogs> open_catalogs(const store::DurableMode& mode, const std::string& agents_dir);

}  // namespace zelm::agents
