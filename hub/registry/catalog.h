// hub/registry/catalog.h: the model catalog, facts about upstream models
// (context window, modalities, prices per million tokens) keyed by model id.
//
// Readers (the admin connector listing, the public model listing) call
// `CatalogCache::current()` and look models up in the map it answers:
//
//   auto map = co_await registry_state.catalog->current();
//   if (map) if (auto it = (*map)->find(model); it != (*map)->end()) ...
//
// The catalog comes from one `CatalogSource`, chosen at start-up:
//   - a fixture: the bytes of the file named by ZELM_CATALOG_FIXTURE (read
//     once, at start-up), or the built-in document (the placeholder state);
//   - the public catalog service: one GET of its whole-catalog document
//     (20 s for the whole request; an answer of 400 to 599 fails). The
//     service's address is a build setting (ZELM_PUBLIC_CATALOG_URL); a
//     build without one has a public source whose every fetch fails.
// A document (or fixture) over 32 MiB fails with "catalog exceeds 32 MiB";
// a fixture that is not JSON fails every lookup and never reaches the
// network.
//
// Document shape: {provider: {"models": {model id: {"modalities":
// {"input": [..], "output": [..]}, "limit": {"context": n}, "cost":
// {"input": x, "output": y}}}}}; other members are ignored and an
// unexpected shape only gives fewer entries. Entries: modalities are
// input + "-to-" + output for every pair; `source` is the label ("fixture",
// or "public" for the service) + ":" + provider key; a model listed by two
// providers keeps the entry of the provider whose key sorts last.
//
// Caching: fetched on first use, kept for a day (monotonic clock). One fetch
// at a time: callers that find the cache empty or expired while a fetch
// runs wait for it and take its map. A failed fetch is not remembered: with
// an older map held, that map is answered (and the next lookup fetches
// again); with none, the fetch's error. Nothing is logged.
//
// Threads: current() from any thread and executor; answered maps are
// immutable and stay valid for as long as a caller holds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "hub/config/env_ref.h"
#include "hub/registry/records.h"
#include "net/client/http_client.h"
#include "net/runtime/async_semaphore.h"

namespace zelm::registry::catalog {

using CatalogMap = std::map<std::string, CatalogEntry, std::less<>>;
using SharedCatalog = std::shared_ptr<const CatalogMap>;

inline constexpr std::string_view kFixtureVar = "ZELM_CATALOG_FIXTURE";
inline constexpr std::uint64_t kMaxCatalogBytes = 32ull * 1024 * 1024;
inline constexpr std::string_view kTooLarge = "catalog exceeds 32 MiB";
inline constexpr std::chrono::seconds kFetchTimeout{20};
inline constexpr std::chrono::seconds kTimeToLive{86'400};
inline constexpr std::string_view kFixtureLabel = "fixture";
inline constexpr std::string_view kPublicLabel = "public";

class CatalogSource {
 public:
  virtual ~CatalogSource() = default;
  // A new catalog map, or the failure's text.
  [[nodiscard]] virtual boost::asio::awaitable<Result<SharedCatalog>> fetch() = 0;
};

// The built-in catalog document (pretty JSON, five models of three
// providers).
[[nodiscard]] std::string_view builtin_catalog();

// The entries of a parsed document under `label`; never fails.
[[nodiscard]] CatalogMap parse_catalog(const json::Value& document, std::string_view label);

// A fixture over `body`; `too_large` makes every fetch fail with kTooLarge.
[[nodiscard]] std::unique_ptr<CatalogSource> fixture_source(std::string body, bool too_large = false);
// The public service at `url` through `http` (empty url: every fetch fails).
[[nodiscard]] std::unique_ptr<CatalogSource> public_source(net::HttpClient http, std::string url);
// The source of start-up: the fixture named by ZELM_CATALOG_FIXTURE when it
// is set and its file can be read, else (silently) the public service.
[[nodiscard]] std::unique_ptr<CatalogSource> make_catalog_source(net::HttpClient http,
                                                                 const config::EnvLookup& env = config::process_env());
// The public service's address of this build; empty when it has none.
[[nodiscard]] std::string_view public_catalog_url();

class CatalogCache {
 public:
  // `clock` must outlive the cache.
  explicit CatalogCache(std::unique_ptr<CatalogSource> source, const time::Clock& clock = time::system_clock());

  // The catalog: the held map while it is younger than a day, else a
  // fresh fetch (single-flight), else the held map, else the error.
  [[nodiscard]] boost::asio::awaitable<Result<SharedCatalog>> current();

 private:
  [[nodiscard]] SharedCatalog fresh_locked() const;  // REQUIRES: mutex_ held

  std::unique_ptr<CatalogSource> source_;
  const time::Clock& clock_;
  runtime::AsyncSemaphore fetch_gate_{1};
  mutable std::mutex mutex_;  // "catalog lock"
  std::optional<std::pair<time::MonotonicTime, SharedCatalog>> held_;  // GUARDED_BY(mutex_)
};

}  // namespace zelm::registry::catalog
