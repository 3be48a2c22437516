// hub/backends/job_table.h: the process-wide table of model install jobs,
// their files under M/.jobs and their resumption at start-up.
//
// The table keeps the current job of every (backend, model) pair: the
// unfinished one, or the latest one created or resumed since start-up.
// Older jobs are read from their files when asked for by id. A pair never
// has two unfinished jobs, so only one task ever writes a pair's files.
//
// Job files: M/.jobs/<id>.json, the record's JSON form (job_record.h),
// replaced by writing <id>.json.tmp and renaming it over the file (never
// removed first, so a crash leaves the old or the new record). Every
// creation prunes the directory to the 20 newest finished job files;
// unfinished ones are never pruned. A file that does not decode is skipped
// wherever it is read and never deleted for that.
//
// Ids are drawn until no job the table knows has the same one.
//
// At start-up (init) every unfinished job on disk is put back to queued,
// with error, error_kind and retryable cleared and its byte counts kept,
// written back and its task started with resumed = true: one job per id
// (a "<id>.json.tmp" only when its "<id>.json" is missing) and one per
// pair. Finished jobs are known by id but not listed.
//
// States move only forward: an update of a job that is already finished
// changes nothing, so a task that ends after a cancel cannot undo it.
//
// Threads: every member may be called from any thread. Locks: the "inner
// lock" (the pair map) may be held while the "by_id lock" or a job's lock
// is taken; neither of those is held while another is taken; job files are
// written and the listener told with no job lock held. File work runs on
// the calling thread (job files are small).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hub/backends/job_record.h"
#include "net/runtime/blocking_pool.h"
#include "net/runtime/event.h"
#include "net/runtime/task.h"

namespace zelm::backend_supervisor {
class SupervisorRegistry;
}

namespace zelm::jobs {

inline constexpr std::string_view kJobsDir = ".jobs";
inline constexpr std::size_t kKeptFinishedJobs = 20;
inline constexpr std::string_view kJobsNotInitialized = "jobs not initialized";
inline constexpr std::string_view kCancelledBeforeStart = "cancelled before start";

struct JobHandle {
  explicit JobHandle(Job j) : job(std::move(j)) {}
  std::mutex lock;  // the "job lock"
  Job job;          // GUARDED_BY(lock)
  std::atomic<bool> cancel_requested{false};
  // Set with cancel_requested, so a task waiting on a connect, a read or a
  // back-off ends that wait at once.
  runtime::OneShotEvent cancelled;
  // When the job's file was last written (see JobTable::progress).
  std::chrono::steady_clock::time_point written;  // GUARDED_BY(lock)
};

// The least time between two rewrites of a job file for progress steps.
inline constexpr std::chrono::milliseconds kProgressWriteInterval{1000};

// Told when a job reaches a terminal state (succeeded: it is done).
class JobListener {
 public:
  virtual ~JobListener() = default;
  virtual void job_finished(const Job& job, bool succeeded) = 0;
};

// The backend supervisors' listener: a done "tts" job restarts "kokoro",
// a done "asr" job with activate restarts "whisper"; nothing else.
[[nodiscard]] std::shared_ptr<JobListener> supervisor_job_listener(
    std::shared_ptr<backend_supervisor::SupervisorRegistry> registry);

class JobTable;

// What a job's task is handed.
struct JobTask {
  std::shared_ptr<JobTable> table;
  std::shared_ptr<JobHandle> handle;
  Job job;
  std::string models_dir;
  bool resumed = false;
};
using JobRunner = std::function<boost::asio::awaitable<void>(JobTask)>;

// Where job tasks run. `runner` is the install driver (install_driver.h)
// unless a test gives another.
struct JobRuntime {
  boost::asio::any_io_executor executor;
  runtime::BlockingPool* blocking = nullptr;
  JobRunner runner;
};

class JobTable : public std::enable_shared_from_this<JobTable> {
 public:
  // Builds the table over M/.jobs and resumes its unfinished jobs (see the
  // file comment).
  [[nodiscard]] static std::shared_ptr<JobTable> open(std::string models_dir, std::shared_ptr<JobListener> listener,
                                                      JobRuntime runtime);

  // The pair's unfinished job (created = false), or a new one, filed and
  // started (created = true). Errors: the texts of check_install.
  [[nodiscard]] std::expected<std::pair<Job, bool>, std::string> start(const std::string& backend,
                                                                       const std::string& model, bool activate);
  // The job of `id`: the current one of its pair, or else its file while
  // its pair has a current job.
  [[nodiscard]] std::optional<Job> get(const std::string& id) const;
  // The current job of every pair, newest started_ms first.
  [[nodiscard]] std::vector<Job> list() const;
  // The job after the cancel request: a queued job is cancelled at once
  // ("cancelled before start"); a running one keeps its state until its
  // task ends it; a finished or older job is unchanged.
  [[nodiscard]] std::optional<Job> cancel(const std::string& id);

