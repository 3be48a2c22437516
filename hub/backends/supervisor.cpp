#include "hub/backends/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelm::backend_supervisor {

namespace asio = boost::asio;

std::string_view state_word(BackendState state) {
  switch (state) {
    case BackendState::Gated: return "gated";
    case BackendState::Idle: return "idle";
    case BackendState::Starting: return "starting";
    case BackendState::Ready: return "ready";
    case BackendState::Backoff: return "backoff";
  }
  return "gated";
}

// ---- wake signals ---------------------------------------------------------------

void WakeSignals::raise(unsigned signals) {
  std::lock_guard lock(mutex_);
  pending_ |= signals;
  // The waiter's timer is touched only under mutex_, so cancelling here
  // cannot race with the wait starting or ending.
  if (timer_ != nullptr && (pending_ & watched_) != 0) timer_->cancel();
}

void WakeSignals::clear(unsigned signals) {
  std::lock_guard lock(mutex_);
  pending_ &= ~signals;
}

unsigned WakeSignals::take(unsigned watched) {
  unsigned ready = pending_ & watched;
  if (ready == 0) return 0;
  unsigned first = ready & (~ready + 1);
  pending_ &= ~first;
  return first;
}

asio::awaitable<unsigned> WakeSignals::wait(unsigned watched, Clock::duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  auto start_wait = [this, &timer, watched](auto handler) {
    std::lock_guard lock(mutex_);
    if ((pending_ & watched) != 0) timer.expires_at(asio::steady_timer::time_point::min());
    watched_ = watched;
    timer_ = &timer;
    timer.async_wait(std::move(handler));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto done = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start_wait),
                                                                                              token);
  (void)done;
  std::lock_guard lock(mutex_);
  timer_ = nullptr;
  watched_ = 0;
  co_return take(watched);
}

// ---- registry -----------------------------------------------------------------

SupervisorRegistry::SupervisorRegistry(const std::vector<config::LocalBackendCfg>& rows,
                                       std::map<std::string, EnvMap> hub_env, ChildBase child,
                                       SupervisorTimings timings)
    : child_(std::move(child)), timings_(std::move(timings)) {
  for (auto& [id, env] : hub_env) hub_env_.emplace(id, std::move(env));
  std::set<std::string, std::less<>> seen;
  for (const auto& row : rows) {
    // The loader keeps ids unique; a repeated id would share a row.
    if (!seen.insert(row.id).second) continue;
    backends_.push_back(std::make_shared<SupervisedBackend>(row));
    BackendStatus status;
    status.id = row.id;
    status.on_demand = row.on_demand;
    status_.push_back(std::move(status));
  }
}

std::shared_ptr<SupervisedBackend> SupervisorRegistry::find(std::string_view id) const {
  for (const auto& b : backends_) {
    if (b->cfg.id == id) return b;
  }
  return nullptr;
}

EnvMap SupervisorRegistry::hub_env(std::string_view id) const {
  auto it = hub_env_.find(id);
  return it == hub_env_.end() ? EnvMap{} : it->second;
}

