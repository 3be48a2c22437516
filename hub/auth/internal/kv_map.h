// hub/auth/internal/kv_map.h: an in-memory map mirrored from one KvStore
// namespace, shared by the ban list and the principal directory.
//
// The rows of namespace `ns` (key: principal id text, value: the record's
// row JSON) are held as one immutable hash map behind a swappable pointer:
// readers take it with one atomic load and never lock. Every change builds
// a new map (copy, edit, swap) after its store write succeeded, so a failed
// write leaves the map as it was. Writers (reload, and the owners' changes)
// hold `write_lock()`, an awaitable one-permit semaphore, across their
// store call.
//
// open() imports a legacy JSON document once, marked by "legacy_migrated"
// in the companion namespace `meta_ns`.
//
// Threads: snapshot() from anywhere. The *_blocking members block for
// store calls: run them on the blocking pool, with the write lock held
// (open() runs before the map is shared, so needs none).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "hub/store/kv_store.h"
#include "net/runtime/async_semaphore.h"
#include "net/runtime/swappable.h"

namespace zelm::auth::internal {

inline constexpr std::string_view kMigrationMarker = "legacy_migrated";
inline constexpr std::string_view kReadMarkerContext = "read migration marker";
inline constexpr std::string_view kSetMarkerContext = "set migration marker";
// A legacy document larger than this is treated as unreadable.
inline constexpr std::uint64_t kMaxLegacyBytes = 64 << 20;

// Hash of texts that also finds std::string keys by std::string_view, so
// a membership test allocates nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The texts and names of one owner.
struct KvMapNames {
  std::string_view log_target;
  std::string_view ns;
  std::string_view meta_ns;
  std::string_view ensure_context;
  std::string_view ensure_meta_context;
  std::string_view scan_context;
  std::string_view seed_legacy_context;
  std::string_view legacy_member;  // the legacy document's map member
  std::string_view migrated_message;
  std::string_view malformed_message;
};

[[nodiscard]] inline Error store_error(const store::StoreError& cause, std::string_view context) {
  return cause.error().context(std::string(context));
}

// Parses one row: a JSON value and nothing after it but white space.
template <class Codec>
[[nodiscard]] auto decode_row(std::string_view text) -> std::expected<typename Codec::Record, std::string> {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().message());
  return Codec::decode_value(*value);
}

// `Codec` gives: `using Record`, `static std::string encode(const Record&)`,
// `static std::expected<Record, std::string> decode_value(const json::Value&)`.
template <class Codec>
class KvMap {
 public:
  using Record = typename Codec::Record;
  using Map = std::unordered_map<std::string, Record, TextHash, std::equal_to<>>;

  KvMap(std::shared_ptr<store::KvStore> store, const KvMapNames& names)
      : store_(std::move(store)), names_(names), map_(Map{}) {}

  [[nodiscard]] std::shared_ptr<const Map> snapshot() const { return map_.load(); }
  [[nodiscard]] runtime::AsyncSemaphore& write_lock() { return write_lock_; }
  [[nodiscard]] const std::shared_ptr<store::KvStore>& store() const { return store_; }

  // Namespaces, the one-time legacy import, then a reload.
  [[nodiscard]] Result<void> open_blocking(const std::optional<std::string>& legacy_path) {
    if (auto r = store_->ensure_namespace(names_.ns); !r) return std::unexpected(store_error(r.error(), names_.ensure_context));
    if (auto r = store_->ensure_namespace(names_.meta_ns); !r) {
      return std::unexpected(store_error(r.error(), names_.ensure_meta_context));
    }
    auto marker = store_->get(names_.meta_ns, kMigrationMarker);
    if (!marker) return std::unexpected(store_error(marker.error(), kReadMarkerContext));
    if (!*marker) {
      if (legacy_path) {
        if (auto r = import_legacy(*legacy_path); !r) return r;
      }
      if (auto r = store_->put(names_.meta_ns, kMigrationMarker, "1"); !r) {
        return std::unexpected(store_error(r.error(), kSetMarkerContext));
      }
    }
    return reload_blocking();
  }

