// hub/runs/bundle_routes.h: the bot bundle routes of the main
// listener, and the bundle facts of the agent list.
//
//   PUT    /v1/agents/{agent_id}/bundle  "agents:write": upload; 202 new,
//                                        200 unchanged (the stored agent
//                                        is written both times)
//   GET    /v1/agents/{agent_id}/bundle  "agents:write": the archive as
//                                        "<id>.bot.tar.gz", unless sealed
//   DELETE /v1/agents/{agent_id}/bundle  "agents:write": every object of
//                                        the bundle; the agent stays
//
// Each checks, in order: the caller (401 "unauthorized\n", banned 403
// "forbidden\n"), the grant (403 forbidden body), the agent id with
// ingest's rule (400 {"error":"bad_request",...}), before any blob access.
// An upload for a static agent's id is refused 409 and stores nothing. An
// upload's body over 104,857,600 bytes is refused 413 before those checks;
// otherwise they run from the request head before the body is read (the
// listener's admission step), so a refused upload's body is never read.
// Uploads and deletes of one agent id run one at a time within this hub.
// A download whose archive exists but whose meta.json is missing or does
// not decode is refused as sealed (403); a failed read answers 500 "bundle
// read failed" and logs it. The archive streams from the blob store with
// its size as Content-Length; a failed piece, or a stream of another size,
// ends the answer abnormally ("stream blob: ...").
//
// The store is the state's (`bundles`, opened by its start-up stage).
//
// Threads: built once at start-up; handlers run on any io thread.
#pragma once

#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/blob/blob_store.h"
#include "hub/bundles/records.h"
#include "hub/ingress/routes.h"
#include "hub/state/hub_state.h"

namespace zelm::agents {

// Without a store in the state the routes answer as a failed store does.
[[nodiscard]] ingress::SuppliedRoutes bundle_routes(const state::HubState& state);

// Fills state.views.bundle_objects (the status report's count) from the
// state's bundle store; nothing without one. The view blocks: callers run
// it on the blocking pool.
void install_bundle_view(state::HubState& state);

// Agent id -> BundleMeta of every stored bundle whose metadata reads (at
// most bundles::kMetaReadsAtOnce reads at once); empty when the listing
// fails or there is no store.
[[nodiscard]] boost::asio::awaitable<std::map<std::string, bundles::BundleMeta>> bundle_facts(
    std::shared_ptr<blob::BlobStore> store);

}  // namespace zelm::agents
