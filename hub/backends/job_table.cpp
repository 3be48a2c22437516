/*
 * Runs model install jobs, with the current job of each backend and model pair in memory and the
 * records in JSON files. start() registers a handle, writes its record and spawns a task; changes
 * to a running job go through update() or progress() into apply(), which writes the file and tells
 * the listener when the job ends. by_id_ leads from an id to its pair, and the ids of replaced
 * jobs are answered from their files. Where locks nest, inner_lock_ comes before by_id_lock_ or a
 * handle's lock. init() opens the one process-wide table that the free functions at the end use.
 */
#include "hub/backends/job_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "base/crypto/random.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "hub/backends/model_files.h"
#include "hub/backends/supervisor.h"
#include "net/runtime/task.h"

namespace zelm::jobs {

namespace {

constexpr std::string_view kTarget = "zelm_hub::jobs";
constexpr std::string_view kJobTaskFailed = "install job task failed";
constexpr std::string_view kTmpSuffix = ".json.tmp";

using JobKey = std::pair<std::string, std::string>;

// The first byte is the high one: 0x12 and 0x34 give 0x1234.
std::uint16_t random_u16() {
  std::array<std::uint8_t, 2> bytes{};
  (void)crypto::random_bytes(bytes);
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

class SupervisorListener final : public JobListener {
 public:
  explicit SupervisorListener(std::shared_ptr<backend_supervisor::SupervisorRegistry> registry)
      : registry_(std::move(registry)) {}
  // A finished tts install requests a restart whatever its activate flag says, and an asr install
  // only when the flag is set. An llm install leaves the id empty and restarts nothing.
  void job_finished(const Job& job, bool succeeded) override {
    if (!succeeded || !registry_) return;
    std::string_view id;
    if (job.backend == "tts") id = "kokoro";
    if (job.backend == "asr" && job.activate) id = "whisper";
    if (id.empty()) return;
    if (auto backend = registry_->find(id)) backend->request_restart();
  }

 private:
  std::shared_ptr<backend_supervisor::SupervisorRegistry> registry_;
};

struct Process {
  std::mutex lock;
  std::optional<std::string> models_dir;  // GUARDED_BY(lock)
  // Tells a first init() without a directory from no init() at all, since models_dir is empty in
  // both cases.
  bool recorded = false;                  // GUARDED_BY(lock)
  std::shared_ptr<JobTable> table;        // GUARDED_BY(lock)
};

Process& process() {
  static Process p;
  return p;
}

}  // namespace

std::shared_ptr<JobListener> supervisor_job_listener(std::shared_ptr<backend_supervisor::SupervisorRegistry> registry) {
  return std::make_shared<SupervisorListener>(std::move(registry));
}

// The length limit counts bytes, not characters. Control bytes and DEL are refused; spaces and
// punctuation pass.
bool valid_llm_model_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxLlmModelName) return false;
  return std::ranges::none_of(name, [](char ch) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20
    // without this cast.
    auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7f;
  });
}

// An empty result means the install is allowed; a string is the reason for refusing it. Names are
// compared exactly, case included.
std::optional<std::string> check_install(std::string_view backend, std::string_view model) {
  if (backend == "asr") {
    if (model == "whisper-medium" || model == "whisper-large-v3") return std::nullopt;
    return "unknown asr model " + text::debug_quoted(model);
  }
  if (backend == "llm") {
    if (valid_llm_model_name(model)) return std::nullopt;
    return "invalid llm model " + text::debug_quoted(model);
  }
  if (backend == "tts") {
    if (model == "kokoro") return std::nullopt;
    return "unknown tts model " + text::debug_quoted(model) + "; only \"kokoro\" exists";
  }
  return "unknown backend " + text::debug_quoted(backend) + "; expected asr|llm|tts";
}

// Copies under the lock so that the caller can read the job without holding it. The copy may be
// out of date as soon as it is returned.
Job snapshot_job(JobHandle& handle) {
  std::lock_guard held(handle.lock);
  return handle.job;
}

// Writes the whole record to a temporary file beside the final one, then renames it into place. A
// failure before the rename leaves the previous record untouched.
std::expected<void, std::string> persist_job(const std::string& dir, const Job& job) {
  (void)fs::create_directories(dir, 0777);
  const std::string tmp = path_in(dir, job.id + std::string(kTmpSuffix));
  const std::string final_path = path_in(dir, job.id + ".json");
  // O_TRUNC clears what an interrupted write left under the same name, and O_NOFOLLOW makes the
  // open fail if the name is a symbolic link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(fs::os_error_text(errno));
  const std::string bytes = encode_job(job);
  std::size_t written = 0;
  // write() may take fewer bytes than asked, so the loop goes on from where the last call stopped.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(fs::os_error_text(err));
    }
    written += static_cast<std::size_t>(n);
  }
  // close() can report a write error that came late, so the rename waits for its result.
  if (::close(fd) != 0) return std::unexpected(fs::os_error_text(errno));
  // Replaced by the rename alone: a crash leaves the old record or the new.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return std::unexpected(fs::os_error_text(errno));
  return {};
}

