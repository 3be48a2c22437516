// hub/admin/observability/context_task.h: the context-limit refresher.
//
// One pass (hub/observability/context_limits.h says what it learns):
//   1. the origin of the "ollama" local backend's health URL (none without
//      such a backend or a usable URL);
//   2. with an origin, GET <origin>/api/tags; no usable answer ends the pass
//      with nothing changed;
//   3. the installed speech-recognition models of the models directory are
//      added to the names, the first active and installed one is the
//      default;
//   4. the performance table learns the installed names and the default;
//   5. without an origin the pass ends here; else GET <origin>/api/ps for
//      the probed lengths, the planned length from the applied environment,
//      and, only with a planned length, POST <origin>/api/show {"model": n}
//      for each name neither probed nor of known trained length;
//   6. the new limits replace the pipeline's (under the limits lock) and
//      the performance table's.
// Every request has a 600 ms time-out and reads at most 1 MiB; an answer
// that fails, is not 2xx or is not JSON contributes nothing. A pass logs
// nothing and never fails. No lock is held across a request.
//
// The task runs a pass at once, then one 30 s after each pass ends, until
// it is aborted; start-up starts it only when a models directory is
// configured.
//
// Threads: a coroutine on the process runtime; passes never overlap.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "hub/config/config.h"
#include "hub/observability/perf.h"
#include "hub/state/hub_state.h"

namespace zelm::observability {

inline constexpr std::chrono::milliseconds kOllamaTimeout{600};
inline constexpr std::uint64_t kOllamaBodyLimit = 1024 * 1024;
inline constexpr std::chrono::seconds kContextPassPause{30};

// A JSON request to the local server: the answer's body as JSON, or none.
using JsonFetch = std::function<boost::asio::awaitable<std::optional<json::Value>>(
    std::string method, std::string url, std::optional<std::string> body)>;

// GET or POST (with a JSON body) through a client of the calling
// executor, with the time-out and body limit above.
[[nodiscard]] JsonFetch http_json_fetch();

// One curated speech-recognition model of the models directory.
struct AsrModelRow {
  std::string model;
  bool installed = false;  // its model file exists
  bool active = false;     // the directory's current selection names it
};

// The curated speech-recognition rows of `models_dir` as the local model
// backends see them: which model files exist and which one is active (a
// few metadata reads and one small file read).
[[nodiscard]] std::vector<AsrModelRow> asr_models_in(const std::string& models_dir);

// What the local model backends show of themselves to this task; each
// member is empty until that subsystem provides it (no applied
// environment, no speech-recognition rows: limits are then probed only).
struct LocalModelView {
  // The value of variable `name` in the environment last applied to the
  // child process of backend `id`, or none.
  std::function<std::optional<std::string>(std::string_view id, std::string_view name)> applied_env;
  // The speech-recognition rows of the models directory, in their order.
  std::function<std::vector<AsrModelRow>(const std::string& models_dir)> asr_models;
};

// Trained context lengths learnt so far; only ever added to. Touched by
// the task alone (passes never overlap).
using TrainedLengths = std::map<std::string, std::uint64_t>;

struct ContextSources {
  std::vector<config::LocalBackendCfg> backends{};  // in configuration order
  std::string models_dir{};
  LocalModelView local_models{};
  std::shared_ptr<perf::PerfTable> perf{};         // may be null
  std::shared_ptr<state::ContextLimits> limits{};  // the pipeline's; never null
  std::shared_ptr<TrainedLengths> trained = std::make_shared<TrainedLengths>();
  JsonFetch fetch{};
};

// One pass.
[[nodiscard]] boost::asio::awaitable<void> context_limits_pass(const ContextSources& sources);

// Pass, pause, pass ... while `pause` answers true.
[[nodiscard]] boost::asio::awaitable<void> context_limits_task(ContextSources sources,
                                                               std::function<boost::asio::awaitable<bool>()> pause);

}  // namespace zelm::observability