  // Replaces the map with the namespace's rows; malformed rows are logged
  // and left out (and stay in the store). A scan error leaves the map.
  [[nodiscard]] Result<void> reload_blocking() {
    auto rows = store_->scan(names_.ns);
    if (!rows) return std::unexpected(store_error(rows.error(), names_.scan_context));
    Map next;
    next.reserve(rows->size());
    for (auto& row : *rows) {
      auto record = decode_row<Codec>(row.value);
      if (!record) {
        log::warn(names_.log_target, names_.malformed_message, {{"principal", row.key}, {"error", record.error()}});
        continue;
      }
      next.insert_or_assign(std::move(row.key), std::move(*record));
    }
    map_.store(std::move(next));
    return {};
  }

  // Stores `record` under `principal`, then installs a map holding it.
  [[nodiscard]] Result<void> put_blocking(const std::string& principal, const Record& record,
                                          std::string_view persist_context) {
    std::string row = Codec::encode(record);
    if (auto r = store_->put(names_.ns, principal, row); !r) return std::unexpected(store_error(r.error(), persist_context));
    auto next = std::make_shared<Map>(*map_.load());
    next->insert_or_assign(principal, record);
    map_.store(std::shared_ptr<const Map>(std::move(next)));
    return {};
  }

  // Deletes the row of `principal` (absent is fine), then installs a map
  // without it.
  [[nodiscard]] Result<void> remove_blocking(const std::string& principal, std::string_view persist_context) {
    if (auto r = store_->remove(names_.ns, principal); !r) return std::unexpected(store_error(r.error(), persist_context));
    auto current = map_.load();
    if (!current->contains(principal)) return {};
    auto next = std::make_shared<Map>(*current);
    next->erase(principal);
    map_.store(std::shared_ptr<const Map>(std::move(next)));
    return {};
  }

  // The stored row of `principal`, decoded; none when absent or malformed.
  [[nodiscard]] Result<std::optional<Record>> read_blocking(const std::string& principal, std::string_view context) {
    auto row = store_->get(names_.ns, principal);
    if (!row) return std::unexpected(store_error(row.error(), context));
    if (!*row) return std::optional<Record>{};
    auto record = decode_row<Codec>(**row);
    if (!record) return std::optional<Record>{};
    return std::optional<Record>(std::move(*record));
  }

 private:
  // An unreadable or undecodable document imports nothing, silently.
  [[nodiscard]] Result<void> import_legacy(const std::string& path) {
    auto text = fs::read_file(path, kMaxLegacyBytes);
    if (!text) return {};
    auto doc = json::parse(*text);
    if (!doc) return {};
    const json::Value* entries = nullptr;
    if (doc->is_object()) {
      entries = doc->find(names_.legacy_member);
    } else if (doc->is_array()) {
      if (doc->size() > 1) return {};
      if (doc->size() == 1) entries = &doc->at(0);
    } else {
      return {};
    }
    if (entries == nullptr) return {};
    if (!entries->is_object()) return {};
    std::vector<std::pair<std::string, Record>> decoded;
    for (const auto& member : entries->as_object()) {
      auto record = Codec::decode_value(member.value);
      if (!record) return {};
      decoded.emplace_back(member.key, std::move(*record));
    }
    for (const auto& [principal, record] : decoded) {
      std::string row = Codec::encode(record);
      if (auto r = store_->put(names_.ns, principal, row); !r) {
        return std::unexpected(store_error(r.error(), names_.seed_legacy_context));
      }
    }
    if (!decoded.empty()) {
      log::info(names_.log_target, names_.migrated_message, {{"count", static_cast<std::uint64_t>(decoded.size())}});
    }
    return {};
  }

  std::shared_ptr<store::KvStore> store_;
  const KvMapNames& names_;
  runtime::Swappable<Map> map_;
  runtime::AsyncSemaphore write_lock_{1};
};

}  // namespace zelm::auth::internal
