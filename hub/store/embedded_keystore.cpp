/*
 * Maps key digests to principal names in one LMDB table and answers lookups, listings and changes
 * from it. Secrets are turned into digests on entry, so the table does not hold the secrets
 * themselves. Opening creates the table in its own write transaction, and the read path later
 * counts on finding it. Changes go through `begin_write`, which pairs a transaction with the table
 * handle, and take effect at the commit; returning earlier drops the transaction. Reads copy what
 * they need out of the mapped pages before their transaction ends.
 */
#include "hub/store/embedded_keystore.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto/hex.h"
#include "base/text/utf8.h"
#include "hub/store/internal/lmdb.h"
#include "hub/store/internal/warn.h"
#include "hub/store/short_lived_keys.h"

namespace zelm::store {
namespace {

using internal::as_val;
using internal::as_view;
using internal::lmdb_error;

inline constexpr std::string_view kKeysTable = "keys";
inline constexpr std::string_view kNotUtf8Principal = "the principal is not valid UTF-8";
inline constexpr std::string_view kNoKeysTable = "the keystore file has no keys table";

// The view borrows the digest's bytes, so the digest must outlive it and any `MDB_val` built from
// it.
std::string_view digest_view(const KeyDigest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string hex_of(std::string_view bytes) {
  return crypto::hex_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

class RedbKeystore final : public KeystoreBackend {
 public:
  RedbKeystore(std::shared_ptr<EmbeddedDb> db, std::string short_lived_dir, const time::Clock& clock)
      : db_(std::move(db)), short_lived_dir_(std::move(short_lived_dir)), clock_(clock) {}

  std::string debug_string() const override {
    return fmt::format("RedbKeystore {{ inner: Keystore {{ path: \"{}\", ephemeral_dir: \"{}\" }} }}",
                       db_->path(), short_lived_dir_);
  }

  // The table is asked first, so a stored key wins over a short-lived file for the same secret. A
  // row with an invalid principal reads as a miss and also falls through to the files. A read
  // error ends the lookup instead of counting as a miss.
  StoreResult<std::optional<std::string>> lookup(std::string_view secret) override {
    KeyDigest digest = key_digest_bytes(secret);
    auto row = read_row(digest, "read key");
    if (!row) return std::unexpected(row.error());
    if (*row) return row;
    return find_short_lived_key(short_lived_dir_, secret, clock_);
  }

  // A key of the table is found in the mapped pages; a miss needs the
  // short-lived key files, so only lookup() answers it.
  std::optional<StoreResult<std::optional<std::string>>> lookup_without_waiting(std::string_view secret) override {
    auto row = read_row(key_digest_bytes(secret), "read key");
    // There are two levels of optional here: an empty outer value means "ask `lookup`", while a
    // found principal or a read error is returned as the final answer.
    if (row && !*row) return std::nullopt;
    return row;
  }

  // The row keeps just the digest, so the return value is the caller's one chance to see the
  // secret. It is handed out after the commit, when the key is already stored.
  StoreResult<std::string> insert(std::string_view principal) override {
    std::string secret = mint_secret();
    KeyDigest digest = key_digest_bytes(secret);
    auto txn = begin_write();
    if (!txn) return std::unexpected(txn.error());
    if (auto ok = put_row(*txn, digest, principal); !ok) return std::unexpected(ok.error());
    if (auto ok = txn->first.commit("commit create"); !ok) return std::unexpected(ok.error());
    return secret;
  }

  // Works on the table alone, through `remove_row`: a secret that exists just as a short-lived
  // file answers false.
  StoreResult<bool> revoke(std::string_view secret) override {
    auto removed = remove_row(key_digest_bytes(secret));
    if (!removed) return std::unexpected(removed.error());
    return removed->has_value();
  }

  StoreResult<std::optional<std::string>> revoke_by_id(std::string_view key_id) override {
    auto digest = parse_key_id(key_id);
    if (!digest) return std::unexpected(digest.error());
    return remove_row(*digest);
  }

  StoreResult<std::vector<KeyListing>> list_keys() override {
    std::vector<KeyListing> keys;
    auto walked = walk([&](std::string_view key, std::string_view principal) {
      keys.push_back(KeyListing{hex_of(key), std::string(principal)});
    });
    if (!walked) return std::unexpected(walked.error());
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.key_id < b.key_id; });
    return keys;
  }

  // Takes the number from the table's statistics without visiting rows, so rows with an invalid
  // principal count here although the listings leave them out.
  StoreResult<std::uint64_t> count() override {
    auto table = open_read_table();
    if (!table) return std::unexpected(table.error());
    auto txn = db_->begin_read("begin read tx");
    if (!txn) return std::unexpected(txn.error());
    MDB_stat st{};
    int rc = mdb_stat(txn->get(), *table, &st);
    if (rc != 0) return std::unexpected(lmdb_error(rc, "iter keys"));
    return static_cast<std::uint64_t>(st.ms_entries);
  }

  // Gives one entry per row, in digest order: a principal with two keys appears twice.
  StoreResult<std::vector<std::string>> list_principals() override {
    std::vector<std::string> principals;
    auto walked = walk([&](std::string_view, std::string_view principal) {
      principals.emplace_back(principal);
    });
    if (!walked) return std::unexpected(walked.error());
    return principals;
  }

  // Adds the key if its digest is not in the table yet. An existing row stays as it is even when
  // it names another principal: with the secret held by "a", a call for "b" answers false and "a"
  // keeps it. The check and the insert share one write transaction, so no other writer can come in
  // between.
  StoreResult<bool> ensure(std::string_view principal, std::string_view secret) override {
    KeyDigest digest = key_digest_bytes(secret);
    auto txn = begin_write();
    if (!txn) return std::unexpected(txn.error());
    auto existing = get_in(*txn, digest);
    if (!existing) return std::unexpected(existing.error());
    bool added = !existing->has_value();
    if (added) {
      if (auto ok = put_row(*txn, digest, principal); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = txn->first.commit("commit ensure_secret"); !ok) return std::unexpected(ok.error());
    return added;
  }

  StoreResult<void> register_secret(std::string_view principal, std::string_view secret,
                                    bool replace) override {
    if (auto ok = check_chosen_secret(secret); !ok) return ok;
    KeyDigest digest = key_digest_bytes(secret);
    auto txn = begin_write();
    if (!txn) return std::unexpected(txn.error());
    auto existing = get_in(*txn, digest);
    if (!existing) return std::unexpected(existing.error());
    // The view in `existing` points into LMDB pages and is valid until the next write in this
    // transaction, so the comparison comes before the removals and the put.
    if (*existing && **existing != principal) {
      return std::unexpected(StoreError(StoreErrorCode::Conflict, std::string(kSecretOfOtherPrincipal)));
    }
    auto& [write, table] = *txn;
    // With rows d1 and d2 for this principal and a new digest d3, replacing deletes d1 and d2 and
    // then stores d3. The single commit makes this one step: a failure before it leaves the old
    // keys in place.
    if (replace) {
      auto others = other_keys_of(write.get(), table, principal, digest);
      if (!others) return std::unexpected(others.error());
      for (const auto& other : *others) {
        MDB_val k = as_val(other);
        int rc = mdb_del(write.get(), table, &k, nullptr);
        if (rc != 0) return std::unexpected(lmdb_error(rc, "remove replaced key"));
      }
    }
    if (auto ok = put_row(*txn, digest, principal); !ok) return ok;
    return write.commit("commit register_secret");
  }

 private:
  using Write = std::pair<internal::WriteTxn, MDB_dbi>;

  StoreResult<Write> begin_write() {
    auto txn = db_->begin_write("begin write tx");
    if (!txn) return std::unexpected(txn.error());
    auto table = txn->open_table(kKeysTable, "open keys table");
    if (!table) return std::unexpected(table.error());
    return Write(std::move(*txn), *table);
  }

  // The principal bytes of the row of `digest` inside a write transaction.
  StoreResult<std::optional<std::string_view>> get_in(Write& txn, const KeyDigest& digest) {
    MDB_val k = as_val(digest_view(digest)), v{};
    int rc = mdb_get(txn.first.get(), txn.second, &k, &v);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc != 0) return std::unexpected(lmdb_error(rc, "get key"));
    return as_view(v);
  }

  StoreResult<void> put_row(Write& txn, const KeyDigest& digest, std::string_view principal) {
    MDB_val k = as_val(digest_view(digest)), v = as_val(principal);
    int rc = mdb_put(txn.first.get(), txn.second, &k, &v, 0);
    if (rc != 0) return std::unexpected(lmdb_error(rc, "insert key"));
    return {};
  }

  // Removes the row of `digest`, answering the principal it named.
  StoreResult<std::optional<std::string>> remove_row(const KeyDigest& digest) {
    auto txn = begin_write();
    if (!txn) return std::unexpected(txn.error());
    auto [write, table] = std::move(*txn);
    MDB_val k = as_val(digest_view(digest)), v{};
    std::optional<std::string> principal;
    int rc = mdb_get(write.get(), table, &k, &v);
    if (rc == 0) {
      // Copied before the delete, because the view points into a page that `mdb_del` may change.
      principal = std::string(as_view(v));
      rc = mdb_del(write.get(), table, &k, nullptr);
    }
    // A missing row is not an error: the transaction still commits, with no row changed, and the
    // answer is empty.
    if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(lmdb_error(rc, "remove key"));
    if (auto ok = write.commit("commit revoke"); !ok) return std::unexpected(ok.error());
    return principal;
  }

  // Opening the keystore commits the table, so a missing one is reported as corruption and not as
  // an empty keystore.
  StoreResult<MDB_dbi> open_read_table() {
    auto table = db_->find_table(kKeysTable, "open keys table");
    if (!table) return std::unexpected(table.error());
    if (!*table) return std::unexpected(StoreError(StoreErrorCode::Corrupt, std::string(kNoKeysTable)));
    return **table;
  }

  StoreResult<std::optional<std::string>> read_row(const KeyDigest& digest, const char* context) {
    auto table = open_read_table();
    if (!table) return std::unexpected(table.error());
    auto txn = db_->begin_read("begin read tx");
    if (!txn) return std::unexpected(txn.error());
    MDB_val k = as_val(digest_view(digest)), v{};
    int rc = mdb_get(txn->get(), *table, &k, &v);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc != 0) return std::unexpected(lmdb_error(rc, context));
    std::string_view principal = as_view(v);
    if (!text::is_valid_utf8(principal)) {
      internal::warn_skipped_row(kKeysTable, hex_of(digest_view(digest)), kNotUtf8Principal);
      return std::nullopt;
    }
    // The copy has to be made while `txn` is open, since the mapped bytes may be reused after it
    // ends.
    return std::string(principal);
  }