  // Applies `change` under the job lock, stamps updated_ms and the
  // percent, writes the file and tells the listener of a terminal state.
  // Answers the record after the update.
  Job update(JobHandle& handle, const std::function<void(Job&)>& change);
  // A progress step of a running job, one that changes only its counts: as
  // update(), except that the file is rewritten only when its last write
  // is kProgressWriteInterval old or more. The record in memory changes
  // every time; the file, which a restart reads only for the job's state,
  // keeps an earlier count until the next write.
  Job progress(JobHandle& handle, const std::function<void(Job&)>& change);

  // At an orderly stop: ends every job task at its current wait (within
  // `bound`). Their jobs stay unfinished on disk and resume at the next
  // start.
  [[nodiscard]] boost::asio::awaitable<void> stop_tasks(std::chrono::milliseconds bound);

  [[nodiscard]] std::uint64_t resume_count() const { return resume_count_.load(); }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] const std::string& models_dir() const { return models_dir_; }
  [[nodiscard]] runtime::BlockingPool* blocking() const { return runtime_.blocking; }

  JobTable(std::string models_dir, std::shared_ptr<JobListener> listener, JobRuntime runtime);  // use open()

 private:
  Job apply(JobHandle& handle, const std::function<void(Job&)>& change, bool step);
  void spawn(const std::shared_ptr<JobHandle>& handle, const Job& job, bool resumed);
  void prune_finished() const;
  [[nodiscard]] std::string fresh_id() const;
  // The handle of the pair that `id` belongs to; none for an unknown id or
  // an empty slot.
  [[nodiscard]] std::shared_ptr<JobHandle> current_handle(const std::string& id) const;  // REQUIRES: inner lock held

  const std::string models_dir_;
  const std::string dir_;
  const JobRuntime runtime_;
  mutable std::mutex inner_lock_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<JobHandle>> inner_;  // GUARDED_BY(inner_lock_)
  mutable std::mutex by_id_lock_;
  std::map<std::string, std::pair<std::string, std::string>> by_id_;  // GUARDED_BY(by_id_lock_)
  mutable std::mutex events_lock_;
  std::shared_ptr<JobListener> events_;  // GUARDED_BY(events_lock_)
  std::atomic<std::uint64_t> resume_count_{0};
  std::mutex tasks_lock_;
  std::vector<runtime::Task> tasks_;  // GUARDED_BY(tasks_lock_)
};

// A language-model name fit to send to the local server and to keep in a
// job: 1 to 256 bytes, no control character (below 0x20, or 0x7f).
inline constexpr std::size_t kMaxLlmModelName = 256;
[[nodiscard]] bool valid_llm_model_name(std::string_view name);

// The refusal of an install of `model` for `backend`, or none:
// "unknown asr model <quoted>", "invalid llm model <quoted>", "unknown tts
// model <quoted>; only \"kokoro\" exists", "unknown backend <quoted>;
// expected asr|llm|tts".
[[nodiscard]] std::optional<std::string> check_install(std::string_view backend, std::string_view model);

[[nodiscard]] Job snapshot_job(JobHandle& handle);

// Job files. persist_job creates the directory (0777 before the umask) and
// replaces <id>.json by rename; the error is the system's text.
[[nodiscard]] std::expected<void, std::string> persist_job(const std::string& dir, const Job& job);
[[nodiscard]] std::optional<Job> read_job_file(const std::string& dir, const std::string& id);
// Every entry of `dir` that reads and decodes, whatever its name, in name
// order; empty when the directory does not list.
[[nodiscard]] std::vector<std::pair<std::string, Job>> load_jobs_file(const std::string& dir);

// ---- The process-wide table ------------------------------------------------

// Records the models directory (the first one recorded stays) and, with
// one, opens the table once. Called while the main router is built.
void init(std::optional<std::string> models_dir, std::shared_ptr<JobListener> listener, JobRuntime runtime);
[[nodiscard]] std::shared_ptr<JobTable> table();
[[nodiscard]] std::optional<std::string> recorded_models_dir();

// Without a table: start_job fails with check_install's text or "jobs not
// initialized"; the others find nothing.
[[nodiscard]] std::expected<std::pair<Job, bool>, std::string> start_job(const std::string& backend,
                                                                         const std::string& model, bool activate);
[[nodiscard]] std::optional<Job> get_job(const std::string& id);
[[nodiscard]] std::vector<Job> list_jobs();
[[nodiscard]] std::optional<Job> cancel_job(const std::string& id);

}  // namespace zelm::jobs
