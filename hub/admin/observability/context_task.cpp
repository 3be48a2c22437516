#include "hub/admin/observability/context_task.h"

#include <boost/asio/this_coro.hpp>

#include "hub/backends/model_files.h"
#include "hub/observability/context_limits.h"
#include "net/client/http_client.h"

namespace zelm::observability {
namespace {

namespace asio = boost::asio;

std::optional<std::string> ollama_origin(const std::vector<config::LocalBackendCfg>& backends) {
  for (const auto& b : backends) {
    if (b.id == "ollama") return perf::url_origin(b.health);
  }
  return std::nullopt;
}

}  // namespace

std::vector<AsrModelRow> asr_models_in(const std::string& models_dir) {
  std::vector<AsrModelRow> rows;
  for (const jobs::ModelRow& row : jobs::asr_model_rows(models_dir)) {
    rows.push_back(AsrModelRow{.model = row.name, .installed = row.installed, .active = row.active});
  }
  return rows;
}

JsonFetch http_json_fetch() {
  return [](std::string method, std::string url,
            std::optional<std::string> body) -> asio::awaitable<std::optional<json::Value>> {
    net::ClientOptions options;
    options.timeout = kOllamaTimeout;
    options.connect_timeout = kOllamaTimeout;
    options.max_body_bytes = kOllamaBodyLimit;
    options.environment_proxy = false;
    options.max_redirects = 0;
    auto client = net::HttpClient::create(co_await asio::this_coro::executor, options);
    if (!client) co_return std::nullopt;
    net::ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    if (body) {
      request.headers.add("content-type", "application/json");
      request.body = std::move(*body);
    }
    auto answer = co_await client->send(std::move(request));
    if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
    auto value = json::parse(answer->body);
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
  };
}

// Every argument of a fetch below is a named local: g++ 12 destroys some
// temporaries of a co_await expression twice.
asio::awaitable<void> context_limits_pass(const ContextSources& src) {
  const std::string get = "GET";
  const std::optional<std::string> no_body;
  std::optional<std::string> origin = ollama_origin(src.backends);
  std::vector<std::string> names;
  if (origin) {
    std::string url = *origin + "/api/tags";
    std::optional<json::Value> tags = co_await src.fetch(get, std::move(url), no_body);
    if (!tags) co_return;
    names = perf::tag_names(*tags);
  }
  std::optional<std::string> default_asr;
  if (src.local_models.asr_models) {
    for (const AsrModelRow& row : src.local_models.asr_models(src.models_dir)) {
      if (!row.installed) continue;
      names.push_back(row.model);
      if (row.active && !default_asr) default_asr = row.model;
    }
  }
  if (src.perf) perf::apply_installed(*src.perf, names, default_asr);
  if (!origin) co_return;

  std::map<std::string, std::uint64_t> probed;
  std::string ps_url = *origin + "/api/ps";
  std::optional<json::Value> ps = co_await src.fetch(get, std::move(ps_url), no_body);
  if (ps) probed = perf::probed_lengths(*ps);
  std::optional<std::uint64_t> planned;
  if (src.local_models.applied_env) {
    if (auto text = src.local_models.applied_env("ollama", "OLLAMA_CONTEXT_LENGTH")) {
      planned = perf::planned_length(*text);
    }
  }
  std::map<std::string, std::uint64_t> trained;
  if (planned) {
    for (const std::string& name : names) {
      if (probed.contains(name)) continue;
      std::optional<std::uint64_t> length;
      if (auto known = src.trained->find(name); known != src.trained->end()) length = known->second;
      if (!length) {
        json::Object ask;
        ask.emplace_back("model", name);
        std::optional<std::string> body = json::to_string(json::Value(std::move(ask)));
        std::string method = "POST";
        std::string show_url = *origin + "/api/show";
        std::optional<json::Value> show = co_await src.fetch(std::move(method), std::move(show_url), std::move(body));
        if (show) {
          length = perf::trained_length(*show);
          if (length) src.trained->emplace(name, *length);
        }
      }
      if (length) trained[name] = *length;
    }
  }
  auto limits = perf::build_limits(probed, planned, names, trained);
  {
    std::map<std::string, std::uint64_t> effective;
    for (const auto& [name, limit] : limits) effective.emplace(name, limit.limit);
    std::lock_guard lock(src.limits->mutex);
    src.limits->limits = std::move(effective);
  }
  if (src.perf) src.perf->with_lock([&](perf::PerfData& data) { data.limits = std::move(limits); });
}

asio::awaitable<void> context_limits_task(ContextSources sources, std::function<asio::awaitable<bool>()> pause) {
  while (true) {
    co_await context_limits_pass(sources);
    asio::awaitable<bool> wait = pause();
    if (!co_await std::move(wait)) co_return;
  }
}

}  // namespace zelm::observability
