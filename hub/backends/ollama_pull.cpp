#include "hub/backends/ollama_pull.h"

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/text/unicode.h"
#include "hub/backends/model_files.h"
#include "hub/backends/pull_record.h"
#include "hub/backends/job_stop.h"
#include "net/client/http_client.h"
#include "net/client/reason_phrase.h"
#include "net/runtime/run_blocking.h"

namespace zelm::jobs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "zelm_hub::jobs";
constexpr std::string_view kWaitingForBackend = "resumed pull is waiting for its backend to come up";
constexpr std::string_view kNotAsked = "could not ask ollama whether the model pre-existed \u2014 not recorded as Zelm's";
constexpr std::string_view kPreExisting =
    "model was already in ollama's store before this pull \u2014 not recorded as Zelm's";
constexpr std::string_view kNoDigest = "pulled, but ollama did not report its digest \u2014 not recorded; a purge will KEEP it";
constexpr std::string_view kNotRecorded = "pulled, but could not record it \u2014 a purge will KEEP this model";
constexpr std::uint64_t kMaxTagsBody = 4 << 20;
constexpr std::uint64_t kNoPruneWindowMs = 604'800'000;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

long long whole_seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

bool check_pull_cancelled(JobTable& table, JobHandle& handle) {
  if (!handle.cancel_requested.load()) return false;
  table.update(handle, [](Job& j) {
    j.state = JobState::Cancelled;
    j.error = std::string(kPullCancelledStreaming);
  });
  return true;
}

std::string clean_digest(std::string_view digest) {
  std::string d(text::trim_unicode_space(digest));
  while (d.starts_with("sha256:")) d.erase(0, 7);
  for (char& c : d) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return d;
}

}  // namespace

asio::awaitable<ModelPresence> ollama_model_digest(std::string address, std::string model, Clock::time_point deadline,
                                                   JobHandle& handle, PullTimings timings) {
  net::ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(10'000);
  options.timeout = std::chrono::milliseconds(15'000);
  options.max_body_bytes = kMaxTagsBody;
  options.environment_proxy = false;
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, options);
  if (!client) co_return ModelUnknown{};
  std::chrono::milliseconds backoff = timings.backoff_first;
  std::optional<net::ClientResponse> answer;
  while (true) {
    if (handle.cancel_requested.load()) co_return ModelUnknown{};
    net::ClientRequest request;
    request.url = address + "/api/tags";
    auto raced = co_await (client->send(std::move(request)) || handle.cancelled.wait());
    if (raced.index() == 1) co_return ModelUnknown{};
    auto sent = std::move(std::get<0>(raced));
    if (sent) {
      answer = std::move(*sent);
      break;
    }
    if (sent.error().code == net::ClientErrorCode::TooLarge || Clock::now() >= deadline) co_return ModelUnknown{};
    if (co_await handle.cancelled.wait(std::min(backoff, left_until(deadline)))) co_return ModelUnknown{};
    backoff = std::min(backoff * 2, timings.backoff_cap);
  }
  if (answer->status < 200 || answer->status > 299) co_return ModelUnknown{};
  auto parsed = json::parse(answer->body);
  if (!parsed) co_return ModelUnknown{};
  const json::Value* models = parsed->find("models");
  if (models == nullptr || !models->is_array()) co_return ModelUnknown{};
  const std::string target = normalize_ollama_name(model);
  for (const json::Value& entry : models->as_array()) {
    if (!entry.is_object()) continue;
    auto matches = [&](std::string_view key) {
      const json::Value* v = entry.find(key);
      return v != nullptr && v->is_string() && normalize_ollama_name(v->as_string()) == target;
    };
    if (matches("name") || matches("model")) {
      const json::Value* digest = entry.find("digest");
      co_return ModelPresent{digest != nullptr && digest->is_string() ? digest->as_string() : std::string()};
    }
  }
  co_return ModelAbsent{};
}

PullLineVerdict apply_pull_line(JobTable& table, JobHandle& handle, LayerTable& layers, std::string_view line) {
  auto parsed = json::parse(text::trim_unicode_space(line));
  if (!parsed || !parsed->is_object()) return PullContinue{};
  if (const json::Value* error = parsed->find("error"); error != nullptr && error->is_string()) {
    return "ollama: " + error->as_string();
  }
  if (const json::Value* status = parsed->find("status"); status != nullptr && status->is_string()) {
    if (status->as_string() == "success") return PullSuccess{};
  }
  const json::Value* digest = parsed->find("digest");
  if (digest == nullptr || !digest->is_string() || digest->as_string().empty()) return PullContinue{};
  auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const json::Value* v = parsed->find(key);
    if (v == nullptr || !v->is_u64()) return std::nullopt;
    return v->as_u64();
  };
  const std::optional<std::uint64_t> total = count("total");
  const std::optional<std::uint64_t> completed = count("completed");
  if (!total && !completed) return PullContinue{};
  auto [found, fresh] = layers.by_digest.try_emplace(digest->as_string());
  LayerFigures& layer = found->second;
  if (fresh) ++layers.without_total;
  // Take the layer's old figures out of the sums, put its new ones in.
  layers.completed -= layer.completed;
  if (layer.total) {
    layers.total -= *layer.total;
    ++layers.without_total;
  }
  if (total) layer.total = total;
  if (completed) layer.completed = *completed;
  layers.completed += layer.completed;
  if (layer.total) {
    layers.total += *layer.total;
    --layers.without_total;
  }
  constexpr unsigned __int128 kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t done = static_cast<std::uint64_t>(std::min(layers.completed, kMax));
  const std::uint64_t sum = static_cast<std::uint64_t>(std::min(layers.total, kMax));
  const bool all_known = layers.without_total == 0;
  table.update(handle, [&](Job& j) {
    j.bytes_done = done;
    j.bytes_total = all_known ? std::optional<std::uint64_t>(sum) : std::nullopt;
  });
  return PullContinue{};
}

