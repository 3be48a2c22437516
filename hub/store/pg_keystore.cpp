/*
 * Keeps keys in one Postgres table that holds a digest of each secret beside its principal. A call
 * that is given a secret or a key id turns it into a digest first, then runs a single statement on
 * a connection borrowed from the shared pool. The secret itself is never sent to the database, so
 * insert's return value is the one chance to obtain a minted one. init_pg_keystore creates the
 * table, while make_pg_keystore just wraps the pool.
 */
#include "hub/store/pg_keystore.h"

#include <fmt/format.h>

#include <pqxx/binarystring>
#include <pqxx/nontransaction>
#include <pqxx/result>

#include "base/crypto/hex.h"

namespace zelm::store {
namespace {

constexpr const char* kLookup = "SELECT principal FROM keystore WHERE key_digest = $1";
// Has no ON CONFLICT clause, unlike kEnsure: a digest already present raises a unique violation,
// which pg_error maps to Conflict.
constexpr const char* kInsert = "INSERT INTO keystore (key_digest, principal) VALUES ($1, $2)";
constexpr const char* kRevoke = "DELETE FROM keystore WHERE key_digest = $1";
// RETURNING yields the principal from the delete itself, so no other hub can remove the row
// between a read and the delete.
constexpr const char* kRevokeById = "DELETE FROM keystore WHERE key_digest = $1 RETURNING principal";
constexpr const char* kListKeys = "SELECT key_digest, principal FROM keystore ORDER BY key_digest";
constexpr const char* kCount = "SELECT count(*) FROM keystore";
// Has neither DISTINCT nor ORDER BY: a principal with two keys comes back twice, and the order is
// up to the database.
constexpr const char* kListPrincipals = "SELECT principal FROM keystore";
constexpr const char* kEnsure =
    "INSERT INTO keystore (key_digest, principal) VALUES ($1, $2) ON CONFLICT (key_digest) DO NOTHING";

pqxx::binarystring bytea(const KeyDigest& digest) { return pqxx::binarystring(digest.data(), digest.size()); }

// key_digest is the primary key, so there is at most one row; none means an unknown key, which is
// an answer and not an error.
std::optional<std::string> principal_of(const pqxx::result& rows) {
  if (rows.empty()) return std::nullopt;
  return rows[0][0].as<std::string>();
}

class PgKeystore final : public KeystoreBackend {
 public:
  explicit PgKeystore(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

  std::string debug_string() const override {
    return fmt::format("PgKeystore {{ pool: {} }}", pool_->debug_string());
  }

  StoreResult<std::optional<std::string>> lookup(std::string_view secret) override {
    KeyDigest digest = key_digest_bytes(secret);
    return pool_->run("keystore lookup", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      return principal_of(tx.exec_params(kLookup, bytea(digest)));
    });
  }

  StoreResult<std::string> insert(std::string_view principal) override {
    std::string secret = mint_secret();
    KeyDigest digest = key_digest_bytes(secret);
    auto done = pool_->run("keystore insert", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      tx.exec_params(kInsert, bytea(digest), std::string(principal));
    });
    if (!done) return std::unexpected(done.error());
    return secret;
  }

  StoreResult<bool> revoke(std::string_view secret) override {
    KeyDigest digest = key_digest_bytes(secret);
    return pool_->run("keystore revoke", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      return tx.exec_params(kRevoke, bytea(digest)).affected_rows() > 0;
    });
  }

  StoreResult<std::optional<std::string>> revoke_by_id(std::string_view key_id) override {
    auto digest = parse_key_id(key_id);
    // A malformed id fails here before a connection is taken, whereas a well-formed id that
    // matches no row gives nullopt.
    if (!digest) return std::unexpected(digest.error());
    return pool_->run("keystore revoke_by_id", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      return principal_of(tx.exec_params(kRevokeById, bytea(*digest)));
    });
  }

  StoreResult<std::vector<KeyListing>> list_keys() override {
    return pool_->run("keystore list_keys", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      std::vector<KeyListing> keys;
      for (const auto& row : tx.exec(kListKeys)) {
        pqxx::binarystring digest(row[0]);
        keys.push_back(KeyListing{crypto::hex_encode({digest.data(), digest.size()}), row[1].as<std::string>()});
      }
      return keys;
    });
  }

  StoreResult<std::uint64_t> count() override {
    return pool_->run("keystore count", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      auto n = tx.exec(kCount)[0][0].as<std::int64_t>();
      // count(*) is a signed bigint; converting a negative value directly would turn -1 into
      // 18446744073709551615, so it is clamped to 0.
      return n < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
    });
  }

  StoreResult<std::vector<std::string>> list_principals() override {
    return pool_->run("keystore list_principals", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      std::vector<std::string> principals;
      for (const auto& row : tx.exec(kListPrincipals)) principals.push_back(row[0].as<std::string>());
      return principals;
    });
  }

  // True means a new row. False means the digest was there already, perhaps under another
  // principal, which stays: ensuring bob with a secret that mallory holds returns false, and
  // lookup still answers mallory.
  StoreResult<bool> ensure(std::string_view principal, std::string_view secret) override {
    KeyDigest digest = key_digest_bytes(secret);
    return pool_->run("ensure keystore key", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      return tx.exec_params(kEnsure, bytea(digest), std::string(principal)).affected_rows() > 0;
    });
  }

 private:
  std::shared_ptr<PgPool> pool_;
};

}  // namespace

// Concurrent CREATE TABLE IF NOT EXISTS statements can still collide in Postgres's catalogs, so
// replicas starting together take turns on the lock.
StoreResult<void> init_pg_keystore(PgPool& pool) {
  return exec_schema_locked(pool, kKeystoreLockKey, std::string(kKeystoreSchema), "apply keystore schema");
}

std::shared_ptr<KeystoreBackend> make_pg_keystore(std::shared_ptr<PgPool> pool) {
  return std::make_shared<PgKeystore>(std::move(pool));
}

}  // namespace zelm::store