// The shape check comes first because the id becomes part of a path. A missing, unreadable or
// undecodable file gives the same empty result as a bad id.
std::optional<Job> read_job_file(const std::string& dir, const std::string& id) {
  if (!looks_like_job_id(id)) return std::nullopt;
  auto text = fs::read_file(path_in(dir, id + ".json"), 1 << 20);
  if (!text) return std::nullopt;
  auto job = decode_job(*text);
  if (!job) return std::nullopt;
  return std::move(*job);
}

// Returns each record that can be decoded together with its path, and skips other files silently.
// A directory that can't be opened gives an empty list.
std::vector<std::pair<std::string, Job>> load_jobs_file(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(d);
  }
  // readdir() promises no order. Sorting puts ids with equally long time parts in time order,
  // which open() relies on when two records share a pair.
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, Job>> out;
  for (const auto& name : names) {
    std::string path = path_in(dir, name);
    auto text = fs::read_file(path, 1 << 20);
    if (!text) continue;
    auto job = decode_job(*text);
    if (!job) continue;
    out.emplace_back(std::move(path), std::move(*job));
  }
  return out;
}

JobTable::JobTable(std::string models_dir, std::shared_ptr<JobListener> listener, JobRuntime runtime)
    : models_dir_(std::move(models_dir)),
      dir_(path_in(models_dir_, kJobsDir)),
      runtime_(std::move(runtime)),
      events_(std::move(listener)) {}

std::shared_ptr<JobTable> JobTable::open(std::string models_dir, std::shared_ptr<JobListener> listener,
                                         JobRuntime runtime) {
  // The table has to be owned by a shared_ptr before spawn() runs, since that calls
  // shared_from_this().
  auto table = std::make_shared<JobTable>(std::move(models_dir), std::move(listener), std::move(runtime));
  std::vector<std::pair<std::string, Job>> loaded = load_jobs_file(table->dir_);
  // One record per id: the ".json" file, or a left-over ".json.tmp" when
  // that is all there is.
  std::set<std::string> have_final;
  // A separate pass, so that a temporary file is dropped in favour of its final record wherever
  // the two stand in the list.
  for (const auto& [path, job] : loaded) {
    if (path == path_in(table->dir_, job.id + ".json")) have_final.insert(job.id);
  }
  std::set<std::string> seen;
  std::vector<std::shared_ptr<JobHandle>> resumed;
  {
    std::lock_guard inner(table->inner_lock_);
    std::lock_guard by_id(table->by_id_lock_);
    for (auto& [path, job] : loaded) {
      const bool is_tmp = ends_with(path, kTmpSuffix);
      if (is_tmp && have_final.contains(job.id)) continue;
      if (!seen.insert(job.id).second) continue;
      JobKey key{job.backend, job.model};
      // A finished job gets an id entry but no handle, so it isn't resumed and doesn't appear in
      // list().
      if (!in_flight(job.state)) {
        table->by_id_.try_emplace(job.id, key);
        continue;
      }
      // The task that ran this job is gone, so a record stopped at, say, downloading starts again
      // as queued. Its id, start time and byte counts are kept.
      job.state = JobState::Queued;
      job.error.reset();
      job.error_kind.reset();
      job.retryable.reset();
      auto handle = std::make_shared<JobHandle>(job);
      table->inner_[key] = handle;  // a later record of the pair replaces an earlier one
      table->by_id_[job.id] = key;
    }
    // Gathered after the loop, so a record that a later one replaced isn't spawned.
    for (const auto& [key, handle] : table->inner_) resumed.push_back(handle);
  }
  table->resume_count_ += resumed.size();
  // Done after both locks are released, so the file writes and the runner don't hold up the table.
  for (const auto& handle : resumed) {
    const Job job = snapshot_job(*handle);
    (void)persist_job(table->dir_, job);
    table->spawn(handle, job, true);
  }
  return table;
}

// Takes by_id_lock_ itself, so the caller must not hold it. start() keeps inner_lock_ from this
// call until the id is entered, so two starts can't settle on the same one.
std::string JobTable::fresh_id() const {
  while (true) {
    std::string id = job_id(wall_clock_ms(), random_u16());
    std::lock_guard by_id(by_id_lock_);
    if (!by_id_.contains(id)) return id;
  }
}

