#include "hub/search/provider.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "base/time/elapsed.h"
#include "hub/egress/egress.h"

#ifndef ZELM_SEARCH_API_BASE
#error "ZELM_SEARCH_API_BASE is set by hub/search/CMakeLists.txt"
#endif

namespace zelm::search {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSystemText =
    "You are the search step behind a web search API. The user message is a query that the caller wants run "
    "against the live web. Call the web_search tool once before you write anything, even when you think you "
    "already know the answer: the caller needs current sources it can cite, and an answer from memory gives it "
    "none. Then answer from what the search returned.";
constexpr std::string_view kQueryPrefix = "Search the web for: ";
constexpr std::string_view kUnsourced = "Unsourced answer";
constexpr std::string_view kPassageJoin = " \u2026 ";

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The first `limit` characters of UTF-8 `text`, never splitting one.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < limit; ++n) {
    auto c = text::decode_utf8_at(text, i);
    i += c ? c->length : 1;
  }
  return std::string(text.substr(0, i));
}

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr ? v->if_string() : nullptr;
}

struct Walk {
  std::string texts;  // the text pieces, joined
  std::vector<std::pair<std::string, std::vector<std::string>>> cited;
  std::vector<SearchResult> hits;
  std::vector<std::string> error_codes;
  bool saw_results = false;

  std::vector<std::string>& passages_of(const std::string& url) {
    for (auto& [u, list] : cited) {
      if (u == url) return list;
    }
    return cited.emplace_back(url, std::vector<std::string>{}).second;
  }

  void text_block(const json::Value& block) {
    if (const std::string* t = string_member(block, "text")) texts += *t;
    const json::Value* citations = block.find("citations");
    if (citations == nullptr || !citations->is_array()) return;
    for (const json::Value& c : citations->as_array()) {
      if (!c.is_object()) continue;
      const std::string* url = string_member(c, "url");
      const std::string* passage = string_member(c, "cited_text");
      if (url == nullptr || passage == nullptr) continue;
      auto& list = passages_of(*url);
      // Passages that differ only by the white space around them are one.
      const std::string_view trimmed = text::trim_unicode_space(*passage);
      if (trimmed.empty()) continue;
      const bool seen = std::any_of(list.begin(), list.end(),
                                    [&](const std::string& p) { return text::trim_unicode_space(p) == trimmed; });
      if (!seen) list.push_back(*passage);
    }
  }

  void search_block(const json::Value& block) {
    const json::Value* content = block.find("content");
    if (content == nullptr) {
      error_codes.emplace_back("unknown");
      return;
    }
    if (!content->is_array()) {
      const std::string* code = content->is_object() ? string_member(*content, "error_code") : nullptr;
      error_codes.push_back(code != nullptr ? *code : "unknown");
      return;
    }
    saw_results = true;
    for (const json::Value& item : content->as_array()) {
      if (!item.is_object()) continue;
      const std::string* url = string_member(item, "url");
      if (url == nullptr || url->empty()) continue;
      SearchResult hit;
      if (const std::string* title = string_member(item, "title")) hit.title = *title;
      hit.url = *url;
      if (const std::string* age = string_member(item, "page_age")) hit.published_at = *age;
      hits.push_back(std::move(hit));
    }
  }
};

SearchError error_of(SearchErrorKind kind, std::string message) {
  SearchError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

SearchError client_failure(const net::ClientError& error) {
  using C = net::ClientErrorCode;
  switch (error.code) {
    case C::Timeout: {
      SearchError e = error_of(SearchErrorKind::Timeout, "");
      e.ms = static_cast<std::uint64_t>(kSearchTimeout.count());
      return e;
    }
    case C::Connect:
    case C::Busy:
    case C::Tls:
    case C::Transport: return error_of(SearchErrorKind::Transport, "send: " + error.text);
    case C::TooLarge: return error_of(SearchErrorKind::Backend, "parse: " + error.text);
    case C::InvalidRequest:
    case C::Cancelled: break;
  }
  return error_of(SearchErrorKind::Backend, "send: " + error.text);
}

}  // namespace