std::vector<BackendStatus> SupervisorRegistry::status_snapshot() const {
  std::vector<BackendStatus> rows;
  {
    std::lock_guard lock(status_mutex_);
    rows = status_;
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return rows;
}

std::optional<BackendStatus> SupervisorRegistry::status_of(std::string_view id) const {
  std::lock_guard lock(status_mutex_);
  for (const auto& row : status_) {
    if (row.id == id) return row;
  }
  return std::nullopt;
}

std::optional<BackendState> SupervisorRegistry::state_of(std::string_view id) const {
  std::lock_guard lock(status_mutex_);
  for (const auto& row : status_) {
    if (row.id == id) return row.state;
  }
  return std::nullopt;
}

bool SupervisorRegistry::is_running(std::string_view id) const {
  std::lock_guard lock(status_mutex_);
  for (const auto& row : status_) {
    if (row.id == id) return row.running;
  }
  return false;
}

std::optional<std::string> SupervisorRegistry::last_exit(std::string_view id) const {
  std::lock_guard lock(last_exit_mutex_);
  auto it = last_exit_.find(id);
  if (it == last_exit_.end()) return std::nullopt;
  return it->second;
}

std::optional<EnvMap> SupervisorRegistry::applied_env(std::string_view id) const {
  std::lock_guard lock(applied_mutex_);
  auto it = applied_.find(id);
  if (it == applied_.end()) return std::nullopt;
  return it->second;
}

void SupervisorRegistry::update(std::string_view id, const std::function<void(BackendStatus&)>& change) {
  std::lock_guard lock(status_mutex_);
  for (auto& row : status_) {
    if (row.id == id) {
      change(row);
      return;
    }
  }
}

void SupervisorRegistry::set_last_exit(std::string_view id, std::string text) {
  std::lock_guard lock(last_exit_mutex_);
  last_exit_.insert_or_assign(std::string(id), std::move(text));
}

void SupervisorRegistry::set_applied_env(std::string_view id, EnvMap applied) {
  std::lock_guard lock(applied_mutex_);
  if (applied.empty()) {
    if (auto it = applied_.find(id); it != applied_.end()) applied_.erase(it);
    return;
  }
  applied_.insert_or_assign(std::string(id), std::move(applied));
}

bool SupervisorRegistry::request_start(std::string_view id) {
  bool set = false;
  {
    std::lock_guard lock(status_mutex_);
    for (auto& row : status_) {
      if (row.id != id) continue;
      if (row.state == BackendState::Gated || row.state == BackendState::Idle) {
        row.start_wanted = true;
        set = true;
      }
      break;
    }
  }
  if (set) {
    if (auto backend = find(id)) backend->wake_start();
  }
  return set;
}

void SupervisorRegistry::set_on_ready(OnReady hook) {
  std::lock_guard lock(hooks_mutex_);
  if (!on_ready_) on_ready_ = std::make_shared<const OnReady>(std::move(hook));
}

void SupervisorRegistry::set_env_provider(EnvProvider hook) {
  std::lock_guard lock(hooks_mutex_);
  if (!env_provider_) env_provider_ = std::make_shared<const EnvProvider>(std::move(hook));
}

void SupervisorRegistry::set_withheld_variables(WithheldVariables hook) {
  std::lock_guard lock(hooks_mutex_);
  if (!withheld_) withheld_ = std::make_shared<const WithheldVariables>(std::move(hook));
}

const SupervisorRegistry::WithheldVariables* SupervisorRegistry::withheld_variables() const {
  std::lock_guard lock(hooks_mutex_);
  return withheld_.get();
}

// The cells are set before the loops start and never replaced, so the
// pointers stay valid for the registry's life.
const SupervisorRegistry::OnReady* SupervisorRegistry::on_ready() const {
  std::lock_guard lock(hooks_mutex_);
  return on_ready_.get();
}

const SupervisorRegistry::EnvProvider* SupervisorRegistry::env_provider() const {
  std::lock_guard lock(hooks_mutex_);
  return env_provider_.get();
}

namespace {

// SIGKILL to a tracked child and its process group. The group is only
// signalled while the child is not yet reaped (its id, and so the group's,
// still the child's own).
void kill_child_group(int pidfd, pid_t pid) {
  siginfo_t info{};
  constexpr idtype_t kPidfdId = static_cast<idtype_t>(3);  // P_PIDFD
  if (::waitid(kPidfdId, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0) ::kill(-pid, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

}  // namespace

void SupervisorRegistry::track_child(std::string_view id, int pidfd, pid_t pid) {
  int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return;
  std::lock_guard lock(children_mutex_);
  if (auto it = children_.find(id); it != children_.end()) {
    ::close(it->second.pidfd);
    children_.erase(it);
  }
  children_.emplace(std::string(id), TrackedChild{.pidfd = own, .pid = pid});
  // A child that starts while the stop runs is killed at once.
  if (stopping_.load()) kill_child_group(own, pid);
}

void SupervisorRegistry::untrack_child(std::string_view id) {
  std::lock_guard lock(children_mutex_);
  if (auto it = children_.find(id); it != children_.end()) {
    ::close(it->second.pidfd);
    children_.erase(it);
  }
}

void SupervisorRegistry::stop_children() {
  stopping_.store(true);
  std::vector<int> fds;
  {
    std::lock_guard lock(children_mutex_);
    for (const auto& [id, child] : children_) {
      kill_child_group(child.pidfd, child.pid);
      fds.push_back(child.pidfd);
    }
  }
  // SIGKILL cannot be ignored; each child is gone within moments. The
  // bound only keeps a stop from hanging on a process stuck in the kernel.
  for (int fd : fds) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    (void)::poll(&p, 1, 2000);
  }
}

// ---- child environment ------------------------------------------------------------

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_hub_secret(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"ZELM_", "AWS_", "AZURE_", "IDENTITY_", "MSI_", "COGNITO_"};
  for (auto prefix : kPrefixes) {
    if (starts_with(name, prefix)) return true;
  }
  return name == "INSTALLS_FEED_SECRET";
}

}  // namespace

std::vector<std::string> inheritable_environment(const char* const* environ_block,
                                                 const std::vector<std::string>& referenced) {
  std::set<std::string_view> dropped(referenced.begin(), referenced.end());
  std::vector<std::string> out;
  if (environ_block == nullptr) return out;
  for (const char* const* entry = environ_block; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (is_hub_secret(name) || dropped.contains(name)) continue;
    out.emplace_back(text);
  }
  return out;
}

OllamaOverlay ollama_overlay(const config::ContextWindowCfg& cfg, std::uint64_t total_memory) {
  OllamaOverlay out;
  constexpr std::uint64_t kUnits = 58'367;
  if (cfg.size_supervised && total_memory >= (std::uint64_t{1} << 31)) {
    std::uint64_t length = 131072;
    for (unsigned shift = 17, candidate = 8192; shift <= 20; ++shift, candidate *= 2) {
      if ((total_memory >> shift) < kUnits) {
        length = candidate;
        break;
      }
    }
    out.context_length = length;
    out.env.emplace("OLLAMA_CONTEXT_LENGTH", std::to_string(length));
  }
  if (!cfg.keep_alive.empty()) out.env.emplace("OLLAMA_KEEP_ALIVE", cfg.keep_alive);
  out.env.emplace("GODEBUG", "http2client=0");
  return out;
}

}  // namespace zelm::backend_supervisor
