// hub/store/kv_store.h: the namespaced key-value store behind every durable
// feature of the hub.
//
// A record is an opaque byte value under a text key inside a namespace. The
// store never looks inside a value. Three implementations stand behind the
// one interface, and features never know which one they hold:
//   - the embedded store (embedded_kv.h): one LMDB file per feature, one
//     named database per namespace;
//   - the PostgreSQL store (pg_kv.h): the shared table `kv`, the namespace a
//     column, used by every replica of a deployment at once;
//   - the memory store (mem_kv.h): ordered maps behind one mutex, with
//     failure knobs for tests.
//
// Namespaces are non-empty UTF-8 texts fixed by the owning feature (see
// FORMAT.md for the list and the owners). Keys are non-empty UTF-8 texts without NUL;
// values are byte strings, possibly empty. Namespaces exist implicitly: a
// write creates one, a read of one that never existed reads as empty.
//
// Key order, the same in every implementation: keys compare by the bytes of
// their UTF-8 encoding, a prefix before its extensions: "B" < "a" < "ab" < "b".
//
// Threads: every method is safe from any thread, concurrently. Every method
// blocks its caller for one transaction (disk or database round trips):
// servers call it through the blocking pool, never on an io thread.
// Arguments are borrowed for the call only; results belong to the caller.
// Nothing is cached above the store: every read reads the store itself.
//
// Errors: a `StoreError` whose outermost message names the failed step
// ("kv get", "insert row", ...) over the library's or database's cause.
// A failed write leaves the store as it was. No operation retries.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/store/store_error.h"

namespace zelm::store {

// Values are byte strings; std::string is used as the byte container.
using Bytes = std::string;

struct KvPair {
  std::string key;
  Bytes value;
  friend bool operator==(const KvPair&, const KvPair&) = default;
};

// One write of a batch: the value to store under `key`, or, with `erase`,
// the removal of `key` (an absent key is no error). Borrows its texts for
// the length of the call.
struct KvEntry {
  std::string_view ns;
  std::string_view key;
  std::string_view value;
  bool erase = false;
};

// A precondition of a conditional batch: the value under `key` is exactly
// `value`, or, when `value` is empty, `key` holds no value. Borrows its
// texts for the length of the call.
struct KvExpect {
  std::string_view ns;
  std::string_view key;
  std::optional<std::string_view> value;
};

class KvStore {
 public:
  virtual ~KvStore() = default;

  // Names the implementation and its one field, e.g. "RedbKv { db: ... }".
  [[nodiscard]] virtual std::string debug_string() const = 0;

  // Makes sure `ns` exists. Embedded: one write transaction creating the
  // table. PostgreSQL: nothing, succeeds without touching the database.
  [[nodiscard]] virtual StoreResult<void> ensure_namespace(std::string_view ns) = 0;

  // A copy of the value under `key`, or an empty optional when the key or
  // the whole namespace is missing (not an error). An empty value is a
  // present, empty string.
  [[nodiscard]] virtual StoreResult<std::optional<Bytes>> get(std::string_view ns,
                                                              std::string_view key) = 0;

  // Inserts or replaces the value; creates the namespace when missing.
  [[nodiscard]] virtual StoreResult<void> put(std::string_view ns, std::string_view key,
                                              std::string_view value) = 0;

  // The interface's `delete`: removes `key`, answering whether a row was
  // removed. An absent key (or namespace) answers false, no error.
  [[nodiscard]] virtual StoreResult<bool> remove(std::string_view ns, std::string_view key) = 0;

  // Every pair of `ns` in ascending key order; empty for a namespace that
  // never existed. Unbounded: the whole namespace is materialised.
  [[nodiscard]] virtual StoreResult<std::vector<KvPair>> scan(std::string_view ns) = 0;

  // Writes (or erases) every entry in list order in one transaction, all or nothing:
  // after an error none of them is visible, and readers never see a part of
  // the batch. Entries may name different namespaces; a key given twice
  // ends with its last value; an empty list succeeds and changes nothing.
  [[nodiscard]] virtual StoreResult<void> put_batch(std::span<const KvEntry> entries) = 0;

  // put_batch, applied only while every expectation holds; the check and the
  // writes are one transaction, so a writer in another process that changes
  // an expected key in between makes this answer false instead of being
  // overwritten. False: an expectation did not hold and nothing was
  // written. PostgreSQL: the expected keys are locked for the transaction
  // (an advisory lock per key, taken in key order), so two conditional
  // batches on one key take turns.
  [[nodiscard]] virtual StoreResult<bool> put_batch_if(std::span<const KvExpect> expect,
                                                       std::span<const KvEntry> entries) = 0;
};

// Checks the shape every implementation enforces: a non-empty UTF-8
// namespace and a non-empty UTF-8 key without NUL. InvalidArgument otherwise.
[[nodiscard]] StoreResult<void> check_namespace(std::string_view ns);
[[nodiscard]] StoreResult<void> check_key(std::string_view key);

}  // namespace zelm::store