Result<std::string> messages_endpoint(const config::EnvLookup& env) {
  std::string base = ZELM_SEARCH_API_BASE;
  bool from_env = false;
  if (auto set = env(kBaseUrlVariable); set && !set->empty()) {
    base = *set;
    from_env = true;
  }
  auto target = pipeline::egress::parse_target(base);
  if (!target) {
    return fail(fmt::format("{}: {}", from_env ? kBaseUrlVariable : "the built-in search API address",
                            target.error().message()));
  }
  if (target->scheme == "http" && !is_loopback_host(target->host)) {
    return fail(fmt::format("{}: plain http is allowed only to a loopback host (got host {})", kBaseUrlVariable,
                            target->host));
  }
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kMessagesPath);
}

Result<std::shared_ptr<const SearchProvider>> new_provider(const asio::any_io_executor& executor, std::string key,
                                                           std::string model, std::string endpoint) {
  net::ClientOptions options;
  options.timeout = kSearchTimeout;
  options.max_body_bytes = kMaxReplyBytes;
  auto client = net::HttpClient::create(executor, options);
  if (!client) return fail("build anthropic backend: " + client.error().message());
  return std::make_shared<const SearchProvider>(
      SearchProvider{std::move(key), std::move(model), std::move(endpoint), std::move(*client)});
}

Result<SearchRegistry> build_registry(const config::SearchCfg& cfg, const config::EnvLookup& env,
                                      const asio::any_io_executor& executor, const std::string& endpoint) {
  SearchRegistry registry;
  for (const config::SearchProviderCfg& entry : cfg.providers) {
    if (entry.backend != kBackendName) {
      return fail(fmt::format("search provider {}: unknown backend `{}` (known: anthropic)", entry.id, entry.backend));
    }
    if (!entry.api_key || entry.api_key->empty()) {
      log::warn(kTarget, kKeyMissing, {{"provider", entry.id}});
      continue;
    }
    std::string key = *entry.api_key;
    if (key.starts_with('$')) {
      std::string name = key.substr(1);
      auto value = env(name);
      if (!value || value->empty() || !text::is_valid_utf8(*value)) {
        log::warn(kTarget, kKeyEnvUnset, {{"provider", entry.id}, {"env_var", name}});
        continue;
      }
      key = std::move(*value);
    }
    auto provider = new_provider(executor, std::move(key), entry.model, endpoint);
    if (!provider) return std::unexpected(std::move(provider.error()));
    registry.providers.push_back(std::move(*provider));
  }
  if (cfg.default_backend) {
    registry.default_backend = cfg.default_backend;
    if (!registry.providers.empty() && *cfg.default_backend != kBackendName) {
      log::warn(kTarget, kDefaultUnmatched, {{"default", *cfg.default_backend}});
    }
  } else if (!registry.providers.empty()) {
    registry.default_backend = std::string(kBackendName);
  } else if (!cfg.providers.empty()) {
    registry.default_backend = cfg.providers.front().id;
  }
  if (!registry.providers.empty()) {
    log::info(kTarget, kRegistryInitialised, {{"providers", static_cast<std::uint64_t>(provider_rows(registry).size())}});
  }
  return registry;
}

std::vector<ProviderRow> provider_rows(const SearchRegistry& registry) {
  bool is_default = registry.default_backend == kBackendName;
  // Every provider row advertises the integrated mode and the one price
  // that /v1/search/providers lists too.
  ProviderRow row{.id = std::string(kBackendName),
                  .is_default = is_default,
                  .modes = {SearchMode::Integrated},
                  .cost_per_1k_usd = kCostPer1kUsd};
  return std::vector<ProviderRow>(registry.providers.size(), row);
}

const SearchProvider* select_provider(const SearchRegistry& registry,
                                      const std::optional<std::string>& preferred_backend) {
  const std::optional<std::string>& wanted = preferred_backend ? preferred_backend : registry.default_backend;
  if (!wanted || registry.providers.empty() || *wanted != kBackendName) return nullptr;
  return registry.providers.front().get();
}

