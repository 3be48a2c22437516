/*
 * Keeps one record per principal, with two writers that each own part of it: note_principal sets
 * email and tier, set_referral sets the referral, and first_seen is fixed when the record is made.
 * Both run read, change and write as one pool job under one write permit, starting from
 * base_record_blocking, so that neither wipes the other's fields. The row codec serves KvMap
 * through PrincipalCodec.
 */
#include "hub/auth/directory.h"

#include "base/json/decode.h"
#include "base/log/log.h"
#include "net/runtime/run_blocking.h"

namespace zelm::auth {
namespace {

constexpr internal::KvMapNames kNames{
    .log_target = "zelm_hub::directory",
    .ns = "directory",
    .meta_ns = "directory_meta",
    .ensure_context = "ensure directory namespace",
    .ensure_meta_context = "ensure directory_meta namespace",
    .scan_context = "scan directory",
    .seed_legacy_context = "seed legacy record",
    .legacy_member = "principals",
    .migrated_message = "migrated legacy principals.json into the KV store",
    .malformed_message = "skipping malformed directory row",
};
constexpr std::string_view kPersistRecord = "persist record";
constexpr std::string_view kReadRecord = "read record";

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The outer expected says whether the value decoded, the inner optional whether there was a text,
// so a null item is a success that holds nothing.
std::expected<std::optional<std::string>, std::string> decode_optional_text(const json::Value& v) {
  auto text = json::decode<std::optional<std::string>>(v);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

}  // namespace

std::string encode_principal(const PrincipalRecord& record) {
  json::Object o;
  o.emplace_back("email", optional_text(record.email));
  o.emplace_back("tier", optional_text(record.tier));
  o.emplace_back("referral", optional_text(record.referral));
  o.emplace_back("first_seen", record.first_seen);
  return json::to_string(json::Value(std::move(o)));
}

std::expected<PrincipalRecord, std::string> internal::PrincipalCodec::decode_value(const json::Value& value) {
  PrincipalRecord record;
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.size() > 4) {
      return std::unexpected(json::invalid_length_text(items.size(), "tuple struct PrincipalRecord with 4 elements"));
    }
    // Array positions 0 to 2 map onto the text fields in row order; position 3 is a number and is
    // decoded on its own below. ["e",null] runs the loop twice, leaving referral absent and
    // first_seen 0.
    std::optional<std::string>* texts[] = {&record.email, &record.tier, &record.referral};
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
      auto text = decode_optional_text(items[i]);
      if (!text) return std::unexpected(text.error());
      *texts[i] = std::move(*text);
    }
    if (items.size() == 4) {
      auto first_seen = json::decode<std::uint64_t>(items[3]);
      if (!first_seen) return std::unexpected(first_seen.error().message());
      record.first_seen = *first_seen;
    }
    return record;
  }
  json::ObjectReader r(value, "struct PrincipalRecord", json::ObjectReader::Unknown::Ignore);
  r.optional("email", record.email);
  r.optional("tier", record.tier);
  r.optional("referral", record.referral);
  r.optional("first_seen", record.first_seen);
  // Gathers what went wrong in the optional() calls above, whose results are not looked at;
  // {"email":5} is refused here.
  if (auto done = r.finish(); !done) return std::unexpected(done.error().message());
  return record;
}

std::expected<PrincipalRecord, std::string> decode_principal(std::string_view row) {
  return internal::decode_row<internal::PrincipalCodec>(row);
}

PrincipalDirectory::PrincipalDirectory(std::shared_ptr<store::KvStore> store, runtime::BlockingPool& pool)
    : map_(std::move(store), kNames), pool_(pool) {}

Result<std::shared_ptr<PrincipalDirectory>> PrincipalDirectory::open(std::shared_ptr<store::KvStore> store,
                                                                     const std::optional<std::string>& legacy_path,
                                                                     runtime::BlockingPool& pool) {
  auto directory = std::make_shared<PrincipalDirectory>(std::move(store), pool);
  if (auto opened = directory->map_.open_blocking(legacy_path); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return directory;
}

// The record a change starts from: the stored row rather than the map,
// since another replica may have changed the referral after our last
// reload; the map's entry when the row is unreadable; else a new record.
Result<PrincipalRecord> PrincipalDirectory::base_record_blocking(const std::string& principal, std::uint64_t now) {
  auto stored = map_.read_blocking(principal, kReadRecord);
  // A failed read ends the change. Going on from the map could write an old referral over a newer
  // one in the store.
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return std::move(**stored);
  auto map = map_.snapshot();
  // `map` keeps the snapshot alive while the iterator is in use. The record is copied out, since
  // the shared map is const.
  if (auto known = map->find(principal); known != map->end()) return known->second;
  PrincipalRecord fresh;
  // Only a new record takes `now`; the two paths above keep the first_seen they found.
  fresh.first_seen = now;
  return fresh;
}

boost::asio::awaitable<Result<void>> PrincipalDirectory::reload() {
  // A reload takes the write permit too, so its scan cannot overlap a write and then install a map
  // without the new row.
  auto permit = co_await map_.write_lock().acquire();
  auto job = [this] { return map_.reload_blocking(); };
  co_return co_await runtime::run_blocking(pool_, std::move(job));
}

boost::asio::awaitable<void> PrincipalDirectory::note_principal(std::string principal, std::optional<std::string> email,
                                                                std::optional<std::string> tier, std::uint64_t now) {
  // Compares email and tier only, so a later `now` alone causes no write. It captures the
  // parameters by reference and must not be called once they have been moved into the job below.
  auto unchanged = [&](const Map& map) {
    auto found = map.find(principal);
    return found != map.end() && found->second.email == email && found->second.tier == tier;
  };
  if (unchanged(*map_.snapshot())) co_return;
  auto permit = co_await map_.write_lock().acquire();
  if (unchanged(*map_.snapshot())) co_return;  // another task wrote the same a moment ago
  auto job = [this, principal = std::move(principal), email = std::move(email), tier = std::move(tier),
              now]() -> Result<void> {
    auto base = base_record_blocking(principal, now);
    if (!base) return std::unexpected(std::move(base.error()));
    PrincipalRecord record = std::move(*base);
    // The lambda is not mutable, so its captures are const and get copied here. An absent value
    // clears the stored one: a note without an email turns "a@b" into null.
    record.email = email;
    record.tier = tier;
    return map_.put_blocking(principal, record, kPersistRecord);
  };
  auto written = co_await runtime::run_blocking(pool_, std::move(job));
  // After a failed write the map still lacks the change, so `unchanged` is false on the next call
  // and the write is tried again.
  if (!written) log::warn(kNames.log_target, kDirectoryPersistFailed, {{"error", written.error().one_line()}});
}

boost::asio::awaitable<Result<void>> PrincipalDirectory::set_referral(std::string principal, std::string referral,
                                                                      std::uint64_t now) {
  auto permit = co_await map_.write_lock().acquire();
  // There is no check for an unchanged referral as in note_principal: a call goes to the store
  // even when the text is already set.
  auto job = [this, principal = std::move(principal), referral = std::move(referral), now]() -> Result<void> {
    auto base = base_record_blocking(principal, now);
    if (!base) return std::unexpected(std::move(base.error()));
    PrincipalRecord record = std::move(*base);
    // An empty text becomes nullopt and is written as null; email, tier and first_seen come from
    // the base record and stay.
    record.referral = referral.empty() ? std::nullopt : std::optional<std::string>(referral);
    return map_.put_blocking(principal, record, kPersistRecord);
  };
  co_return co_await runtime::run_blocking(pool_, std::move(job));
}

}  // namespace zelm::auth