std::optional<std::string> manifest_path(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view repository = name.substr(0, colon);
  const std::string_view tag = name.substr(colon + 1);
  if (tag.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = repository.find('/', start);
    parts.push_back(repository.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view host = kDefaultRegistryHost;
  std::string_view space = "library";
  std::string_view repo;
  if (parts.size() == 1) {
    repo = parts[0];
  } else if (parts.size() == 2) {
    space = parts[0];
    repo = parts[1];
  } else if (parts.size() == 3) {
    host = parts[0];
    space = parts[1];
    repo = parts[2];
  } else {
    return std::nullopt;
  }
  if (!valid_name_segment(host, ':') || !valid_name_segment(space) || !valid_name_segment(repo) ||
      !valid_name_segment(tag)) {
    return std::nullopt;
  }
  return fmt::format("manifests/{}/{}/{}/{}", host, space, repo, tag);
}

std::expected<void, std::string> record_pulled_model(const std::string& models_dir, std::string_view model,
                                                     std::string_view digest_text) {
  const std::string name = normalize_ollama_name(model);
  const std::string digest = clean_digest(digest_text);
  auto path = manifest_path(name);
  if (!path) return std::unexpected("no safe manifest path for " + text::debug_quoted(name));
  const bool hex = !digest.empty() && std::all_of(digest.begin(), digest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex) return std::unexpected("not a manifest digest: " + text::debug_quoted(digest));
  std::lock_guard held(pull_record_lock());
  std::vector<PullRecordEntry> entries = read_pull_record(models_dir);
  std::erase_if(entries, [&](const PullRecordEntry& e) { return e.reference == name; });
  entries.push_back({name, digest, *path});
  return write_pull_record(models_dir, entries);
}

asio::awaitable<PullOutcome> ollama_pull(JobTable& table, JobHandle& handle, std::chrono::milliseconds wait_budget,
                                         std::string address, std::string model, std::string models_dir,
                                         PullTimings timings) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + wait_budget;
  const ModelPresence before = co_await ollama_model_digest(address, model, deadline, handle, timings);

  net::ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(10'000);
  options.timeout = std::chrono::milliseconds(0);
  options.idle_timeout = timings.idle;
  options.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  options.environment_proxy = false;
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, options);
  if (!client) co_return "client: " + client.error().text;
  json::Object body;
  body.emplace_back("model", model);
  body.emplace_back("stream", true);
  const std::string body_text = json::to_string(json::Value(std::move(body)));

  auto cancelled_waiting = [&]() -> PullOutcome {
    table.update(handle, [](Job& j) {
      j.state = JobState::Cancelled;
      j.error = std::string(kPullCancelledWaiting);
    });
    return PullCancelled{};
  };
  std::chrono::milliseconds backoff = timings.backoff_first;
  std::optional<net::StreamedResponse> opened;
  while (true) {
    if (handle.cancel_requested.load()) co_return cancelled_waiting();
    net::ClientRequest request;
    request.method = "POST";
    request.url = address + "/api/pull";
    request.headers.set("content-type", "application/json");
    request.body = body_text;
    auto raced = co_await (client->open(std::move(request)) || handle.cancelled.wait());
    if (raced.index() == 1) co_return stopped_or(handle, cancelled_waiting);
    auto sent = std::move(std::get<0>(raced));
    if (sent) {
      opened = std::move(*sent);
      break;
    }
    if (Clock::now() >= deadline) {
      if (wait_budget <= std::chrono::milliseconds(0)) co_return "ollama unreachable: " + sent.error().text;
      co_return fmt::format("ollama unreachable after waiting {}s for it to start: {}", whole_seconds_since(start),
                            sent.error().text);
    }
    log::info(kTarget, kWaitingForBackend,
              {{"model", model}, {"waited_s", whole_seconds_since(start)}, {"error", sent.error().text}});
    if (co_await handle.cancelled.wait(std::min(backoff, left_until(deadline)))) co_return cancelled_waiting();
    backoff = std::min(backoff * 2, timings.backoff_cap);
  }
  if (opened->status < 200 || opened->status > 299) {
    co_return fmt::format("ollama pull failed: HTTP {} {}", opened->status, net::reason_phrase(opened->status));
  }
  table.update(handle, [](Job& j) { j.state = JobState::Downloading; });

  std::string buffer;
  LayerTable layers;
  bool succeeded = false;
  while (!succeeded) {
    if (check_pull_cancelled(table, handle)) co_return PullCancelled{};
    auto raced = co_await (opened->body.next() || handle.cancelled.wait());
    if (check_pull_cancelled(table, handle)) co_return PullCancelled{};
    if (raced.index() == 1) co_return stopped_or(handle, [] { return PullOutcome(PullCancelled{}); });
    auto piece = std::move(std::get<0>(raced));
    if (!piece) co_return "ollama stream: " + piece.error().text;
    if (!*piece) {
      if (!buffer.empty()) {
        PullLineVerdict verdict = apply_pull_line(table, handle, layers, buffer);
        if (auto* error = std::get_if<std::string>(&verdict)) co_return std::move(*error);
        if (std::holds_alternative<PullSuccess>(verdict)) break;
      }
      co_return std::string("pull ended without success");
    }
    buffer += **piece;
    std::size_t used = 0;
    while (true) {
      const std::size_t end = buffer.find('\n', used);
      if (end == std::string::npos) break;
      if (end - used > kMaxPullLine) co_return std::string("ollama stream: line over 1 MiB");
      PullLineVerdict verdict =
          apply_pull_line(table, handle, layers, std::string_view(buffer).substr(used, end + 1 - used));
      used = end + 1;
      if (auto* error = std::get_if<std::string>(&verdict)) co_return std::move(*error);
      if (std::holds_alternative<PullSuccess>(verdict)) {
        succeeded = true;
        break;
      }
    }
    buffer.erase(0, used);
    if (buffer.size() > kMaxPullLine) co_return std::string("ollama stream: line over 1 MiB");
  }
  opened.reset();

  if (std::holds_alternative<ModelUnknown>(before)) {
    log::info(kTarget, kNotAsked, {{"model", model}});
    co_return PullCompleted{};
  }
  if (std::holds_alternative<ModelPresent>(before)) {
    log::info(kTarget, kPreExisting, {{"model", model}});
    co_return PullCompleted{};
  }
  const ModelPresence after = co_await ollama_model_digest(address, model, Clock::now(), handle, timings);
  const auto* present = std::get_if<ModelPresent>(&after);
  if (present == nullptr || present->digest.empty()) {
    log::warn(kTarget, kNoDigest, {{"model", model}});
    co_return PullCompleted{};
  }
  auto record = [models_dir, model, digest = present->digest] { return record_pulled_model(models_dir, model, digest); };
  std::expected<void, std::string> recorded;
  if (table.blocking() != nullptr) {
    recorded = co_await runtime::run_blocking(*table.blocking(), std::move(record));
  } else {
    recorded = record();
  }
  if (!recorded) log::warn(kTarget, kNotRecorded, {{"model", model}, {"error", recorded.error()}});
  co_return PullCompleted{};
}

EnvMap ollama_pull_env(const std::string& models_dir, std::string_view backend_id, std::uint64_t now_ms) {
  if (backend_id != "ollama") return {};
  std::map<std::string, Job> latest;
  for (auto& [path, job] : load_jobs_file(path_in(models_dir, kJobsDir))) {
    if (job.backend != "llm") continue;
    const std::string key = normalize_ollama_name(job.model);
    auto it = latest.find(key);
    if (it == latest.end()) {
      latest.emplace(key, std::move(job));
    } else if (job.started_ms > it->second.started_ms) {
      it->second = std::move(job);
    }
  }
  for (const auto& [key, job] : latest) {
    if (in_flight(job.state)) return {{"OLLAMA_NOPRUNE", "1"}};
    const bool ended_badly = job.state == JobState::Failed || job.state == JobState::Cancelled;
    const std::uint64_t age = now_ms > job.updated_ms ? now_ms - job.updated_ms : 0;
    if (ended_badly && age < kNoPruneWindowMs) return {{"OLLAMA_NOPRUNE", "1"}};
  }
  return {};
}

}  // namespace zelm::jobs
