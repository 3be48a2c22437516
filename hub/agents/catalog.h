// hub/agents/catalog.h: the durable records of agents and knowledge bases
// and the views every reader uses.
//
// AgentCatalog holds the static manifests (read once at start-up, never
// changed), the agent store (namespace "dynamic_agents" of a KvStore: key
// the id, value encode_manifest with source "dynamic") and the agents view:
// every agent once, in ascending byte order of id, each marked by origin,
// a dynamic record hiding a static file of its id. KbCatalog holds the
// knowledge-base store (namespace "knowledge_bases": key the id, value
// encode_kb) and the KB view, every record in ascending id order.
//
// Views sit in runtime::Swappable cells: a reader takes the current list
// without a lock and keeps it for its whole request; a rebuild lists the
// store afresh and installs a complete new list. Each rebuild takes a
// generation number before it lists; a rebuild that finishes after a later
// one has installed is dropped, so the view installed last reflects the
// last write. A failed listing logs "rebuild_agents_view: list dynamic
// failed" / "rebuild_kbs_view: list failed" (ERROR, field `error`) and
// keeps the view.
//
// A stored row that does not decode is skipped with one WARN naming its key
// (once per key while the process runs), never deleted; a PUT replaces it,
// a DELETE removes it.
//
// Writes: `write_lock(id)` serialises the existence check and the write of
// one id within this hub (held on the blocking pool only, never across an
// asynchronous wait).
//
// Threads: every method is safe from any thread. The store operations,
// load() and rebuild() block (one store transaction or more): call them on
// the blocking pool. view() never blocks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hub/agents/knowledge_base.h"
#include "hub/agents/manifest.h"
#include "hub/store/kv_store.h"
#include "net/runtime/swappable.h"

namespace zelm::agents {

inline constexpr std::string_view kAgentsNamespace = "dynamic_agents";
inline constexpr std::string_view kKbsNamespace = "knowledge_bases";
inline constexpr std::string_view kAgentsLoaded = "agents loaded";
inline constexpr std::string_view kKbsLoaded = "knowledge bases loaded";
inline constexpr std::string_view kAgentsRebuildFailed = "rebuild_agents_view: list dynamic failed";
inline constexpr std::string_view kKbsRebuildFailed = "rebuild_kbs_view: list failed";
inline constexpr std::string_view kRowSkipped = "stored row does not decode; skipped";

using AgentsView = std::vector<AgentManifest>;
using KbView = std::vector<KnowledgeBase>;

// The merge: static manifests marked static, then dynamic ones marked
// dynamic, into a map by id (a later entry replacing an earlier one), as
// a list in ascending id order.
[[nodiscard]] AgentsView build_agents_view(const std::vector<AgentManifest>& statics,
                                           const std::vector<AgentManifest>& dynamics);

// The first element of `view` whose id equals `id` byte for byte.
template <class Row>
[[nodiscard]] const Row* find_by_id(const std::vector<Row>& view, std::string_view id) {
  for (const Row& row : view) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// A view cell whose rebuilds are ordered by the moment they began: a build
// that began before the installed one is dropped when it finishes.
template <class View>
class OrderedView {
 public:
  explicit OrderedView(View initial) : cell_(std::move(initial)) {}

  [[nodiscard]] std::shared_ptr<const View> load() const { return cell_.load(); }
  // The generation of a build about to list its store.
  [[nodiscard]] std::uint64_t begin_build() { return next_.fetch_add(1); }
  // Installs `view` unless a build that began later is installed already.
  void install(std::uint64_t generation, View view) {
    std::lock_guard lock(mutex_);
    if (generation <= installed_) return;
    installed_ = generation;
    cell_.store(std::move(view));
  }

 private:
  runtime::Swappable<View> cell_;
  std::atomic<std::uint64_t> next_{1};
  std::mutex mutex_;
  std::uint64_t installed_ = 0;  // GUARDED_BY(mutex_)
};

// One mutex per id hash, for the existence check and write of one id.
class WriteLocks {
 public:
  [[nodiscard]] std::mutex& for_id(std::string_view id);

 private:
  std::array<std::mutex, 64> stripes_;
};

// Keys already warned about, so a bad row is reported once, not on every
// rebuild.
class SkipLog {
 public:
  void warn(std::string_view ns, const std::string& key, const std::string& error);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> warned_;  // GUARDED_BY(mutex_)
};

class AgentCatalog {
 public:
  AgentCatalog(std::vector<AgentManifest> statics, std::shared_ptr<store::KvStore> kv);

  // Start-up: ensures the namespace ("ensure dynamic_agents namespace",
  // then "open agent store"), lists the records ("list dynamic agents"),
  // installs the first view and logs "agents loaded" (INFO, target
  // "zelm_hub", fields static_count, dynamic_count, total).
  [[nodiscard]] Result<void> load();

  [[nodiscard]] std::shared_ptr<const AgentsView> view() const { return view_.load(); }
  [[nodiscard]] const std::vector<AgentManifest>& static_agents() const { return statics_; }
  [[nodiscard]] bool is_static(std::string_view id) const { return find_by_id(statics_, id) != nullptr; }

  // Store operations; errors carry "put agent", "get agent" (a row that
  // does not decode: "decode agent manifest"), "scan agents", "delete agent".
  [[nodiscard]] Result<void> put(const AgentManifest& manifest);
  [[nodiscard]] Result<std::optional<AgentManifest>> get(std::string_view id);
  [[nodiscard]] Result<std::vector<AgentManifest>> list();
  [[nodiscard]] Result<bool> remove(std::string_view id);

  // Lists the store and installs the merged view (see the file comment).
  void rebuild();

  [[nodiscard]] std::mutex& write_lock(std::string_view id) { return locks_.for_id(id); }

 private:
  const std::vector<AgentManifest> statics_;
  const std::shared_ptr<store::KvStore> kv_;
  OrderedView<AgentsView> view_;
  WriteLocks locks_;
  SkipLog skipped_;
};

class KbCatalog {
 public:
  explicit KbCatalog(std::shared_ptr<store::KvStore> kv);

  // Start-up: "ensure knowledge_bases namespace" then "open kb store";
  // "list knowledge bases"; the first view; "knowledge bases loaded" (INFO,
  // field count).
  [[nodiscard]] Result<void> load();

  [[nodiscard]] std::shared_ptr<const KbView> view() const { return view_.load(); }

  // Errors carry "put kb", "get kb" ("decode kb"), "scan kbs", "delete kb".
  [[nodiscard]] Result<void> put(const KnowledgeBase& kb);
  [[nodiscard]] Result<std::optional<KnowledgeBase>> get(std::string_view id);
  [[nodiscard]] Result<std::vector<KnowledgeBase>> list();
  [[nodiscard]] Result<bool> remove(std::string_view id);

  void rebuild();

  [[nodiscard]] std::mutex& write_lock(std::string_view id) { return locks_.for_id(id); }

 private:
  const std::shared_ptr<store::KvStore> kv_;
  OrderedView<KbView> view_;
  WriteLocks locks_;
  SkipLog skipped_;
};

}  // namespace zelm::agents