std::string request_body(const SearchProvider& provider, std::string_view query) {
  json::Object tool;
  tool.emplace_back("type", "web_search_20250305");
  tool.emplace_back("name", "web_search");
  tool.emplace_back("max_uses", 1);
  json::Object message;
  message.emplace_back("role", "user");
  message.emplace_back("content", std::string(kQueryPrefix) + std::string(query));
  json::Object choice;
  choice.emplace_back("type", "any");
  json::Object body;
  body.emplace_back("model", provider.model);
  body.emplace_back("max_tokens", 1500);
  body.emplace_back("system", kSystemText);
  body.emplace_back("tool_choice", json::Value(std::move(choice)));
  body.emplace_back("tools", json::Array{json::Value(std::move(tool))});
  body.emplace_back("messages", json::Array{json::Value(std::move(message))});
  return json::to_string(json::Value(std::move(body)), json::WriteOptions{.sort_keys = true});
}

std::expected<SearchResponse, SearchError> read_reply(const json::Value& reply, const SearchRequest& request) {
  Walk walk;
  const json::Value* content = reply.is_object() ? reply.find("content") : nullptr;
  if (content != nullptr && content->is_array()) {
    for (const json::Value& block : content->as_array()) {
      if (!block.is_object()) continue;
      const std::string* type = string_member(block, "type");
      if (type == nullptr) continue;
      if (*type == "text") {
        walk.text_block(block);
      } else if (*type == "web_search_tool_result") {
        walk.search_block(block);
      }
    }
  }
  SearchResponse response;
  response.query = request.query;
  response.backend = std::string(kBackendName);
  if (walk.saw_results) {
    for (SearchResult& hit : walk.hits) {
      for (const auto& [url, passages] : walk.cited) {
        if (url != hit.url) continue;
        std::string joined;
        for (const std::string& p : passages) joined += (joined.empty() ? "" : std::string(kPassageJoin)) + p;
        hit.snippet = first_chars(joined, kMaxSnippetChars);
        break;
      }
    }
    response.results = std::move(walk.hits);
    if (!request.raw() && !walk.texts.empty()) response.synthesized_answer = walk.texts;
    return response;
  }
  if (!walk.error_codes.empty()) return std::unexpected(error_of(SearchErrorKind::Upstream, walk.error_codes.front()));
  const std::string* stop = reply.is_object() ? string_member(reply, "stop_reason") : nullptr;
  std::string stop_reason = stop != nullptr ? *stop : "unknown";
  if (stop_reason == "end_turn" && !text::trim_unicode_space(walk.texts).empty()) {
    SearchResult answer;
    answer.title = std::string(kUnsourced);
    answer.snippet = walk.texts;
    answer.sourced = false;
    response.results.push_back(std::move(answer));
    if (!request.raw()) response.synthesized_answer = walk.texts;
    return response;
  }
  return std::unexpected(error_of(SearchErrorKind::Incomplete, std::move(stop_reason)));
}

asio::awaitable<std::expected<SearchResponse, SearchError>> anthropic_web_search(const SearchRegistry& registry,
                                                                                 const SearchRequest& request) {
  const SearchProvider* provider = select_provider(registry, request.preferred_backend);
  if (provider == nullptr) co_return std::unexpected(error_of(SearchErrorKind::NoBackend, ""));
  const time::MonotonicTime started = time::system_clock().monotonic_now();
  net::ClientRequest call;
  call.method = "POST";
  call.url = provider->endpoint;
  call.headers.add("x-api-key", provider->api_key);
  call.headers.add("anthropic-version", "2023-06-01");
  call.headers.add("content-type", "application/json");
  call.body = request_body(*provider, request.query);
  auto answer = co_await provider->client.send(std::move(call));
  if (!answer) co_return std::unexpected(client_failure(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    SearchError e = error_of(SearchErrorKind::HttpStatus, first_chars(text::utf8_lossy(answer->body), kMaxErrorBodyChars));
    e.status = static_cast<std::uint16_t>(answer->status);
    if (auto retry = answer->headers.get("retry-after")) e.retry_after = std::string(*retry);
    co_return std::unexpected(std::move(e));
  }
  auto reply = json::parse(answer->body);
  if (!reply) co_return std::unexpected(error_of(SearchErrorKind::Backend, "parse: " + reply.error().message()));
  auto response = read_reply(*reply, request);
  if (response) response->latency_ms = time::elapsed_ms(started, time::system_clock().monotonic_now());
  co_return response;
}

}  // namespace zelm::search