// The bool is true for a new job and false when the pair already had one in flight. In that case
// the running job is returned with its own activate value, and the argument has no effect.
std::expected<std::pair<Job, bool>, std::string> JobTable::start(const std::string& backend, const std::string& model,
                                                                 bool activate) {
  if (auto refused = check_install(backend, model)) return std::unexpected(std::move(*refused));
  std::shared_ptr<JobHandle> handle;
  Job job;
  {
    std::lock_guard inner(inner_lock_);
    const JobKey key{backend, model};
    if (auto it = inner_.find(key); it != inner_.end()) {
      Job current = snapshot_job(*it->second);
      if (in_flight(current.state)) return std::pair{std::move(current), false};
    }
    job.id = fresh_id();
    job.backend = backend;
    job.model = model;
    job.started_ms = wall_clock_ms();
    job.updated_ms = job.started_ms;
    job.activate = activate;
    handle = std::make_shared<JobHandle>(job);
    // Replaces the handle of a finished job of the same pair. The old id stays in by_id_, so get()
    // can still find its file.
    inner_[key] = handle;
    {
      std::lock_guard by_id(by_id_lock_);
      by_id_[job.id] = key;
    }
    (void)persist_job(dir_, job);
    prune_finished();
  }
  spawn(handle, job, false);
  return std::pair{std::move(job), true};
}

// Deletes the oldest finished records by update time and leaves jobs in flight alone. Ids stay in
// by_id_, so a replaced job whose file is gone reads as not found.
void JobTable::prune_finished() const {
  std::vector<std::pair<std::uint64_t, std::string>> finished;
  for (auto& [path, job] : load_jobs_file(dir_)) {
    if (!in_flight(job.state)) finished.emplace_back(job.updated_ms, std::move(path));
  }
  if (finished.size() <= kKeptFinishedJobs) return;
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Adding on the left avoids an unsigned subtraction. With three files more than the limit, i
  // takes the values 0, 1 and 2, the oldest three.
  for (std::size_t i = 0; i + kKeptFinishedJobs < finished.size(); ++i) (void)::unlink(finished[i].second.c_str());
}

// Returns the handle now held for the id's pair, which may belong to a newer job, so callers must
// compare the ids. by_id_lock_ is released before inner_lock_ is taken; holding both in this order
// could deadlock with start().
std::shared_ptr<JobHandle> JobTable::current_handle(const std::string& id) const {
  JobKey key;
  {
    std::lock_guard by_id(by_id_lock_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return nullptr;
    key = it->second;
  }
  std::lock_guard inner(inner_lock_);
  auto it = inner_.find(key);
  return it == inner_.end() ? nullptr : it->second;
}

std::optional<Job> JobTable::get(const std::string& id) const {
  std::shared_ptr<JobHandle> handle = current_handle(id);
  if (!handle) return std::nullopt;
  Job job = snapshot_job(*handle);
  if (job.id == id) return job;
  // The pair has moved on to another job, so the older one is read from its file.
  return read_job_file(dir_, id);
}

std::vector<Job> JobTable::list() const {
  std::vector<Job> out;
  {
    std::lock_guard inner(inner_lock_);
    for (const auto& [key, handle] : inner_) out.push_back(snapshot_job(*handle));
  }
  // Newest first; jobs started in the same millisecond keep their order from inner_.
  std::stable_sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.started_ms > b.started_ms; });
  return out;
}

// Ends a queued job at once. A job already under way is only signalled, and the copy returned
// shows its state before the cancel took effect.
std::optional<Job> JobTable::cancel(const std::string& id) {
  std::shared_ptr<JobHandle> handle = current_handle(id);
  if (!handle) return std::nullopt;
  Job job = snapshot_job(*handle);
  if (job.id != id) return read_job_file(dir_, id);
  if (!in_flight(job.state)) return job;
  // The flag must be set before the wake-up: a woken task that reaches stopped_or() with the flag
  // still false would take the cancel for a stop of the hub and throw.
  handle->cancel_requested.store(true);
  handle->cancelled.set();
  if (job.state != JobState::Queued) return job;
  return update(*handle, [](Job& j) {
    // Checked again under the handle's lock, since the task may have left the queued state after
    // the snapshot was taken.
    if (j.state != JobState::Queued) return;
    j.state = JobState::Cancelled;
    j.error = std::string(kCancelledBeforeStart);
  });
}

Job JobTable::update(JobHandle& handle, const std::function<void(Job&)>& change) {
  return apply(handle, change, false);
}

// For frequent steps such as byte counts: memory is updated each time, but the file may lag
// behind. update() asks for a write on each change.
Job JobTable::progress(JobHandle& handle, const std::function<void(Job&)>& change) {
  return apply(handle, change, true);
}

