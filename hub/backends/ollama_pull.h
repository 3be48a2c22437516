// hub/backends/ollama_pull.h: a language model pulled through the local
// Ollama server for an install job, and who owns what it pulled.
//
// The pull first asks the server whether the model is in its store
// (GET /api/tags), then sends POST /api/pull {"model": m, "stream": true}
// and reads the answer's JSON lines as they come: each layer's "total" and
// "completed" go into the job (bytes_total only while every layer has
// one), an "error" string fails the pull ("ollama: <error>"), a "status"
// of "success" completes it. A line over 1 MiB fails it ("ollama stream:
// line over 1 MiB"); 300 s without a byte fails it too. A resumed job may
// wait (the wait budget) for a server that is still starting; a new one
// fails at once when the server is unreachable.
//
// Ownership: a model that was not in the store before and is reported
// with a digest after the pull is recorded in the pull record
// (pull_record.h), one line per model; recording never fails the pull.
//
// ollama_pull_env is the supervisors' env_provider: OLLAMA_NOPRUNE=1 for
// the "ollama" child while the latest job of some model is unfinished, or
// failed or cancelled within the last 7 days, so its layers survive a
// server start.
//
// Threads: the pull runs in the job's task; ollama_pull_env reads job files
// and blocks briefly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "hub/backends/job_table.h"

namespace zelm::jobs {

inline constexpr std::string_view kPullCancelledWaiting = "cancelled while waiting for ollama to start";
inline constexpr std::string_view kPullCancelledStreaming =
    "cancelled \u2014 ollama keeps its partial layers for resume";
inline constexpr std::size_t kMaxPullLine = std::size_t{1} << 20;

struct PullTimings {
  std::chrono::milliseconds backoff_first{500};
  std::chrono::milliseconds backoff_cap{5000};
  std::chrono::milliseconds idle{300'000};
};

struct PullCompleted {};
struct PullCancelled {};
using PullOutcome = std::variant<PullCompleted, PullCancelled, std::string>;

[[nodiscard]] boost::asio::awaitable<PullOutcome> ollama_pull(JobTable& table, JobHandle& handle,
                                                              std::chrono::milliseconds wait_budget,
                                                              std::string address, std::string model,
                                                              std::string models_dir, PullTimings timings = {});

struct ModelPresent {
  std::string digest;
};
struct ModelAbsent {};
struct ModelUnknown {};
using ModelPresence = std::variant<ModelPresent, ModelAbsent, ModelUnknown>;

// Retries transport errors until `deadline` (one attempt when it has
// passed); Unknown on a status other than 2xx, a body not of the expected
// shape, or a cancel.
[[nodiscard]] boost::asio::awaitable<ModelPresence> ollama_model_digest(std::string address, std::string model,
                                                                        std::chrono::steady_clock::time_point deadline,
                                                                        JobHandle& handle, PullTimings timings = {});

// One layer's figures, by digest, for a pull's progress.
struct LayerFigures {
  std::optional<std::uint64_t> total;
  std::uint64_t completed = 0;
};
// The layers seen so far and their sums, kept as each line updates one
// layer, so that a line costs the same however many layers came before.
struct LayerTable {
  std::map<std::string, LayerFigures, std::less<>> by_digest;
  unsigned __int128 completed = 0;  // exact; saturated only when shown
  unsigned __int128 total = 0;      // of the layers whose total is known
  std::size_t without_total = 0;
};

struct PullContinue {};
struct PullSuccess {};
using PullLineVerdict = std::variant<PullContinue, PullSuccess, std::string>;

[[nodiscard]] PullLineVerdict apply_pull_line(JobTable& table, JobHandle& handle, LayerTable& layers,
                                              std::string_view line);

// "manifests/<host>/<namespace>/<repository>/<tag>" of a normalised name;
// none when it has no safe one.
[[nodiscard]] std::optional<std::string> manifest_path(std::string_view name);

// Records `model` as pulled by the hub with `digest` (as the server gave
// it). The error is why it was not recorded.
[[nodiscard]] std::expected<void, std::string> record_pulled_model(const std::string& models_dir,
                                                                   std::string_view model, std::string_view digest);

using EnvMap = std::map<std::string, std::string>;
[[nodiscard]] EnvMap ollama_pull_env(const std::string& models_dir, std::string_view backend_id,
                                     std::uint64_t now_ms);

}  // namespace zelm::jobs
