/*
 * Runs one install job from its start to a final state. The runner made by install_runner copies
 * the options into run_install_job, which picks a path by the job's backend name. The asr and tts
 * paths hash what is on disk and download what does not match the catalogue digest, while the llm
 * path hands the work to the Ollama server. Failures travel upwards as plain text and end in
 * fail(). A cancelled transfer just returns, so the state it left in the job table is not
 * overwritten.
 */
#include "hub/backends/install_driver.h"

#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"
#include "base/text/lower.h"
#include "base/text/quote.h"
#include "base/text/unicode.h"
#include "hub/backends/model_files.h"

namespace zelm::jobs {

namespace asio = boost::asio;

namespace {

// Handed to ollama_pull for a resumed task; a task that is not resumed passes 0 instead.
constexpr std::chrono::milliseconds kResumedPullBudget{90'000};
// Lives in the models directory beside the link it replaces, so the rename stays within one
// directory.
constexpr std::string_view kNewLink = ".current.bin.new";

std::string no_verified_digest(std::string_view file) {
  return "catalogue entry " + std::string(file) + " has no verified digest";
}

// Ends the job as Failed. The text of an llm job is first offered to classify_pull_failure, which
// may replace it with a longer message and a kind; other backends keep their text and have both
// optional fields cleared.
void fail(JobTable& table, JobHandle& handle, const std::string& text) {
  const Job job = snapshot_job(handle);
  std::optional<ClassifiedFailure> classified;
  if (job.backend == "llm") classified = classify_pull_failure(job.model, text);
  table.update(handle, [&](Job& j) {
    j.state = JobState::Failed;
    if (classified) {
      j.error = classified->message;
      j.error_kind = classified->kind;
      j.retryable = false;
    } else {
      j.error = text;
      j.error_kind.reset();
      j.retryable.reset();
    }
  });
}

void finish_done(JobTable& table, JobHandle& handle) {
  table.update(handle, [](Job& j) { j.state = JobState::Done; });
}

// Whether `path` holds a file with the digest `sha256`.
asio::awaitable<bool> intact(JobTable& table, const std::string& path, const std::string& sha256) {
  // Checked first, so an absent file costs no hashing pass.
  if (!present(path)) co_return false;
  auto digest = co_await hash_on_pool(table.blocking(), path);
  // The result has two layers, and both must hold a value before the digests are compared. A hash
  // that could not be made counts as not intact, which sends the caller on to the download.
  co_return digest && *digest && **digest == sha256;
}

// A failure text, or none when the file is in place; cancelled is none too
// with `*cancelled` set.
asio::awaitable<std::optional<std::string>> fetch(JobTable& table, JobHandle& handle, DownloadTarget target,
                                                  const InstallOptions& options, bool* cancelled) {
  DownloadOutcome outcome = co_await download_model_file(table, handle, std::move(target), options.download);
  if (auto* text = std::get_if<std::string>(&outcome)) co_return std::move(*text);
  // The flag is set but not cleared here, so callers start it at false.
  if (std::holds_alternative<DownloadCancelled>(outcome)) *cancelled = true;
  co_return std::nullopt;
}

asio::awaitable<void> install_asr(JobTask& task, const InstallOptions& options) {
  JobTable& table = *task.table;
  JobHandle& handle = *task.handle;
  const AsrCatalogueRow* row = nullptr;
  for (const auto& r : catalogue().asr) {
    if (r.model == task.job.model) row = &r;
  }
  if (row == nullptr) {
    fail(table, handle, "unknown asr model " + task.job.model);
    co_return;
  }
  // Tested before the directory is made or anything is hashed, since without a digest neither a
  // present file nor a download could be checked.
  if (!row->spec.sha256) {
    fail(table, handle, no_verified_digest(row->spec.file));
    co_return;
  }
  (void)fs::create_directories(task.models_dir, 0777);
  const std::string dest = path_in(task.models_dir, row->spec.file);
  if (co_await intact(table, dest, *row->spec.sha256)) {
    // No download ran to count bytes, so both counters are set to the full size here.
    table.update(handle, [&](Job& j) {
      j.bytes_total = row->spec.size;
      j.bytes_done = row->spec.size;
    });
  } else {
    bool cancelled = false;
    DownloadTarget target{.url = row->spec.url,
                          .dest = dest,
                          .sha256 = *row->spec.sha256,
                          .size = row->spec.size,
                          .base_bytes = 0,
                          .job_total = std::nullopt};
    auto failed = co_await fetch(table, handle, std::move(target), options, &cancelled);
    // Neither fail() nor finish_done() may run now: either would replace the cancelled state.
    if (cancelled) co_return;
    if (failed) {
      fail(table, handle, *failed);
      co_return;
    }
  }
  // Comes before Done, so a job that could not switch the link ends as Failed even though its
  // model file is in place.
  if (task.job.activate) {
    if (auto failed = activate_asr_model(task.models_dir, row->spec.file)) {
      fail(table, handle, *failed);
      co_return;
    }
  }
  finish_done(table, handle);
}

asio::awaitable<void> install_tts(JobTask& task, const InstallOptions& options) {
  JobTable& table = *task.table;
  JobHandle& handle = *task.handle;
  const Catalogue& cat = catalogue();
  // All entries are checked before the first transfer, so a missing digest on a later file does
  // not leave the job half installed.
  for (const auto& spec : cat.tts) {
    if (!spec.sha256) {
      fail(table, handle, no_verified_digest(spec.file));
      co_return;
    }
  }
  const std::uint64_t total = cat.tts_total();
  const std::string dir = kokoro_dir(task.models_dir);
  table.update(handle, [&](Job& j) { j.bytes_total = total; });
  std::uint64_t count = 0;
  for (const auto& spec : cat.tts) {
    const std::string dest = path_in(dir, spec.file);
    if (!co_await intact(table, dest, *spec.sha256)) {
      bool cancelled = false;
      // base_bytes is the size of the files already dealt with. With files of 300 and 20 bytes,
      // the second download starts at 300 of a job total of 320.
      DownloadTarget target{.url = spec.url,
                            .dest = dest,
                            .sha256 = *spec.sha256,
                            .size = spec.size,
                            .base_bytes = count,
                            .job_total = total};
      auto failed = co_await fetch(table, handle, std::move(target), options, &cancelled);
      if (cancelled) co_return;
      if (failed) {
        fail(table, handle, *failed);
        co_return;
      }
    }
    // Grows for kept and fetched files alike, so bytes_done reaches the total whichever files were
    // intact.
    count += spec.size;
    table.update(handle, [&](Job& j) {
      j.bytes_done = count;
      j.bytes_total = total;
    });
  }
  finish_done(table, handle);
}

asio::awaitable<void> install_llm(JobTask& task, const InstallOptions& options) {
  JobTable& table = *task.table;
  JobHandle& handle = *task.handle;
  const std::chrono::milliseconds budget = task.resumed ? kResumedPullBudget : std::chrono::milliseconds(0);
  PullOutcome outcome = co_await ollama_pull(table, handle, budget, options.ollama_address, task.job.model,
                                             task.models_dir, options.pull);
  // An outcome that is neither a text nor PullCompleted changes nothing here; the job stays as the
  // pull left it.
  if (auto* text = std::get_if<std::string>(&outcome)) {
    fail(table, handle, *text);
  } else if (std::holds_alternative<PullCompleted>(outcome)) {
    finish_done(table, handle);
  }
}

}  // namespace

std::optional<std::string> activate_asr_model(const std::string& models_dir, const std::string& file) {
  // A link left by an interrupted run is unlinked first, because symlink() fails when the name
  // exists. That unlink may find nothing, so its result is ignored.
  const std::string fresh = path_in(models_dir, kNewLink);
  (void)::unlink(fresh.c_str());
  // The target is the bare file name, which resolves relative to the link's own directory.
  // symlink() does not check that the target exists.
  if (::symlink(file.c_str(), fresh.c_str()) != 0) {
    return "activate: Fetch(" + text::debug_quoted("create symlink: " + fs::os_error_text(errno)) + ")";
  }
  // The new link is renamed over the old one: "current.bin" never goes
  // missing in between.
  const std::string current = path_in(models_dir, kCurrentLink);
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    return "activate: Fetch(" + text::debug_quoted("swap active model: " + fs::os_error_text(errno)) + ")";
  }
  (void)fs::write_file_atomic(path_in(models_dir, kActiveFile), file, 0644);
  // By now the link is swapped, and that decides success; the result of writing the active file is
  // not reported.
  return std::nullopt;
}

ModelRef describe_model_ref(std::string_view model) {
  const std::string trimmed(text::trim_unicode_space(model));
  ModelRef ref;
  const std::size_t slash = trimmed.rfind('/');
  const std::size_t segment_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t colon = trimmed.rfind(':');
  // A colon before the last slash belongs to a host's port, not to a tag: "host:5000/m" has its
  // colon at 4 and its last segment at 10, so the tag becomes "latest".
  if (colon != std::string::npos && colon >= segment_start) {
    ref.tag = trimmed.substr(colon + 1);
    ref.repository = trimmed.substr(0, colon);
  } else {
    ref.tag = "latest";
    ref.repository = trimmed;
  }
  const std::size_t first = ref.repository.find('/');
  const std::string head = first == std::string::npos ? std::string() : ref.repository.substr(0, first);
  // The first segment counts as a host if it contains a dot or a colon. "team/m" therefore belongs
  // to the ollama registry, and "localhost:5000/m" to "localhost:5000".
  if (first == std::string::npos || head.empty() || head.find_first_of(".:") == std::string::npos) {
    ref.registry = "the ollama registry";
  } else if (text::to_lower_ascii(head) == "huggingface.co" || text::to_lower_ascii(head) == "hf.co") {
    ref.registry = "Hugging Face";
    ref.hugging_face = true;
  } else {
    ref.registry = head;
  }
  return ref;
}

std::optional<ClassifiedFailure> classify_pull_failure(std::string_view model, std::string_view text) {
  constexpr std::string_view kPrefix = "ollama: ";
  // Texts such as "ollama pull failed: HTTP 404 Not Found" lack the colon right after the name and
  // stay unclassified.
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  std::string kind;
  // Whole texts are compared, so added words leave a failure unclassified, and the manifest text
  // is not taken for the shorter "file does not exist" below.
  if (rest == "pull model manifest: file does not exist") {
    kind = "model_not_found";
  } else if (rest == "max retries exceeded: status 404" || rest == "file does not exist") {
    kind = "registry_blob_missing";
  } else {
    return std::nullopt;
  }
  const ModelRef ref = describe_model_ref(model);
  const std::string failure(text);
  std::string message;
  if (kind == "model_not_found") {
    const std::string hint =
        ref.hugging_face ? " (for a Hugging Face repo, the quant as spelled in its .gguf file names)" : "";
    message = ref.repository + ":" + ref.tag + " was not found: " + ref.registry +
              " has no such model and tag, so retrying cannot fix it. Check the name and the tag" + hint + ". (" +
              failure + ")";
  } else if (ref.hugging_face) {
    message = ref.registry + " is not serving part of " + ref.repository + " under the tag `" + ref.tag +
              "`: a file its manifest lists answers 404, so retrying cannot fix it. Pull an exact quant tag "
              "instead, " +
              ref.repository +
              ":<quant>, with <quant> spelled exactly as in one of the repo's .gguf file names (an alias such as "
              "`latest` or `Q4_K_M` can point at a file " +
              ref.registry +
              " does not fully serve); a tag for the same file reuses the layers already downloaded. (" + failure +
              ")";
  } else {
    message = "Part of " + ref.repository + ":" + ref.tag + " is not served by " + ref.registry +
              ": a file its manifest lists answers 404, so retrying cannot fix it. Try another tag of the model. (" +
              failure + ")";
  }
  return ClassifiedFailure{std::move(message), std::move(kind)};
}

// Both parameters are taken by value: the coroutine frame owns them across suspensions, while the
// install coroutines it awaits hold references to them.
asio::awaitable<void> run_install_job(JobTask task, InstallOptions options) {
  const std::string& backend = task.job.backend;
  if (backend == "asr") {
    co_await install_asr(task, options);
  } else if (backend == "tts") {
    co_await install_tts(task, options);
  } else if (backend == "llm") {
    co_await install_llm(task, options);
  } else {
    fail(*task.table, *task.handle, "unknown backend " + backend);
  }
}

JobRunner install_runner(InstallOptions options) {
  // The options are copied for each job because the runner can be called repeatedly.
  return [options = std::move(options)](JobTask task) { return run_install_job(std::move(task), options); };
}

}  // namespace zelm::jobs
