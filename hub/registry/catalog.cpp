/*
 * Turns a JSON document of providers and models into a map keyed by model id, and serves that map
 * from a one-day cache. One source is picked at start-up, either bytes held in memory or an HTTP
 * GET, and both hand their bytes to the same parse step, which applies the size limit and reports
 * failures as text. The cache asks the source only when its held map is missing or too old. A
 * mutex guards the held map with its time, while a one-permit gate keeps fetches from overlapping.
 */
#include "hub/registry/catalog.h"

#include <fmt/format.h>

#include "base/fs/fs.h"

#ifndef ZELM_PUBLIC_CATALOG_URL
#define ZELM_PUBLIC_CATALOG_URL ""
#endif

namespace zelm::registry::catalog {
namespace {

namespace asio = boost::asio;

// The image model has context 0 and no cost, so its entry carries a context of 0 and unset prices.
// The BuiltinDocumentEntries test lists each model here with its values, so an edit needs a
// matching edit there.
constexpr std::string_view kBuiltin = R"({
  "anthropic": {
    "id": "anthropic",
    "name": "Anthropic",
    "models": {
      "claude-sonnet-5": {
        "id": "claude-sonnet-5",
        "name": "Claude Sonnet 5",
        "modalities": {
          "input": [
            "text",
            "image"
          ],
          "output": [
            "text"
          ]
        },
        "cost": {
          "input": 3,
          "output": 15,
          "cache_read": 0.3
        },
        "limit": {
          "context": 200000,
          "output": 64000
        }
      },
      "claude-haiku-4-5": {
        "id": "claude-haiku-4-5",
        "name": "Claude Haiku 4.5",
        "modalities": {
          "input": [
            "text"
          ],
          "output": [
            "text"
          ]
        },
        "cost": {
          "input": 1,
          "output": 5
        },
        "limit": {
          "context": 200000,
          "output": 8192
        }
      }
    }
  },
  "azure": {
    "id": "azure",
    "name": "Azure OpenAI",
    "models": {
      "gpt-5": {
        "id": "gpt-5",
        "name": "GPT-5",
        "modalities": {
          "input": [
            "text",
            "image"
          ],
          "output": [
            "text"
          ]
        },
        "cost": {
          "input": 1.25,
          "output": 10
        },
        "limit": {
          "context": 400000,
          "output": 128000
        }
      },
      "gpt-image-1": {
        "id": "gpt-image-1",
        "name": "GPT Image 1",
        "modalities": {
          "input": [
            "text",
            "image"
          ],
          "output": [
            "image"
          ]
        },
        "limit": {
          "context": 0
        }
      }
    }
  },
  "moonshot": {
    "id": "moonshot",
    "name": "Moonshot",
    "models": {
      "kimi-k3": {
        "id": "kimi-k3",
        "name": "Kimi K3",
        "modalities": {
          "input": [
            "text"
          ],
          "output": [
            "text"
          ]
        },
        "cost": {
          "input": 0.6,
          "output": 2.5
        },
        "limit": {
          "context": 262144,
          "output": 32768
        }
      }
    }
  }
}
)";

// Anything but an array gives an empty list, and elements that are not strings are skipped:
// ["text", 7] gives just "text".
std::vector<std::string> text_elements(const json::Value& at) {
  std::vector<std::string> out;
  if (const json::Array* items = at.if_array()) {
    for (const auto& item : *items) {
      if (const std::string* s = item.if_string()) out.push_back(*s);
    }
  }
  return out;
}

// The size is checked before parsing, so an oversized body costs no parse. A body of exactly 32
// MiB still passes.
Result<SharedCatalog> parse_document(std::string_view bytes, std::string_view label) {
  if (bytes.size() > kMaxCatalogBytes) return fail(std::string(kTooLarge));
  auto document = json::parse(bytes);
  if (!document) return fail(document.error().message());
  return std::make_shared<const CatalogMap>(parse_catalog(*document, label));
}

// Keeps the raw bytes and parses them anew on each fetch, so a body that is not JSON fails each
// time with the parser's message. The flag stands in for a body that was too big to read in, and
// is tested before the body is looked at.
class FixtureSource final : public CatalogSource {
 public:
  FixtureSource(std::string body, bool too_large) : body_(std::move(body)), too_large_(too_large) {}
  asio::awaitable<Result<SharedCatalog>> fetch() override {
    if (too_large_) co_return fail(std::string(kTooLarge));
    co_return parse_document(body_, kFixtureLabel);
  }

 private:
  std::string body_;
  bool too_large_;
};

class PublicSource final : public CatalogSource {
 public:
  PublicSource(net::HttpClient http, std::string url) : http_(std::move(http)), url_(std::move(url)) {}
  asio::awaitable<Result<SharedCatalog>> fetch() override {
    if (url_.empty()) co_return fail("no public model catalog is configured in this build");
    net::ClientRequest request;
    request.method = "GET";
    request.url = url_;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout);
    // The client gets the same limit as parse_document, and its TooLarge code is mapped below to
    // the same text, so callers see one message whichever check trips.
    request.max_body_bytes = kMaxCatalogBytes;
    auto answer = co_await http_.send(std::move(request));
    if (!answer) {
      if (answer.error().code == net::ClientErrorCode::TooLarge) co_return fail(std::string(kTooLarge));
      co_return fail(answer.error().text);
    }
    // Error statuses are refused before parsing, because an error page may itself be valid JSON
    // and would then pass as an empty catalog. Other statuses are judged by their body alone.
    if (answer->status >= 400 && answer->status <= 599) {
      co_return fail(fmt::format("catalog fetch answered HTTP {}", answer->status));
    }
    co_return parse_document(answer->body, kPublicLabel);
  }

 private:
  net::HttpClient http_;
  std::string url_;
};

}  // namespace

