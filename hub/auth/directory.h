// hub/auth/directory.h: the principal directory, who has called the hub.
//
// One row per principal in the KvStore namespace "directory" (value:
// PrincipalRecord row JSON, FORMAT.md), mirrored in memory as one immutable
// map like the ban list. note_principal runs on every admitted request: a
// known principal whose email and tier are unchanged costs one atomic load
// and one hash lookup. Otherwise, under the write lock, it re-reads the
// stored row (another replica may have set a referral since the last
// reload), carries its referral and first_seen over, writes, and swaps.
//
// The legacy document "principals.json" ({"principals": {id: record}}) is
// imported once, marked in "directory_meta".
//
// Threads: every member is safe from any thread; writes are serialised by
// an awaitable write lock held across the store call (on the blocking pool).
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

inline constexpr std::string_view kDirectoryLegacyFile = "principals.json";
inline constexpr std::string_view kDirectoryPersistFailed = "directory persist failed (note)";

struct PrincipalRecord {
  std::optional<std::string> email;
  std::optional<std::string> tier;
  std::optional<std::string> referral;
  std::uint64_t first_seen = 0;  // Unix seconds
  friend bool operator==(const PrincipalRecord&, const PrincipalRecord&) = default;
};

// {"email":...,"tier":...,"referral":...,"first_seen":N}: always all four,
// absent texts as null, compact.
[[nodiscard]] std::string encode_principal(const PrincipalRecord& record);
// An object (missing or null texts absent, missing first_seen 0, unknown
// keys ignored, duplicates refused) or the array [email, tier, referral,
// first_seen]; nothing after it. Error: the reader's text.
[[nodiscard]] std::expected<PrincipalRecord, std::string> decode_principal(std::string_view row);

namespace internal {
struct PrincipalCodec {
  using Record = PrincipalRecord;
  static std::string encode(const PrincipalRecord& record) { return encode_principal(record); }
  static std::expected<PrincipalRecord, std::string> decode_value(const json::Value& value);
};
}  // namespace internal

class PrincipalDirectory {
 public:
  using Map = internal::KvMap<internal::PrincipalCodec>::Map;

  // As Blocklist::open, with the texts "ensure directory namespace",
  // "scan directory", "seed legacy record", ... Blocks. `pool` must
  // outlive the directory.
  [[nodiscard]] static Result<std::shared_ptr<PrincipalDirectory>> open(std::shared_ptr<store::KvStore> store,
                                                                        const std::optional<std::string>& legacy_path,
                                                                        runtime::BlockingPool& pool);

  [[nodiscard]] boost::asio::awaitable<Result<void>> reload();
  // Records this principal's email and tier (see the file comment). Never
  // fails: a store error is logged (WARN kDirectoryPersistFailed) and the
  // next request tries again.
  [[nodiscard]] boost::asio::awaitable<void> note_principal(std::string principal, std::optional<std::string> email,
                                                            std::optional<std::string> tier, std::uint64_t now);
  // Sets (or, with an empty text, clears) the referral; a principal never
  // seen gets a record with first_seen = now. Errors "read record",
  // "persist record".
  [[nodiscard]] boost::asio::awaitable<Result<void>> set_referral(std::string principal, std::string referral,
                                                                  std::uint64_t now);
  [[nodiscard]] std::shared_ptr<const Map> snapshot() const { return map_.snapshot(); }

  PrincipalDirectory(std::shared_ptr<store::KvStore> store, runtime::BlockingPool& pool);

 private:
  [[nodiscard]] Result<PrincipalRecord> base_record_blocking(const std::string& principal, std::uint64_t now);

  internal::KvMap<internal::PrincipalCodec> map_;
  runtime::BlockingPool& pool_;
};

}  // namespace zelm::auth