  // Calls `f(key bytes, principal)` for every decodable row in key order.
  template <class F>
  StoreResult<void> walk(F&& f) {
    auto table = open_read_table();
    if (!table) return std::unexpected(table.error());
    auto txn = db_->begin_read("begin read tx");
    if (!txn) return std::unexpected(txn.error());
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn->get(), *table, &cursor);
    if (rc != 0) return std::unexpected(lmdb_error(rc, "iter keys"));
    MDB_val k{}, v{};
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      if (!text::is_valid_utf8(as_view(v))) {
        internal::warn_skipped_row(kKeysTable, hex_of(as_view(k)), kNotUtf8Principal);
        continue;
      }
      // Both views are tied to the read transaction, so a callback must copy whatever it keeps.
      f(as_view(k), as_view(v));
    }
    // The cursor is closed before `rc` is examined, so both outcomes release it. `MDB_NOTFOUND` is
    // the normal end of the loop; another code means the walk stopped early.
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) return std::unexpected(lmdb_error(rc, "read entry"));
    return {};
  }

  // Keys of `principal`'s rows other than `keep`, collected before removal.
  StoreResult<std::vector<std::string>> other_keys_of(MDB_txn* txn, MDB_dbi table,
                                                      std::string_view principal, const KeyDigest& keep) {
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, table, &cursor);
    if (rc != 0) return std::unexpected(lmdb_error(rc, "iter keys"));
    // Rows are keyed by digest, so finding a principal's keys takes a full scan. The keys are
    // copied because the deletions that follow may change the pages they sit in.
    std::vector<std::string> others;
    MDB_val k{}, v{};
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      if (as_view(v) == principal && as_view(k) != digest_view(keep)) others.emplace_back(as_view(k));
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) return std::unexpected(lmdb_error(rc, "read entry"));
    return others;
  }

  std::shared_ptr<EmbeddedDb> db_;
  std::string short_lived_dir_;
  const time::Clock& clock_;
};

}  // namespace

StoreResult<std::shared_ptr<KeystoreBackend>> open_embedded_keystore(const std::string& path,
                                                                    const time::Clock& clock) {
  auto db = EmbeddedDb::open(path, "open " + path);
  if (!db) return std::unexpected(db.error());
  {
    // Committing the table here is what lets the read paths, which do not create it, work on a new
    // file. The inner scope ends the transaction before `db` is moved into the keystore.
    auto txn = (*db)->begin_write("begin write tx");
    if (!txn) return std::unexpected(txn.error());
    if (auto table = txn->open_table(kKeysTable, "open keys table"); !table) {
      return std::unexpected(table.error());
    }
    if (auto ok = txn->commit("commit init tx"); !ok) return std::unexpected(ok.error());
  }
  return std::make_shared<RedbKeystore>(std::move(*db), short_lived_dir(path), clock);
}

}  // namespace zelm::store
