// hub/backends/gate.h: the gate in front of every request to a supervised
// local model server, the self-heal throttle, and the model-list entries
// of the installed local backends.
//
// gate_request() answers "forward" (none) or a finished refusal. While the
// backend is gated or idle it asks its supervisor once for a start and
// waits up to 2 s (polling the status row every 50 ms) for it to become
// ready. A backend whose files are missing, or that keeps crashing, is
// still forwarded when something this hub does not run answers 2xx at its
// health URL.
//
// maybe_self_heal() lets one restart per backend through every 60 s, from
// a process-wide ledger behind the "heal lock".
//
// Threads: any; no lock is held across a wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "hub/backends/supervisor.h"
#include "net/server/http.h"

namespace zelm::backend_gate {

using backend_supervisor::Clock;
using backend_supervisor::SupervisorRegistry;

inline constexpr std::string_view kLogTarget = "zelm_hub::backend_gate";

struct LocalModelInfo {
  std::string_view kind;
  std::string_view model;
  std::string_view input;
  std::string_view output;
  std::string_view modality;
  std::vector<std::string_view> formats;
  std::uint32_t sample_rate = 0;
};

// The built-in local backends, "kokoro" then "whisper".
struct LocalBackendInfo {
  std::string_view id;
  std::string_view label;
  std::string_view install_hint;
  std::optional<LocalModelInfo> model;
  bool inspects_ok_body = false;
};
[[nodiscard]] const std::vector<LocalBackendInfo>& local_backends();

// "Speech recognition (whisper)", "Kokoro text-to-speech", else
// "The <name> backend".
[[nodiscard]] std::string backend_display_name(std::string_view name);

struct GateTimings {
  Clock::duration budget = std::chrono::seconds(2);
  Clock::duration poll = std::chrono::milliseconds(50);
  std::chrono::milliseconds probe_timeout{1000};
};

// None: forward. Otherwise the answer that goes to the client unchanged.
[[nodiscard]] boost::asio::awaitable<std::optional<net::Response>> gate_request(SupervisorRegistry& registry,
                                                                                std::string name,
                                                                                GateTimings timings = {});

enum class HealOutcome { Restarting, RateLimited, NotManaged };
[[nodiscard]] std::string_view heal_word(HealOutcome outcome);  // "restarting", ...
[[nodiscard]] std::string_view heal_text(HealOutcome outcome);  // "the hub is restarting it", ...
[[nodiscard]] std::string_view heal_name(HealOutcome outcome);  // "Restarting", ...

// Nothing when `engine_failed` is false; otherwise whether a restart of
// `name` was requested now. `now` is the monotonic instant of the decision.
[[nodiscard]] std::optional<HealOutcome> maybe_self_heal(bool engine_failed, const SupervisorRegistry& registry,
                                                         std::string_view name, Clock::time_point now = Clock::now());

// 503 with Retry-After `seconds` (0 to 9) and the compact JSON and "\n".
[[nodiscard]] net::Response json_response(unsigned seconds, const json::Value& value);

// The model-list entries of the installed local backends with a model
// descriptor (only kokoro has one).
[[nodiscard]] std::vector<json::Value> local_model_entries(const SupervisorRegistry& registry);

}  // namespace zelm::backend_gate
