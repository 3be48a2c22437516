/*
 * Decides whether a request to a local model server goes on to that server or is answered here
 * with a finished JSON refusal. gate_request looks at the configured paths, then at the
 * supervisor's status row, and settles on one Verdict; for some verdicts a server outside the hub
 * gets a last chance through the health URL before refusal turns the verdict into a response.
 * maybe_self_heal is a separate entry for reported engine failures and keeps its restart times in
 * one ledger for the whole process. The backend table supplies install hints, display names and
 * model-list entries, so its ids have to match the configured ones.
 */
#include "hub/backends/gate.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.h"
#include "hub/backends/supervisor_loop.h"
#include "hub/backends/probe.h"

namespace zelm::backend_gate {

namespace asio = boost::asio;
using backend_supervisor::BackendState;

namespace {

constexpr std::string_view kExternalInstance = "proxy gate: forwarding to an instance this hub does not run";
constexpr std::string_view kNotInstalled = "proxy gate: backend not installed";
// heal_text words this interval as "the last minute", so the two have to change together.
constexpr Clock::duration kHealInterval = std::chrono::seconds(60);
// Whole seconds. The message, the retry_after_s field and the Retry-After header of a starting
// refusal all take this constant, which keeps them in step.
constexpr unsigned kStartingRetry = 2;
constexpr unsigned kUnavailableRetry = 5;

// The process-wide self-heal ledger: backend name -> its last heal.
struct HealLedger {
  std::mutex mutex;  // "heal lock"
  // The transparent comparator lets find take a string_view without building a std::string. Only a
  // heal that was let through writes an entry.
  std::map<std::string, Clock::time_point, std::less<>> last;
};
// The function-local static is built on first use, safely even when threads race for it, and is
// shared by every registry in the process: two registries that use the same backend name share its
// interval.
HealLedger& heal_ledger() {
  static HealLedger ledger;
  return ledger;
}

// Whether a server answers 2xx at `url` within the probe's time.
asio::awaitable<bool> answers_2xx(std::string url, std::chrono::milliseconds timeout) {
  // No status at all counts as no, and so does a redirect: 204 passes, 302 and 404 do not.
  auto status = co_await backend_supervisor::probe_status(std::move(url), timeout);
  co_return status && *status >= 200 && *status <= 299;
}

net::Response json_answer(unsigned status, const json::Value& value) {
  return net::make_response(status, "application/json", json::to_string(value) + "\n");
}

// The view points into the static table and stays valid for the life of the process. A name
// outside the table gives an empty hint, which refusal still sends as an empty "install" field.
std::string_view install_hint(std::string_view name) {
  for (const auto& info : local_backends()) {
    if (info.id == name) return info.install_hint;
  }
  return "";
}

// Which fields count depends on the kind: `missing` belongs to NotInstalled and goes to the log
// only, `last_exit` and `crashes` to Backoff, `seconds` to Unhealthy. Forward is only the starting
// value, since gate_request returns early when it forwards and sets another kind on each path that
// reaches refusal.
struct Verdict {
  enum Kind { Forward, NotInstalled, Starting, Backoff, Unhealthy } kind = Forward;
  std::string missing;
  std::optional<std::string> last_exit;
  std::uint64_t crashes = 0;
  std::uint64_t seconds = 0;
};

// Keys are added in alphabetical order and come out in the order added; the tests compare whole
// bodies as text, so a new key has to go in at its sorted place.
net::Response refusal(const Verdict& v, const std::string& name) {
  const std::string display = backend_display_name(name);
  json::Object body;
  switch (v.kind) {
    case Verdict::NotInstalled:
      body.emplace_back("backend", name);
      body.emplace_back("error", "not_installed");
      body.emplace_back("install", std::string(install_hint(name)));
      body.emplace_back("message", fmt::format("{} is not installed on this Zelm.", display));
      return json_answer(404, json::Value(std::move(body)));
    case Verdict::Starting:
      body.emplace_back("backend", name);
      body.emplace_back("error", "starting");
      body.emplace_back("message", fmt::format("{} is starting; retry in {} seconds.", display, kStartingRetry));
      body.emplace_back("retry_after_s", kStartingRetry);
      return json_response(kStartingRetry, json::Value(std::move(body)));
    case Verdict::Backoff:
      body.emplace_back("backend", name);
      body.emplace_back("crashes", v.crashes);
      body.emplace_back("error", "backend_unavailable");
      // The key stays in the body as null when no exit was recorded, so clients see the same set
      // of fields either way.
      body.emplace_back("last_exit", v.last_exit ? json::Value(*v.last_exit) : json::Value(nullptr));
      body.emplace_back("message", fmt::format("{} has exited abnormally {} {} since the hub started; the hub "
                                               "restarts it with a backoff.",
                                               display, v.crashes, v.crashes == 1 ? "time" : "times"));
      body.emplace_back("retry_after_s", kUnavailableRetry);
      return json_response(kUnavailableRetry, json::Value(std::move(body)));
    case Verdict::Unhealthy:
    case Verdict::Forward:
      // Leaves the switch for the health-check answer below. It shares the error word
      // "backend_unavailable" with Backoff; a client can tell them apart by the "crashes" field,
      // which only Backoff has.
      break;
  }
  body.emplace_back("backend", name);
  body.emplace_back("error", "backend_unavailable");
  body.emplace_back("last_exit", nullptr);
  body.emplace_back("message",
                    fmt::format("{} was started {} seconds ago and is not answering its health check.", display,
                                v.seconds));
  body.emplace_back("retry_after_s", kUnavailableRetry);
  return json_response(kUnavailableRetry, json::Value(std::move(body)));
}


}  // namespace

// Built once and never changed, so references and string views taken from it can be kept. An entry
// without a model descriptor still gets a label and an install hint but no place in the model
// list.
const std::vector<LocalBackendInfo>& local_backends() {
  static const std::vector<LocalBackendInfo> table = {
      {.id = "kokoro",
       .label = "Kokoro text-to-speech",
       .install_hint = "zelm-ctl model install kokoro --backend tts (POST /admin/models/jobs "
                       "{\"backend\":\"tts\",\"model\":\"kokoro\"})",
       .model = LocalModelInfo{.kind = "tts",
                               .model = "kokoro-82m-v1.0",
                               .input = "text",
                               .output = "audio",
                               .modality = "text-to-speech",
                               .formats = {"pcm", "wav"},
                               .sample_rate = 24000},
       .inspects_ok_body = false},
      {.id = "whisper",
       .label = "Speech recognition (whisper)",
       .install_hint = "install a model from the catalog: POST /admin/models/install "
                       "{\"backend\":\"asr\",\"model\":\"whisper-medium\"}",
       .model = std::nullopt,
       .inspects_ok_body = true},
  };
  return table;
}

std::string backend_display_name(std::string_view name) {
  for (const auto& info : local_backends()) {
    if (info.id == name) return std::string(info.label);
  }
  return fmt::format("The {} backend", name);
}

// The two delays used here, 2 and 5, are single digits, so the remainder leaves them as they are
// and the header agrees with retry_after_s in the body.
net::Response json_response(unsigned seconds, const json::Value& value) {
  net::Response out = json_answer(503, value);
  out.headers.set("retry-after", std::to_string(seconds % 10));
  return out;
}

// The name is taken by value because the coroutine sleeps between polls and a view of the caller's
// string might not last that long. The registry is held by reference and has to outlive the call.
asio::awaitable<std::optional<net::Response>> gate_request(SupervisorRegistry& registry, std::string name,
                                                           GateTimings timings) {
  auto backend = registry.find(name);
  if (!backend) co_return std::nullopt;
  Verdict verdict;
  // Missing files settle the matter without any start request or waiting, since no start could
  // succeed until they are there.
  if (auto missing = backend_supervisor::first_missing_path(backend->cfg)) {
    verdict.kind = Verdict::NotInstalled;
    verdict.missing = *missing;
  } else {
    const auto deadline = Clock::now() + timings.budget;
    bool kicked = false;
    while (true) {
      // Read afresh on each turn, because the supervisor may change the row while this coroutine
      // sleeps. A backend without a row is forwarded like an unknown name.
      auto row = registry.status_of(name);
      if (!row) co_return std::nullopt;
      const auto now = Clock::now();
      if (row->state == BackendState::Ready) co_return std::nullopt;
      // Ends the wait at once and asks for no start: the supervisor already restarts the child
      // after its backoff.
      if (row->state == BackendState::Backoff) {
        verdict.kind = Verdict::Backoff;
        verdict.last_exit = registry.last_exit(name);
        verdict.crashes = row->crashes;
        break;
      }
      if (row->state == BackendState::Starting) {
        // A starting backend is given up on only once it has a start time and the grace has run
        // out. With a grace of 60 s, one started 61 s ago is unhealthy now, while one started 10 s
        // ago keeps being polled until the budget ends.
        if (row->started_at && now - *row->started_at >= registry.start_grace()) {
          verdict.kind = Verdict::Unhealthy;
          verdict.seconds = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(now - *row->started_at).count());
          break;
        }
      } else if (!kicked) {
        // Gated or idle: one start request per call, not one per poll.
        (void)registry.request_start(name);
        kicked = true;
      }
      // Checked after the state, so even a zero budget gets one look at the row and one start
      // request. The verdict is Starting even if the row still says idle, because a start has been
      // asked for.
      if (now >= deadline) {
        verdict.kind = Verdict::Starting;
        break;
      }
      co_await backend_supervisor::pause(timings.poll);
    }
  }

