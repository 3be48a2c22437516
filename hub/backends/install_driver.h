// hub/backends/install_driver.h: the task of one install job.
//
//   asr  the catalogue's file into M (an intact file there is kept after a
//        SHA-256 pass), then, with activate, M/current.bin pointed at it
//        (a new link renamed over the old) and M/active written;
//   tts  the two kokoro files into K, each kept when intact, with a fixed
//        job total of both catalogue sizes;
//   llm  a pull through the local Ollama server (ollama_pull.h); two
//        registry failures get a message and an error_kind, with
//        retryable false.
// A catalogue entry without a verified digest is refused ("catalogue
// entry <file> has no verified digest") and nothing is fetched. The job
// ends done, failed or cancelled; a failed run deletes no model file.
//
// Threads: runs as the job's task on the shared runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/backends/job_table.h"
#include "hub/backends/model_download.h"
#include "hub/backends/model_list.h"
#include "hub/backends/ollama_pull.h"

namespace zelm::jobs {

struct InstallOptions {
  DownloadTimings download;
  PullTimings pull;
  std::string ollama_address = std::string(kDefaultOllama);
};

[[nodiscard]] boost::asio::awaitable<void> run_install_job(JobTask task, InstallOptions options = {});

// The runner that JobRuntime takes.
[[nodiscard]] JobRunner install_runner(InstallOptions options = {});

// Points M/current.bin at `file` and writes M/active. The error is the
// job's text ("activate: Fetch(...)").
[[nodiscard]] std::optional<std::string> activate_asr_model(const std::string& models_dir, const std::string& file);

struct ModelRef {
  std::string repository;
  std::string tag;
  std::string registry;  // "the ollama registry", "Hugging Face" or a host
  bool hugging_face = false;
};
[[nodiscard]] ModelRef describe_model_ref(std::string_view model);

struct ClassifiedFailure {
  std::string message;
  std::string kind;  // "model_not_found", "registry_blob_missing"
};
// For an llm job's failure text; none leaves it as it is.
[[nodiscard]] std::optional<ClassifiedFailure> classify_pull_failure(std::string_view model, std::string_view text);

}  // namespace zelm::jobs
