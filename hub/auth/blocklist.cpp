/*
 * Binds the generic KvMap to bans: a codec for the row JSON, the namespace and message texts, and
 * coroutines that run the map's blocking calls on a pool. reload, ban and unban share one shape:
 * take the write permit, build a job, await it on the pool, and let the permit go when the
 * coroutine frame ends. Lookups bypass the permit and read the current snapshot.
 */
#include "hub/auth/blocklist.h"

#include "base/json/decode.h"
#include "net/runtime/run_blocking.h"

namespace zelm::auth {
namespace {

constexpr internal::KvMapNames kNames{
    .log_target = "zelm_hub::blocklist",
    .ns = "blocklist",
    .meta_ns = "blocklist_meta",
    .ensure_context = "ensure blocklist namespace",
    .ensure_meta_context = "ensure blocklist_meta namespace",
    .scan_context = "scan blocklist",
    .seed_legacy_context = "seed legacy ban",
    .legacy_member = "banned",
    .migrated_message = "migrated legacy blocklist.json into the KV store",
    .malformed_message = "skipping malformed blocklist row",
};
constexpr std::string_view kPersistBan = "persist ban";
constexpr std::string_view kPersistUnban = "persist unban";

}  // namespace

std::string encode_ban(const BanInfo& ban) {
  json::Object o;
  o.emplace_back("reason", ban.reason);
  o.emplace_back("since", ban.since);
  return json::to_string(json::Value(std::move(o)));
}

std::expected<BanInfo, std::string> internal::BanCodec::decode_value(const json::Value& value) {
  BanInfo ban;
  if (value.is_array()) {
    const auto& items = value.as_array();
    // Arrays of 0, 1 or 2 items pass, and items left out keep the BanInfo defaults: ["x"] gives
    // reason "x" and since 0.
    if (items.size() > 2) return std::unexpected(json::invalid_length_text(items.size(), "tuple struct BanInfo with 2 elements"));
    if (!items.empty()) {
      auto reason = json::decode<std::string>(items[0]);
      if (!reason) return std::unexpected(reason.error().message());
      ban.reason = std::move(*reason);
    }
    if (items.size() > 1) {
      auto since = json::decode<std::uint64_t>(items[1]);
      if (!since) return std::unexpected(since.error().message());
      ban.since = *since;
    }
    return ban;
  }
  json::ObjectReader r(value, "struct BanInfo", json::ObjectReader::Unknown::Ignore);
  r.optional("reason", ban.reason);
  r.optional("since", ban.since);
  // The optional() results above are not looked at, so a field of the wrong type, such as
  // "reason":1, surfaces here.
  if (auto done = r.finish(); !done) return std::unexpected(done.error().message());
  return ban;
}

std::expected<BanInfo, std::string> decode_ban(std::string_view row) {
  return internal::decode_row<internal::BanCodec>(row);
}

Blocklist::Blocklist(std::shared_ptr<store::KvStore> store, runtime::BlockingPool& pool)
    : map_(std::move(store), kNames), pool_(pool) {}

Result<std::shared_ptr<Blocklist>> Blocklist::open(std::shared_ptr<store::KvStore> store,
                                                   const std::optional<std::string>& legacy_path,
                                                   runtime::BlockingPool& pool) {
  auto list = std::make_shared<Blocklist>(std::move(store), pool);
  // Runs on the calling thread, not on the pool. On failure the local shared_ptr is dropped, so a
  // half-opened list is never handed out.
  if (auto opened = list->map_.open_blocking(legacy_path); !opened) return std::unexpected(std::move(opened.error()));
  return list;
}

// The temporary shared_ptr lives to the end of the expression, so a swap on another thread cannot
// free the map during the lookup.
bool Blocklist::is_banned(std::string_view principal) const { return map_.snapshot()->contains(principal); }

boost::asio::awaitable<Result<void>> Blocklist::reload() {
  // Waiting here suspends the coroutine and takes up no pool thread. The permit is a local of the
  // frame, so it outlasts the awaited job.
  auto permit = co_await map_.write_lock().acquire();
  auto job = [this] { return map_.reload_blocking(); };
  co_return co_await runtime::run_blocking(pool_, std::move(job));
}

boost::asio::awaitable<Result<void>> Blocklist::ban(std::string principal, std::string reason, std::uint64_t since) {
  auto permit = co_await map_.write_lock().acquire();
  // The job owns the key and the record and borrows only `this`, so the list must live until the
  // await ends.
  auto job = [this, principal = std::move(principal), ban = BanInfo{std::move(reason), since}] {
    return map_.put_blocking(principal, ban, kPersistBan);
  };
  co_return co_await runtime::run_blocking(pool_, std::move(job));
}

boost::asio::awaitable<Result<void>> Blocklist::unban(std::string principal) {
  auto permit = co_await map_.write_lock().acquire();
  auto job = [this, principal = std::move(principal)] { return map_.remove_blocking(principal, kPersistUnban); };
  co_return co_await runtime::run_blocking(pool_, std::move(job));
}

}  // namespace zelm::auth