  // Only when the hub has no child of its own running can a 2xx at the health URL be put down to
  // someone else's server. Starting and Unhealthy skip the probe. It can add up to probe_timeout,
  // 1 s by default, to the time the request has already waited.
  if ((verdict.kind == Verdict::NotInstalled || verdict.kind == Verdict::Backoff) && !registry.is_running(name)) {
    std::string health = backend->cfg.health;
    if (co_await answers_2xx(std::move(health), timings.probe_timeout)) {
      log::info(kLogTarget, kExternalInstance, {{"backend", name}});
      co_return std::nullopt;
    }
  }
  // Logged after the probe, so a request that an outside server takes over leaves only the
  // forwarding line.
  if (verdict.kind == Verdict::NotInstalled) {
    log::info(kLogTarget, kNotInstalled, {{"backend", name}, {"missing", verdict.missing}});
  }
  co_return refusal(verdict, name);
}

// The switch has no default, so a compiler can warn when an enumerator is added; the return after
// it covers a value outside the enumeration. heal_text and heal_name are built the same way.
std::string_view heal_word(HealOutcome outcome) {
  switch (outcome) {
    case HealOutcome::Restarting: return "restarting";
    case HealOutcome::RateLimited: return "rate_limited";
    case HealOutcome::NotManaged: return "not_managed";
  }
  return "not_managed";
}

