// hub/auth/blocklist.h: the ban list, the principals the hub refuses.
//
// Each ban is one row of the KvStore namespace "blocklist" (key: principal
// id text, value: BanInfo row JSON, FORMAT.md). The hub holds every row in
// memory as one immutable map; is_banned is one atomic load and one hash
// lookup, with no lock and no allocation. ban and unban write the store
// first and install a new map only when the write succeeded, so a change
// is visible to is_banned on this replica before they return. In
// shared-PostgreSQL mode the coherence poller calls reload every 15 s.
//
// The legacy document "blocklist.json" ({"banned": {id: BanInfo}}) is
// imported once, marked in "blocklist_meta".
//
// Threads: every member is safe from any thread. reload, ban and unban are
// serialised by an awaitable write lock held across the store call, which
// itself runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "hub/auth/internal/kv_map.h"
#include "hub/store/kv_store.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::auth {

inline constexpr std::string_view kBlocklistLegacyFile = "blocklist.json";
// What a route logs (INFO, field `principal`) when it refuses a banned
// principal right after authenticating it.
inline constexpr std::string_view kBannedRequestDenied = "request denied: principal banned";

struct BanInfo {
  std::string reason;
  std::uint64_t since = 0;  // Unix seconds
  friend bool operator==(const BanInfo&, const BanInfo&) = default;
};

// {"reason":"...","since":N}: compact, in this order.
[[nodiscard]] std::string encode_ban(const BanInfo& ban);
// A row: an object (missing "reason" is "", missing "since" is 0, unknown
// keys ignored, duplicates refused) or the array [reason, since]; nothing
// but white space after it. Error: the reader's text.
[[nodiscard]] std::expected<BanInfo, std::string> decode_ban(std::string_view row);

namespace internal {
struct BanCodec {
  using Record = BanInfo;
  static std::string encode(const BanInfo& ban) { return encode_ban(ban); }
  static std::expected<BanInfo, std::string> decode_value(const json::Value& value);
};
}  // namespace internal

class Blocklist {
 public:
  using Map = internal::KvMap<internal::BanCodec>::Map;

  // Opens the list on `store`: namespaces, the one-time import of
  // `legacy_path`, the first reload. Blocks. Errors carry the failed step
  // ("ensure blocklist namespace", "read migration marker", "seed legacy
  // ban", "set migration marker", "scan blocklist", ...) over the cause.
  // `pool` must outlive the list.
  [[nodiscard]] static Result<std::shared_ptr<Blocklist>> open(std::shared_ptr<store::KvStore> store,
                                                               const std::optional<std::string>& legacy_path,
                                                               runtime::BlockingPool& pool);

  // Replaces the map with the stored rows (malformed rows skipped with a
  // warning). Error "scan blocklist": the map stays.
  [[nodiscard]] boost::asio::awaitable<Result<void>> reload();
  [[nodiscard]] bool is_banned(std::string_view principal) const;
  // Bans (or re-bans, replacing reason and since). Error "persist ban".
  [[nodiscard]] boost::asio::awaitable<Result<void>> ban(std::string principal, std::string reason,
                                                         std::uint64_t since);
  // Lifts a ban; lifting an absent one succeeds. Error "persist unban".
  [[nodiscard]] boost::asio::awaitable<Result<void>> unban(std::string principal);
  [[nodiscard]] std::shared_ptr<const Map> snapshot() const { return map_.snapshot(); }

  Blocklist(std::shared_ptr<store::KvStore> store, runtime::BlockingPool& pool);

 private:
  internal::KvMap<internal::BanCodec> map_;
  runtime::BlockingPool& pool_;
};

}  // namespace zelm::auth