// Runs `change` with the handle's lock held, so the callback must not call snapshot_job() or
// update() on the same handle. The percent and the update time are set here, so callbacks needn't
// touch them.
Job JobTable::apply(JobHandle& handle, const std::function<void(Job&)>& change, bool step) {
  Job copy;
  bool write = true;
  {
    std::lock_guard held(handle.lock);
    if (!in_flight(handle.job.state)) return handle.job;  // a finished job stays as it ended
    const JobState before = handle.job.state;
    change(handle.job);
    handle.job.updated_ms = wall_clock_ms();
    refresh_percent(handle.job);
    copy = handle.job;
    const auto now = std::chrono::steady_clock::now();
    // Only a step that keeps the state and comes too soon after the last write is skipped. A
    // change of state is written at once, so the end of a job always gets its write attempt.
    if (step && handle.job.state == before && now - handle.written < kProgressWriteInterval) write = false;
    if (write) handle.written = now;
  }
  if (write) (void)persist_job(dir_, copy);
  // A job that had already ended returned early above, so this point is reached once for each job
  // that ends.
  if (!in_flight(copy.state)) {
    std::shared_ptr<JobListener> listener;
    {
      std::lock_guard held(events_lock_);
      // Copied out so that the callback runs without events_lock_ or the handle's lock held.
      listener = events_;
    }
    if (listener) listener->job_finished(copy, copy.state == JobState::Done);
  }
  return copy;
}

void JobTable::spawn(const std::shared_ptr<JobHandle>& handle, const Job& job, bool resumed) {
  // Without a runner or an executor the job stays queued in memory and nothing runs it.
  if (!runtime_.runner || !runtime_.executor) return;
  JobTask task{shared_from_this(), handle, job, models_dir_, resumed};
  runtime::Task spawned =
      runtime::Task::spawn(runtime_.executor, runtime_.runner(std::move(task)), [id = job.id](const std::string& what) {
        log::error(kTarget, kJobTaskFailed, {{"job", id}, {"error", what}});
      });
  std::lock_guard held(tasks_lock_);
  // Finished tasks are dropped at each spawn, which keeps the list from growing with every job.
  std::erase_if(tasks_, [](const runtime::Task& t) { return t.finished(); });
  tasks_.push_back(std::move(spawned));
}

// Stops the tasks without setting cancel_requested, so stopped_or() throws and leaves the job in
// flight for the next open() to resume.
boost::asio::awaitable<void> JobTable::stop_tasks(std::chrono::milliseconds bound) {
  std::vector<runtime::Task> running;
  {
    std::lock_guard held(tasks_lock_);
    // Taken out under the lock because a mutex must not be held across co_await. A task spawned
    // after this point isn't stopped by this call.
    running.swap(tasks_);
  }
  // All are aborted before the first join, so they wind down together. Each join gets the full
  // bound, so the waits can add up.
  for (const auto& t : running) t.abort();
  for (const auto& t : running) (void)co_await t.join(bound);
}

// ---- The process-wide table ------------------------------------------------

void init(std::optional<std::string> models_dir, std::shared_ptr<JobListener> listener, JobRuntime runtime) {
  Process& p = process();
  std::lock_guard held(p.lock);
  // The first call fixes the directory for the life of the process, even when it gives none; a
  // later call can't change it.
  if (!p.recorded) {
    p.models_dir = std::move(models_dir);
    p.recorded = true;
  }
  if (!p.models_dir || p.table) return;
  // Opened with the lock held, so a concurrent table() waits until the stored jobs are loaded and
  // handed to spawn().
  p.table = JobTable::open(*p.models_dir, std::move(listener), std::move(runtime));
}

std::shared_ptr<JobTable> table() {
  Process& p = process();
  std::lock_guard held(p.lock);
  return p.table;
}

// Empty both before init() and after an init() that gave no directory.
std::optional<std::string> recorded_models_dir() {
  Process& p = process();
  std::lock_guard held(p.lock);
  return p.models_dir;
}

std::expected<std::pair<Job, bool>, std::string> start_job(const std::string& backend, const std::string& model,
                                                           bool activate) {
  // Checked before the table is looked up, so a bad request gets its own reason even when no table
  // is open.
  if (auto refused = check_install(backend, model)) return std::unexpected(std::move(*refused));
  auto t = table();
  if (!t) return std::unexpected(std::string(kJobsNotInitialized));
  return t->start(backend, model, activate);
}

// Without a table, an id reads as unknown here and in cancel_job(), and list_jobs() is empty; only
// start_job() reports the missing table as an error.
std::optional<Job> get_job(const std::string& id) {
  auto t = table();
  return t ? t->get(id) : std::nullopt;
}

std::vector<Job> list_jobs() {
  auto t = table();
  return t ? t->list() : std::vector<Job>{};
}

std::optional<Job> cancel_job(const std::string& id) {
  auto t = table();
  return t ? t->cancel(id) : std::nullopt;
}

}  // namespace zelm::jobs
