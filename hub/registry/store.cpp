/*
 * Reads and writes registry rows through a key-value store, keeping a registry version that moves
 * with each committed write. Reads fetch bytes and decode them through shared templates. Writes
 * pass a planning callback to `commit`, which reads the stored version, lets the callback check
 * rows and fill a `Plan`, then adds the version entry and sends everything as one conditional
 * batch. When the batch is refused the callback runs again, so it must derive its checks from
 * fresh reads each time. The in-memory version changes after a batch is accepted, not before.
 */
#include "hub/registry/store.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/json/json.h"

namespace zelm::registry {
namespace {

constexpr std::string_view kDecodeVersion = "decode registry version";

// Fills the fields shared by the coded errors. Callers add `current` and `expected` for a
// conflict, or `referenced_by` for a refused removal.
RegistryError coded(RegistryError::Code code, std::string_view kind, std::string_view id) {
  RegistryError e;
  e.code = code;
  e.kind = std::string(kind);
  e.id = std::string(id);
  return e;
}

RegistryError from_store(const store::StoreError& error) { return RegistryError::store(error.error()); }

// Declared without a general body, so `get_row` and `list_rows` can pick the decoder by row type.
// A new row type needs its own specialization here, plus overloads of `encode` and `key_of`.
template <class Row>
Result<Row> decode_as(std::string_view bytes);
template <>
Result<Backend> decode_as<Backend>(std::string_view bytes) { return decode_backend_row(bytes); }
template <>
Result<Connector> decode_as<Connector>(std::string_view bytes) { return decode_connector_row(bytes); }
template <>
Result<Tier> decode_as<Tier>(std::string_view bytes) { return decode_tier_row(bytes); }

std::string encode(const Backend& row) { return encode_backend_row(row); }
std::string encode(const Connector& row) { return encode_connector_row(row); }
std::string encode(const Tier& row) { return encode_tier_row(row); }
const std::string& key_of(const Backend& row) { return row.id; }
const std::string& key_of(const Connector& row) { return row.id; }
// A tier is keyed by its name, since it has no separate id.
const std::string& key_of(const Tier& row) { return row.name; }

// Keeps three outcomes apart: an error when the store or the decoder fails, an empty optional when
// the key is absent, and otherwise the row.
template <class Row>
RegistryResult<std::optional<Row>> get_row(store::KvStore& kv, std::string_view ns, std::string_view key) {
  auto raw = kv.get(ns, key);
  if (!raw) return std::unexpected(from_store(raw.error()));
  if (!*raw) return std::nullopt;
  auto row = decode_as<Row>(**raw);
  if (!row) return std::unexpected(RegistryError::store(std::move(row.error())));
  return std::optional<Row>(std::move(*row));
}

template <class Row>
RegistryResult<RowMap<Row>> list_rows(store::KvStore& kv, std::string_view ns) {
  auto pairs = kv.scan(ns);
  if (!pairs) return std::unexpected(from_store(pairs.error()));
  RowMap<Row> out;
  for (auto& pair : *pairs) {
    auto row = decode_as<Row>(pair.value);
    // One row that cannot be decoded fails the whole listing, so callers do not mistake a partial
    // map for a complete one.
    if (!row) return std::unexpected(RegistryError::store(std::move(row.error())));
    // The map key is the store's key, not the id inside the decoded row.
    out.emplace(std::move(pair.key), std::move(*row));
  }
  return out;
}

// Clamps a clock set before 1970 to 0. Cast directly, -1 would become 18446744073709551615 and
// push the version to its maximum.
std::uint64_t wall_ms(const time::Clock& clock) {
  std::int64_t now = clock.wall_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

std::string RegistryError::text() const {
  switch (code) {
    case Code::Exists: return fmt::format("{} {} already exists", kind, id);
    case Code::NotFound: return fmt::format("{} {} not found", kind, id);
    case Code::VersionConflict: return fmt::format("{} {} is at version {}, not {}", kind, id, current, expected);
    case Code::Referenced: return fmt::format("backend {} is referenced by connectors: {}", id, fmt::join(referenced_by, ", "));
    // Leaves the switch so that store failures, which have no text of their own, use the cause's
    // message.
    case Code::Store: break;
  }
  return cause.message();
}

Error RegistryError::error() const { return code == Code::Store ? cause : Error(text()); }

RegistryError RegistryError::store(Error cause) {
  RegistryError e;
  e.code = Code::Store;
  e.cause = std::move(cause);
  return e;
}

// Parsing as JSON rejects trailing characters as in `42x`; the type check then rejects `-5`, a
// quoted `"42"` and numbers above 18446744073709551615.
Result<std::uint64_t> decode_version(std::string_view bytes) {
  // One JSON unsigned integer, white space around it allowed.
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(Error(value.error().message()).context(std::string(kDecodeVersion)));
  if (!value->is_u64()) {
    return std::unexpected(
        Error(json::invalid_type_text(json::describe(*value), "u64")).context(std::string(kDecodeVersion)));
  }
  return *value->as_u64();
}

Result<std::uint64_t> load_version(store::KvStore& kv) {
  auto raw = kv.get(kMetaNs, kVersionKey);
  if (!raw) return std::unexpected(raw.error().error());
  // A store that has not been written yet has no version key, which counts as version 0.
  if (!*raw) return 0;
  return decode_version(**raw);
}

// The namespaces are ensured before the version is read from one of them. The stored version
// becomes the starting value of the in-memory one, so a restarted process continues from it.
Result<std::shared_ptr<RegistryStore>> RegistryStore::open(std::shared_ptr<store::KvStore> kv, const time::Clock& clock) {
  for (std::string_view ns : {kBackendsNs, kConnectorsNs, kTiersNs, kMetaNs}) {
    if (auto ok = kv->ensure_namespace(ns); !ok) {
      return std::unexpected(ok.error().error().context(std::string(kOpenContext)));
    }
  }
  auto version = load_version(*kv);
  if (!version) return std::unexpected(std::move(version.error()).context(std::string(kOpenContext)));
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<RegistryStore>(new RegistryStore(std::move(kv), *version, clock));
}

// This lock is separate from the writer mutex, so asking for the version does not wait for a write
// in progress.
std::uint64_t RegistryStore::version() const {
  std::shared_lock lock(version_mutex_);
  return version_;
}

// Stores the value as given, even a lower one; `commit` still compares it with the stored version
// and takes the larger.
void RegistryStore::set_version(std::uint64_t version) {
  std::unique_lock lock(version_mutex_);
  version_ = version;
}

RegistryResult<std::optional<Backend>> RegistryStore::get_backend(std::string_view id) const {
  return get_row<Backend>(*kv_, kBackendsNs, id);
}
RegistryResult<std::optional<Connector>> RegistryStore::get_connector(std::string_view id) const {
  return get_row<Connector>(*kv_, kConnectorsNs, id);
}
RegistryResult<std::optional<Tier>> RegistryStore::get_tier(std::string_view name) const {
  return get_row<Tier>(*kv_, kTiersNs, name);
}
RegistryResult<RowMap<Backend>> RegistryStore::list_backends() const { return list_rows<Backend>(*kv_, kBackendsNs); }
RegistryResult<RowMap<Connector>> RegistryStore::list_connectors() const {
  return list_rows<Connector>(*kv_, kConnectorsNs);
}
RegistryResult<RowMap<Tier>> RegistryStore::list_tiers() const { return list_rows<Tier>(*kv_, kTiersNs); }

RegistryResult<RegistryRows> RegistryStore::scan_rows() const {
  RegistryRows rows;
  auto backends = list_backends();
  if (!backends) return std::unexpected(std::move(backends.error()));
  auto connectors = list_connectors();
  if (!connectors) return std::unexpected(std::move(connectors.error()));
  auto tiers = list_tiers();
  if (!tiers) return std::unexpected(std::move(tiers.error()));
  rows.backends = std::move(*backends);
  rows.connectors = std::move(*connectors);
  rows.tiers = std::move(*tiers);
  rows.version = version();
  return rows;
}

// Returns true once a batch is accepted and false when the planner has nothing to write. A planner
// error ends the call without another attempt.
RegistryResult<bool> RegistryStore::commit(const Planner& planner) {
  // Held across all attempts and not recursive: a planner may call the read methods, but calling a
  // method that writes would lock the same mutex again.
  std::lock_guard writer(writer_);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    // Must come before the planner runs. A commit that lands after this read changes the version
    // bytes and makes the batch fail, so whatever the planner reads is covered by the version
    // check.
    auto raw = kv_->get(kMetaNs, kVersionKey);
    if (!raw) return std::unexpected(from_store(raw.error()));
    std::uint64_t stored = 0;
    if (*raw) {
      auto decoded = decode_version(**raw);
      if (!decoded) return std::unexpected(RegistryError::store(std::move(decoded.error())));
      stored = *decoded;
    }
    // A new plan for each attempt, otherwise expectations from a refused batch would be sent again
    // and fail again.
    Plan plan;
    auto planned = planner(plan);
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (!*planned) return false;  // nothing to write
    // One above the larger of the stored and the known version, and never
    // below the wall clock's millisecond.
    std::uint64_t known = version();
    std::uint64_t base = std::max(stored, known);
    // At the maximum the version stays put instead of wrapping to 0.
    std::uint64_t next = base == UINT64_MAX ? base : base + 1;
    // With 1000000 stored and the clock at 5 the next version is 1000001; with the clock at
    // 2000000 it is 2000000.
    next = std::max(next, wall_ms(clock_));
    std::string digits = std::to_string(next);
    // Left empty when the key was absent, so the first write expects it still to be absent.
    // Otherwise the raw bytes are compared, not the number, so surrounding white space in the
    // stored text does no harm.
    std::optional<std::string_view> seen;
    if (*raw) seen = std::string_view(**raw);
    plan.expect.push_back(store::KvExpect{kMetaNs, kVersionKey, seen});
    plan.entries.push_back(store::KvEntry{kMetaNs, kVersionKey, digits});
    auto done = kv_->put_batch_if(plan.expect, plan.entries);
    if (!done) return std::unexpected(from_store(done.error()));
    // A refused batch is not an error: the loop reads everything again. The in-memory version is
    // set here, after acceptance, so failed writes leave it alone.
    if (*done) {
      set_version(next);
      return true;
    }
  }
  return std::unexpected(RegistryError::store(Error(std::string(kVersionContended))));
}

// Overrides whatever version the caller put in the row. The bytes do not depend on anything
// stored, so they are encoded once and reused by each attempt.
template <class Row>
RegistryResult<Row> RegistryStore::create_row(Row row, std::string_view ns, std::string_view kind) {
  row.version = 1;
  std::string bytes = encode(row);
  auto done = commit([&](Plan& plan) -> RegistryResult<bool> {
    auto held = kv_->get(ns, key_of(row));
    if (!held) return std::unexpected(from_store(held.error()));
    if (*held) return std::unexpected(coded(RegistryError::Code::Exists, kind, key_of(row)));
    // Expecting no value closes the gap between the check above and the batch: a row created
    // elsewhere in between makes the batch fail, and the next attempt reports `Exists`.
    plan.expect.push_back(store::KvExpect{ns, key_of(row), std::nullopt});
    plan.entries.push_back(store::KvEntry{ns, key_of(row), bytes});
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return row;
}

template <class Row>
RegistryResult<Row> RegistryStore::update_row(Row row, std::uint64_t expected, std::string_view ns,
                                              std::string_view kind) {
  // Both buffers live outside the callback so that they are still alive when `commit` sends the
  // batch after the callback has returned.
  std::string held_bytes;
  std::string bytes;
  auto done = commit([&](Plan& plan) -> RegistryResult<bool> {
    auto held = kv_->get(ns, key_of(row));
    if (!held) return std::unexpected(from_store(held.error()));
    if (!*held) return std::unexpected(coded(RegistryError::Code::NotFound, kind, key_of(row)));
    auto stored = decode_as<Row>(**held);
    if (!stored) return std::unexpected(RegistryError::store(std::move(stored.error())));
    if (stored->version != expected) {
      RegistryError e = coded(RegistryError::Code::VersionConflict, kind, key_of(row));
      e.current = stored->version;
      e.expected = expected;
      return std::unexpected(std::move(e));
    }
    // Computed from the stored row, not from `row.version`, so the caller's number is ignored and
    // repeated attempts do not add up.
    row.version = stored->version + 1;
    held_bytes = std::move(**held);
    bytes = encode(row);
    plan.expect.push_back(store::KvExpect{ns, key_of(row), held_bytes});
    plan.entries.push_back(store::KvEntry{ns, key_of(row), bytes});
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return row;
}

RegistryResult<Backend> RegistryStore::create_backend(Backend row) {
  return create_row(std::move(row), kBackendsNs, "backend");
}
RegistryResult<Connector> RegistryStore::create_connector(Connector row) {
  return create_row(std::move(row), kConnectorsNs, "connector");
}
RegistryResult<Tier> RegistryStore::create_tier(Tier row) { return create_row(std::move(row), kTiersNs, "tier"); }
RegistryResult<Backend> RegistryStore::update_backend(Backend row, std::uint64_t expected) {
  return update_row(std::move(row), expected, kBackendsNs, "backend");
}
RegistryResult<Connector> RegistryStore::update_connector(Connector row, std::uint64_t expected) {
  return update_row(std::move(row), expected, kConnectorsNs, "connector");
}
RegistryResult<Tier> RegistryStore::update_tier(Tier row, std::uint64_t expected) {
  return update_row(std::move(row), expected, kTiersNs, "tier");
}

RegistryResult<bool> RegistryStore::delete_connector(std::string_view id) { return remove_row(kConnectorsNs, id); }

// Does not decode the row, so the key can be removed whatever its bytes are.
RegistryResult<bool> RegistryStore::remove_row(std::string_view ns, std::string_view key) {
  std::string held_bytes;
  return commit([&](Plan& plan) -> RegistryResult<bool> {
    auto held = kv_->get(ns, key);
    if (!held) return std::unexpected(from_store(held.error()));
    // Makes `commit` return before it builds a batch, so removing an absent key leaves the version
    // unchanged.
    if (!*held) return false;
    held_bytes = std::move(**held);
    plan.expect.push_back(store::KvExpect{ns, key, held_bytes});
    // The final `true` marks the entry as an erase; the empty value is not stored.
    plan.entries.push_back(store::KvEntry{ns, key, {}, true});
    return true;
  });
}

// Refuses to remove a backend that a connector still names. Disabled connectors count too, and a
// connector row that cannot be decoded makes the call fail, since its reference cannot be checked.
RegistryResult<void> RegistryStore::delete_backend(std::string_view id) {
  std::string held_bytes;
  auto done = commit([&](Plan& plan) -> RegistryResult<bool> {
    auto held = kv_->get(kBackendsNs, id);
    if (!held) return std::unexpected(from_store(held.error()));
    if (!*held) return std::unexpected(coded(RegistryError::Code::NotFound, "backend", id));
    // Scanned inside the callback so each attempt sees current connectors. The batch holds no
    // expectation on them; the version check covers that, because a connector created by another
    // replica also moves the version.
    auto connectors = list_connectors();
    if (!connectors) return std::unexpected(std::move(connectors.error()));
    std::vector<std::string> referenced;
    for (const auto& [key, connector] : *connectors) {
      if (connector.backend_id == id) referenced.push_back(key);
    }
    if (!referenced.empty()) {
      RegistryError e = coded(RegistryError::Code::Referenced, "backend", id);
      e.referenced_by = std::move(referenced);
      return std::unexpected(std::move(e));
    }
    held_bytes = std::move(**held);
    plan.expect.push_back(store::KvExpect{kBackendsNs, id, held_bytes});
    plan.entries.push_back(store::KvEntry{kBackendsNs, id, {}, true});
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Puts the rows without reading them first, so existing ones are overwritten; the version is the
// only condition. An empty list still commits a new version.
RegistryResult<void> RegistryStore::write_rows(const std::vector<RowWrite>& entries) {
  auto done = commit([&](Plan& plan) -> RegistryResult<bool> {
    for (const auto& e : entries) plan.entries.push_back(store::KvEntry{e.ns, e.key, e.bytes});
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace zelm::registry
