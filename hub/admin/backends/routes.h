// hub/admin/backends/routes.h: the main listener's routes of the local
// model backends and their models, handed to its route table by
// hub/process.
//
// POST /admin/backends/{id}/restart (admin:write, audit-first):
//   501 "models_dir not configured\n" without a models directory (before
//   the guard); the guard's 401/403; 500 "audit unavailable; mutation
//   refused\n" when the attempt cannot be recorded; 404 "no such
//   backend\n"; 409 with the refusal, 200 with the outcome of the restart
//   (restart.h), both application/json. Records
//   "admin.backends.restart.attempt" (the id), then ".refused",
//   ".success" (restarted and healthy) or ".failure".
//
// GET /admin/models (admin:read): 501 as above; the guard's refusal; 200
//   with the listing of model_list.h as application/json and "\n".
//
// DELETE /admin/models/{backend}/{name} (admin:write, audit-first, detail
//   "backend=<b> model=<n>"): 501 as above; the guard's refusal; 500
//   "audit unavailable; mutation refused\n"; then, each followed by
//   "admin.models.delete.success" (2xx) or ".failure":
//   - "asr": 204 the file went; 404 "not installed\n"; 400 "unknown asr
//     model <quoted>; catalog: whisper-medium, whisper-large-v3\n"; 502
//     "install failed: <why>\n" for the active model or a file that does
//     not go;
//   - "tts" (name "kokoro" only, else 400 "unknown tts model <quoted>; only
//     \"kokoro\" exists\n"): 204 and a restart of the "kokoro" server when
//     something went; 404 "not installed\n"; 500 "uninstall failed: <why>\n";
//   - "asr" or "tts" whose removal throws: 500 "delete failed\n", logged
//     as "asr delete task panicked" or "tts delete task panicked" (error);
//   - "llm" (1 to 256 bytes without control characters, else 400 "invalid
//     llm model <quoted>\n"): DELETE /api/delete {"model": name} at the
//     local Ollama server; 502 "ollama unreachable: <why>\n" or "ollama
//     delete failed: HTTP <status> <reason>\n"; 204, and the model leaves
//     the pull record (by its normal form);
//   - another backend: 400 "unknown backend <quoted>; expected asr|llm|tts\n".
//   A 2xx also drops the name (as given) from the performance table.
//
// Threads: built once at start-up; handlers run on any io thread.
#pragma once

#include <memory>

#include "hub/backends/restart.h"
#include "hub/ingress/routes.h"
#include "hub/state/hub_state.h"

namespace zelm::backend_routes {

[[nodiscard]] ingress::SuppliedRoutes main_listener_routes(
    const state::HubState& state, std::shared_ptr<backend_supervisor::SupervisorRegistry> backends,
    backend_restart::RestartTimings restart_timings = {});

}  // namespace zelm::backend_routes
