#include "hub/backends/restart.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "hub/backends/probe.h"

namespace zelm::backend_restart {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSupervisedReason =
    "supervised but no live child right now (restarts={}, last exit: {}) \u2014 the supervisor is already "
    "respawning it; there is no pid to cycle";
constexpr std::string_view kExternalReason =
    "external daemon answering {} \u2014 zelm did not start this process and cannot restart it; stop it "
    "yourself, or reinstall so zelm owns it";
constexpr std::string_view kParkedReason =
    "parked at {} \u2014 the start gate is unmet, so there is no child to restart; it starts on its own the "
    "moment that path exists";
constexpr std::string_view kUnhealthyReason =
    "restarted, but {} had not answered within {}s \u2014 a cold model load can exceed this, so re-probe "
    "before escalating";
constexpr std::string_view kNotLeftReason =
    "asked the supervisor to cycle pid {} but it had not left within {}s \u2014 the child may be ignoring signals";

std::string some_or_none(const std::optional<std::uint32_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

asio::awaitable<bool> probed(const RestartTimings& timings, const std::string& url) {
  if (url.empty()) co_return false;
  if (timings.probe) co_return co_await timings.probe(url);
  co_return co_await backend_supervisor::probe_health(url);
}

std::uint64_t whole_seconds(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::string_view refusal_word(RestartRefusal refusal) {
  switch (refusal) {
    case RestartRefusal::Supervised: return "respawning";
    case RestartRefusal::External: return "external";
    case RestartRefusal::Parked: return "parked";
  }
  return "respawning";
}

std::string_view refusal_name(RestartRefusal refusal) {
  switch (refusal) {
    case RestartRefusal::Supervised: return "Supervised";
    case RestartRefusal::External: return "External";
    case RestartRefusal::Parked: return "Parked";
  }
  return "Supervised";
}

asio::awaitable<std::optional<RestartOutcome>> restart_backend(SupervisorRegistry& registry, std::string id,
                                                               RestartTimings timings) {
  auto row = registry.status_of(id);
  if (!row) co_return std::nullopt;
  auto backend = registry.find(id);
  const std::string url = backend ? backend->cfg.health : std::string();

  RestartOutcome outcome;
  outcome.pid_before = row->pid;
  if (!(row->running && row->pid)) {
    if (co_await probed(timings, url)) {
      outcome.refusal = RestartRefusal::External;
      outcome.reason = fmt::format(kExternalReason, url);
    } else if (row->waiting_for) {
      outcome.refusal = RestartRefusal::Parked;
      outcome.reason = fmt::format(kParkedReason, *row->waiting_for);
    } else if (!row->pid) {
      outcome.refusal = RestartRefusal::Supervised;
      outcome.reason =
          fmt::format(kSupervisedReason, row->restarts, registry.last_exit(id).value_or(std::string("not yet")));
    }
    if (outcome.refusal) co_return outcome;
  }

  const std::uint32_t before = *row->pid;
  // An on-demand backend comes back after the cycle only when a start is
  // wished for; a restart is such a wish, or the loop would park it.
  if (row->on_demand) registry.update(id, [](backend_supervisor::BackendStatus& r) { r.start_wanted = true; });
  if (backend) backend->request_restart();
  const auto deadline = Clock::now() + timings.wait;
  bool left = false;
  while (Clock::now() < deadline) {
    co_await backend_supervisor::pause(timings.poll);
    auto now = registry.status_of(id);
    if (!now) continue;
    if (!now->pid || *now->pid != before) left = true;
    if (left && now->pid && now->running) {
      outcome.pid_after = now->pid;
      break;
    }
  }
  outcome.restarted = left;
  // A new child listens some time after it is spawned: its health URL is
  // probed until it answers or the wait ends, at least once.
  if (outcome.pid_after) {
    outcome.healthy_after = co_await probed(timings, url);
    while (!outcome.healthy_after && !url.empty() && Clock::now() < deadline) {
      co_await backend_supervisor::pause(timings.poll);
      outcome.healthy_after = co_await probed(timings, url);
    }
  }
  if (left && !outcome.healthy_after) {
    outcome.reason = fmt::format(kUnhealthyReason, url, whole_seconds(timings.wait));
  } else if (!left) {
    outcome.reason = fmt::format(kNotLeftReason, before, whole_seconds(timings.wait));
  }
  co_return outcome;
}

std::string outcome_json(const RestartOutcome& outcome) {
  json::Object body;
  body.emplace_back("restarted", outcome.restarted);
  body.emplace_back("healthy_after", outcome.healthy_after);
  if (outcome.pid_before) body.emplace_back("pid_before", static_cast<std::uint64_t>(*outcome.pid_before));
  if (outcome.pid_after) body.emplace_back("pid_after", static_cast<std::uint64_t>(*outcome.pid_after));
  if (outcome.reason) body.emplace_back("reason", *outcome.reason);
  if (outcome.refusal) body.emplace_back("refusal", std::string(refusal_word(*outcome.refusal)));
  return json::to_string(json::Value(std::move(body)));
}

std::string audit_detail(std::string_view id, const RestartOutcome& outcome) {
  if (outcome.refusal) return fmt::format("backend={} ownership={}", id, refusal_name(*outcome.refusal));
  return fmt::format("backend={} pid_before={} pid_after={} healthy_after={}", id, some_or_none(outcome.pid_before),
                     some_or_none(outcome.pid_after), outcome.healthy_after);
}

}  // namespace zelm::backend_restart