std::string_view heal_text(HealOutcome outcome) {
  switch (outcome) {
    case HealOutcome::Restarting: return "the hub is restarting it";
    case HealOutcome::RateLimited:
      return "it was already restarted within the last minute, so no restart was started now";
    case HealOutcome::NotManaged: return "this hub does not run it, so it was not restarted";
  }
  return "this hub does not run it, so it was not restarted";
}

std::string_view heal_name(HealOutcome outcome) {
  switch (outcome) {
    case HealOutcome::Restarting: return "Restarting";
    case HealOutcome::RateLimited: return "RateLimited";
    case HealOutcome::NotManaged: return "NotManaged";
  }
  return "NotManaged";
}

std::optional<HealOutcome> maybe_self_heal(bool engine_failed, const SupervisorRegistry& registry,
                                           std::string_view name, Clock::time_point now) {
  if (!engine_failed) return std::nullopt;
  // Tested before the ledger, so a refusal for a child that is not running does not use up the
  // backend's interval.
  if (!registry.is_running(name)) return HealOutcome::NotManaged;
  {
    HealLedger& ledger = heal_ledger();
    // The check and the new entry happen under one lock, so of two threads reporting the same
    // failure together only one gets through. The lock is released before the registry is asked
    // for the backend.
    std::lock_guard lock(ledger.mutex);
    auto it = ledger.last.find(name);
    // A time before the entry counts as too soon.
    if (it != ledger.last.end() && (now < it->second || now - it->second < kHealInterval)) {
      return HealOutcome::RateLimited;
    }
    // Refused calls do not reach this line, so they never push the interval out: after a heal at 0
    // s and a refusal at 59 s, a call at 60 s passes.
    ledger.last.insert_or_assign(std::string(name), now);
  }
  auto backend = registry.find(name);
  if (!backend) return HealOutcome::NotManaged;
  backend->request_restart();
  return HealOutcome::Restarting;
}

std::vector<json::Value> local_model_entries(const SupervisorRegistry& registry) {
  std::vector<json::Value> out;
  for (const auto& info : local_backends()) {
    auto backend = registry.find(info.id);
    // Leaves out a backend that is not configured, has no model descriptor, or lacks one of its
    // files.
    if (!backend || !info.model || backend_supervisor::first_missing_path(backend->cfg)) continue;
    const LocalModelInfo& m = *info.model;
    // Read once, so "healthy" and "state" in the entry describe the same moment. An empty state
    // compares unequal to Ready and gives healthy false with a null state.
    auto state = registry.state_of(info.id);
    json::Object capabilities;
    capabilities.emplace_back("input", std::string(m.input));
    json::Array modalities;
    modalities.emplace_back(std::string(m.modality));
    capabilities.emplace_back("modalities", std::move(modalities));
    capabilities.emplace_back("output", std::string(m.output));
    capabilities.emplace_back("streaming_response", false);
    json::Array formats;
    for (auto f : m.formats) formats.emplace_back(std::string(f));
    json::Object entry;
    entry.emplace_back("aliases", json::Array{});
    entry.emplace_back("capabilities", std::move(capabilities));
    entry.emplace_back("display_name", std::string(info.label));
    entry.emplace_back("formats", std::move(formats));
    entry.emplace_back("healthy", state == BackendState::Ready);
    entry.emplace_back("id", std::string(info.id));
    entry.emplace_back("kind", std::string(m.kind));
    entry.emplace_back("mode", "proxy");
    entry.emplace_back("model", std::string(m.model));
    entry.emplace_back("object", "model");
    entry.emplace_back("owned_by", "zelm-local");
    entry.emplace_back("provider", "zelm-local");
    entry.emplace_back("sample_rate", static_cast<std::uint64_t>(m.sample_rate));
    entry.emplace_back("state", state ? json::Value(std::string(backend_supervisor::state_word(*state)))
                                      : json::Value(nullptr));
    out.emplace_back(std::move(entry));
  }
  return out;
}

}  // namespace zelm::backend_gate