std::string_view builtin_catalog() { return kBuiltin; }

std::string_view public_catalog_url() { return ZELM_PUBLIC_CATALOG_URL; }

CatalogMap parse_catalog(const json::Value& document, std::string_view label) {
  CatalogMap out;
  const json::Object* providers = document.if_object();
  if (providers == nullptr) return out;
  // Providers and models in ascending key order, so the last provider wins.
  std::vector<const json::Member*> sorted;
  // The pointers refer into the caller's document, which must stay unchanged while this runs;
  // sorting them avoids copying the provider values.
  for (const auto& member : *providers) sorted.push_back(&member);
  std::sort(sorted.begin(), sorted.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* provider : sorted) {
    const json::Object* models = provider->value["models"].if_object();
    // A provider of the wrong shape is skipped without failing the document, so the other
    // providers still give entries.
    if (!provider->value.is_object() || models == nullptr) continue;
    for (const auto& model : *models) {
      CatalogEntry entry;
      entry.model = model.key;
      std::vector<std::string> inputs = text_elements(model.value["modalities"]["input"]);
      std::vector<std::string> outputs = text_elements(model.value["modalities"]["output"]);
      // Inputs [text, image] with output [text] give text-to-text and image-to-text, in that
      // order. If either list is empty there are no pairs.
      for (const auto& in : inputs) {
        for (const auto& o : outputs) entry.modalities.push_back(in + "-to-" + o);
      }
      // The test is on whether a value exists, not on the value, so a context of 0 is kept. Values
      // such as 1.5 or -1 leave the field unset.
      if (auto context = model.value["limit"]["context"].as_u64(); context && model.value["limit"]["context"].is_u64()) {
        entry.context = *context;
      }
      // A price that is missing or not a number stays unset, which readers can tell apart from a
      // price of 0. The two prices are independent of each other.
      if (model.value["cost"]["input"].is_number()) entry.price_in_per_1m = model.value["cost"]["input"].as_f64();
      if (model.value["cost"]["output"].is_number()) entry.price_out_per_1m = model.value["cost"]["output"].as_f64();
      entry.source = fmt::format("{}:{}", label, provider->key);
      // Replaces the whole entry and merges nothing: if provider a gives m a context of 5 and
      // provider b lists m bare, the result has no context.
      out.insert_or_assign(model.key, std::move(entry));
    }
  }
  return out;
}

std::unique_ptr<CatalogSource> fixture_source(std::string body, bool too_large) {
  return std::make_unique<FixtureSource>(std::move(body), too_large);
}

std::unique_ptr<CatalogSource> public_source(net::HttpClient http, std::string url) {
  return std::make_unique<PublicSource>(std::move(http), std::move(url));
}

std::unique_ptr<CatalogSource> make_catalog_source(net::HttpClient http, const config::EnvLookup& env) {
  if (auto path = env(kFixtureVar)) {
    auto body = fs::read_file(*path, kMaxCatalogBytes);
    if (body) return fixture_source(std::move(*body));
    // An oversized fixture must keep failing as a fixture, so it does not fall through to the
    // network as other read errors do.
    if (body.error().code == fs::FsErrorCode::TooLarge) return fixture_source({}, true);
  }
  return public_source(std::move(http), std::string(public_catalog_url()));
}

CatalogCache::CatalogCache(std::unique_ptr<CatalogSource> source, const time::Clock& clock)
    : source_(std::move(source)), clock_(clock) {}

SharedCatalog CatalogCache::fresh_locked() const {
  if (!held_) return nullptr;
  auto now = clock_.monotonic_now();
  // Counts a clock reading earlier than the stored time as age zero, so the age is never negative.
  // The comparison below is strict: at exactly 86,400 seconds the map has expired.
  auto age = now < held_->first ? time::MonotonicTime::duration::zero() : now - held_->first;
  return age < kTimeToLive ? held_->second : nullptr;
}

asio::awaitable<Result<SharedCatalog>> CatalogCache::current() {
  {
    // The inner scope releases the mutex before the co_await below. A coroutine may resume on
    // another thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    if (auto fresh = fresh_locked()) co_return fresh;
  }
  // The permit is a local that lives until the coroutine ends, after the new map is stored. The
  // next waiter therefore finds that map in its second check and does not fetch.
  auto permit = co_await fetch_gate_.acquire();
  SharedCatalog stale;
  {
    std::lock_guard lock(mutex_);
    // A fetch that ran while this caller waited may have filled it.
    if (auto fresh = fresh_locked()) co_return fresh;
    if (held_) stale = held_->second;
  }
  auto fetched = co_await source_->fetch();
  if (!fetched) {
    // held_ is left as it was, with its old time, so the map still counts as expired for the next
    // caller.
    if (stale) co_return stale;
    co_return std::unexpected(std::move(fetched.error()));
  }
  std::lock_guard lock(mutex_);
  // The time is read after the fetch, so the day starts when the map arrived. The map is copied
  // here as a shared pointer, which leaves the original free to be moved out below.
  held_ = std::pair(clock_.monotonic_now(), *fetched);
  co_return std::move(*fetched);
}

}  // namespace zelm::registry::catalog
