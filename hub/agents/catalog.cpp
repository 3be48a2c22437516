/*
 * Keeps agent and knowledge-base records in a key-value store and publishes sorted snapshots of
 * them for readers. Both catalogs follow the same path: load() or rebuild() takes a generation,
 * list() scans and decodes the rows, and the result is installed as the new view. put() and
 * remove() change only the store, so rebuild() must run afterwards for readers to see the change.
 * get() and list() read the store, not the view.
 */
#include "hub/agents/catalog.h"

#include <algorithm>
#include <functional>
#include <map>

#include "base/log/log.h"

namespace zelm::agents {
namespace {

constexpr std::string_view kTarget = "zelm_hub";
// Keys remembered for the once-only warning; past this, warnings repeat.
constexpr std::size_t kMaxWarnedKeys = 4096;

Error store_failure(const store::StoreError& error, std::string context) { return error.error().context(std::move(context)); }

}  // namespace

// The map does both jobs of the merge: its keys keep ids unique and its ordering gives the order
// of the list. Dynamics go in second because insert_or_assign lets the later entry win: static a
// and b with a dynamic b give a static, b dynamic.
AgentsView build_agents_view(const std::vector<AgentManifest>& statics, const std::vector<AgentManifest>& dynamics) {
  std::map<std::string, AgentManifest, std::less<>> merged;
  for (const AgentManifest& m : statics) {
    AgentManifest copy = m;
    copy.source = AgentSource::Static;
    merged.insert_or_assign(copy.id, std::move(copy));
  }
  for (const AgentManifest& m : dynamics) {
    AgentManifest copy = m;
    copy.source = AgentSource::Dynamic;
    merged.insert_or_assign(copy.id, std::move(copy));
  }
  AgentsView view;
  view.reserve(merged.size());
  for (auto& [id, manifest] : merged) view.push_back(std::move(manifest));
  return view;
}

// Ids with the same hash remainder share a mutex, so unrelated ids can wait for each other. A
// thread must not hold the locks of two ids at once: both may be the same std::mutex, which cannot
// be locked twice.
std::mutex& WriteLocks::for_id(std::string_view id) {
  return stripes_[std::hash<std::string_view>{}(id) % stripes_.size()];
}

void SkipLog::warn(std::string_view ns, const std::string& key, const std::string& error) {
  {
    std::lock_guard lock(mutex_);
    // The zero byte keeps namespace and key apart; without it "ab" with "c" and "a" with "bc"
    // would make one entry.
    std::string entry = std::string(ns) + '\0' + key;
    if (warned_.contains(entry)) return;
    if (warned_.size() < kMaxWarnedKeys) warned_.insert(std::move(entry));
  }
  log::warn(kTarget, kRowSkipped, {{"namespace", ns}, {"key", key}, {"error", error}});
}

// ---- agents -----------------------------------------------------------------

AgentCatalog::AgentCatalog(std::vector<AgentManifest> statics, std::shared_ptr<store::KvStore> kv)
    : statics_(std::move(statics)), kv_(std::move(kv)), view_(build_agents_view(statics_, {})) {}

Result<void> AgentCatalog::load() {
  std::uint64_t generation = view_.begin_build();
  // Ensured before the scan, so that a fresh store has the namespace to list. The context added
  // last is printed first: a failure here reads "open agent store: ensure dynamic_agents
  // namespace".
  if (auto ensured = kv_->ensure_namespace(kAgentsNamespace); !ensured) {
    return std::unexpected(
        store_failure(ensured.error(), "ensure dynamic_agents namespace").context("open agent store"));
  }
  auto dynamics = list();
  if (!dynamics) return std::unexpected(std::move(dynamics.error()).context("list dynamic agents"));
  AgentsView view = build_agents_view(statics_, *dynamics);
  // Counted here because the next step moves the view away.
  const std::uint64_t total = view.size();
  view_.install(generation, std::move(view));
  log::info(kTarget, kAgentsLoaded,
            {{"static_count", static_cast<std::uint64_t>(statics_.size())},
             {"dynamic_count", static_cast<std::uint64_t>(dynamics->size())},
             {"total", total}});
  return {};
}

Result<void> AgentCatalog::put(const AgentManifest& manifest) {
  AgentManifest copy = manifest;
  copy.source = AgentSource::Dynamic;
  std::string bytes = encode_manifest(copy);
  if (auto put = kv_->put(kAgentsNamespace, copy.id, bytes); !put) {
    return std::unexpected(store_failure(put.error(), "put agent"));
  }
  return {};
}

Result<std::optional<AgentManifest>> AgentCatalog::get(std::string_view id) {
  auto row = kv_->get(kAgentsNamespace, id);
  if (!row) return std::unexpected(store_failure(row.error(), "get agent"));
  // A missing row is a success with an empty optional; a failed read or a row that does not decode
  // is an error. list() skips such a row instead.
  if (!*row) return std::optional<AgentManifest>{};
  auto manifest = manifest_from_json(**row);
  if (!manifest) return std::unexpected(Error(manifest.error()).context("decode agent manifest"));
  // The decoder marks what it reads as static and does not use the stored source, so the origin is
  // set again here.
  manifest->source = AgentSource::Dynamic;
  return std::optional<AgentManifest>(std::move(*manifest));
}

Result<std::vector<AgentManifest>> AgentCatalog::list() {
  auto rows = kv_->scan(kAgentsNamespace);
  if (!rows) return std::unexpected(store_failure(rows.error(), "scan agents"));
  std::vector<AgentManifest> out;
  out.reserve(rows->size());
  for (const store::KvPair& row : *rows) {
    auto manifest = manifest_from_json(row.value);
    if (!manifest) {
      skipped_.warn(kAgentsNamespace, row.key, "decode agent manifest: " + manifest.error());
      continue;
    }
    manifest->source = AgentSource::Dynamic;
    out.push_back(std::move(*manifest));
  }
  // Sorts by the id inside the record, which may differ from the row's key. Being stable, it keeps
  // rows of equal id in scan order, so in the merge the last one scanned wins.
  std::stable_sort(out.begin(), out.end(), [](const AgentManifest& a, const AgentManifest& b) { return a.id < b.id; });
  return out;
}

Result<bool> AgentCatalog::remove(std::string_view id) {
  auto removed = kv_->remove(kAgentsNamespace, id);
  if (!removed) return std::unexpected(store_failure(removed.error(), "delete agent"));
  return *removed;
}

void AgentCatalog::rebuild() {
  // Taken before the listing, not after it: if rebuild A takes 5 and lists, then B takes 6, lists
  // a newer write and installs, A's late install(5) is dropped instead of bringing the older list
  // back.
  std::uint64_t generation = view_.begin_build();
  auto dynamics = list();
  if (!dynamics) {
    log::error(kTarget, kAgentsRebuildFailed, {{"error", dynamics.error().one_line()}});
    // The generation taken is left unused; install() compares numbers only for order, so a gap
    // does no harm.
    return;
  }
  view_.install(generation, build_agents_view(statics_, *dynamics));
}

// ---- knowledge bases ------------------------------------------------------------

KbCatalog::KbCatalog(std::shared_ptr<store::KvStore> kv) : kv_(std::move(kv)), view_(KbView{}) {}

Result<void> KbCatalog::load() {
  std::uint64_t generation = view_.begin_build();
  if (auto ensured = kv_->ensure_namespace(kKbsNamespace); !ensured) {
    return std::unexpected(store_failure(ensured.error(), "ensure knowledge_bases namespace").context("open kb store"));
  }
  auto listed = list();
  if (!listed) return std::unexpected(std::move(listed.error()).context("list knowledge bases"));
  const std::uint64_t count = listed->size();
  view_.install(generation, std::move(*listed));
  log::info(kTarget, kKbsLoaded, {{"count", count}});
  return {};
}

Result<void> KbCatalog::put(const KnowledgeBase& kb) {
  if (auto put = kv_->put(kKbsNamespace, kb.id, encode_kb(kb)); !put) {
    return std::unexpected(store_failure(put.error(), "put kb"));
  }
  return {};
}

Result<std::optional<KnowledgeBase>> KbCatalog::get(std::string_view id) {
  auto row = kv_->get(kKbsNamespace, id);
  if (!row) return std::unexpected(store_failure(row.error(), "get kb"));
  if (!*row) return std::optional<KnowledgeBase>{};
  auto kb = decode_kb(**row);
  if (!kb) return std::unexpected(Error(kb.error()).context("decode kb"));
  return std::optional<KnowledgeBase>(std::move(*kb));
}

Result<std::vector<KnowledgeBase>> KbCatalog::list() {
  auto rows = kv_->scan(kKbsNamespace);
  if (!rows) return std::unexpected(store_failure(rows.error(), "scan kbs"));
  std::vector<KnowledgeBase> out;
  out.reserve(rows->size());
  for (const store::KvPair& row : *rows) {
    auto kb = decode_kb(row.value);
    if (!kb) {
      skipped_.warn(kKbsNamespace, row.key, "decode kb: " + kb.error());
      continue;
    }
    out.push_back(std::move(*kb));
  }
  // Unlike agents there is no merge, so two rows holding the same id both stay in the view, in
  // scan order, and find_by_id returns the first.
  std::stable_sort(out.begin(), out.end(), [](const KnowledgeBase& a, const KnowledgeBase& b) { return a.id < b.id; });
  return out;
}

Result<bool> KbCatalog::remove(std::string_view id) {
  auto removed = kv_->remove(kKbsNamespace, id);
  if (!removed) return std::unexpected(store_failure(removed.error(), "delete kb"));
  return *removed;
}

void KbCatalog::rebuild() {
  std::uint64_t generation = view_.begin_build();
  auto listed = list();
  if (!listed) {
    log::error(kTarget, kKbsRebuildFailed, {{"error", listed.error().one_line()}});
    return;
  }
  view_.install(generation, std::move(*listed));
}

}  // namespace zelm::agents
