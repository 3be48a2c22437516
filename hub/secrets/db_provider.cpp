/*
 * Runs secret operations as blocking jobs: DbProvider packs the arguments and a shared_ptr to
 * Shared into a lambda, and free functions do the store and crypto work on the pool. A put draws a
 * data key, seals key and value with db::seal, and writes row and pointer together; a get follows
 * the pointer to the row and opens the two layers with db::open_sealed. Both directions pass the
 * row key "<name>/<version>" as associated data, so they must build it identically. The stripe
 * locks in Shared order the writes of puts against removes.
 */
#include "hub/secrets/db_provider.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "base/crypto/aead.h"
#include "base/crypto/base64.h"
#include "base/json/decode.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "net/runtime/run_blocking.h"

namespace zelm::secrets {
namespace {

constexpr std::string_view kTarget = "zelm_hub::secrets";
constexpr std::string_view kBadPointerSkipped = "secrets: db pointer row does not parse; skipped in the listing";
// Nonce and tag add up to 40 bytes, the size of a sealed empty value and so the shortest blob
// open_sealed accepts.
constexpr std::size_t kNonceLen = 24;
constexpr std::size_t kTagLen = 16;
// Plaintexts from 2^38 - 64 bytes on cannot be sealed by one AEAD call.
constexpr std::uint64_t kMaxSealBytes = (std::uint64_t{1} << 38) - 64;

SecretError backend(std::string message) { return SecretError::backend(SecretBackendKind::Db, std::move(message)); }

// The "kv: " prefix tells a store failure apart from unreadable stored data, whose texts start
// with "row: ".
SecretError kv_error(const store::StoreError& e) { return backend("kv: " + e.one_line()); }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not read
// again.
void zero(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// A version row as stored: created_at is in milliseconds, and wrapped_key and ciphertext are still
// Base64 text around sealed blobs.
struct Row {
  std::string version;
  std::uint64_t created_at = 0;
  std::string wrapped_key;
  std::string ciphertext;
};

// The result leaves through the captured string; the bool only signals success to decode_text.
// Unknown members are ignored, so a pointer with extra members still parses, while a missing
// "current" is an error.
SecretResult<std::string> parse_pointer(std::string_view bytes) {
  std::string current;
  auto decoded = json::decode_text(bytes, [&](const json::Value& v) -> std::expected<bool, json::ParseError> {
    json::ObjectReader r(v, "struct Pointer", json::ObjectReader::Unknown::Ignore);
    r.required("current", current);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return true;
  });
  if (!decoded) return std::unexpected(backend("row: " + decoded.error().message()));
  return current;
}

SecretResult<Row> parse_row(std::string_view bytes) {
  Row row;
  auto decoded = json::decode_text(bytes, [&](const json::Value& v) -> std::expected<bool, json::ParseError> {
    json::ObjectReader r(v, "struct Row", json::ObjectReader::Unknown::Ignore);
    r.required("version", row.version);
    r.required("created_at", row.created_at);
    r.required("wrapped_key", row.wrapped_key);
    r.required("ciphertext", row.ciphertext);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return true;
  });
  if (!decoded) return std::unexpected(backend("row: " + decoded.error().message()));
  return row;
}

std::string pointer_json(std::string_view version) {
  json::Value v = json::Value::object();
  v.as_object().insert_or_assign("current", json::Value(std::string(version)));
  return json::to_string(v);
}

std::string row_json(const Row& row) {
  json::Value v = json::Value::object();
  auto& o = v.as_object();
  o.insert_or_assign("version", json::Value(row.version));
  o.insert_or_assign("created_at", json::Value(row.created_at));
  o.insert_or_assign("wrapped_key", json::Value(row.wrapped_key));
  o.insert_or_assign("ciphertext", json::Value(row.ciphertext));
  return json::to_string(v);
}

// A clock before the epoch counts as 0: -5 becomes 0 instead of wrapping to a huge unsigned
// number.
std::uint64_t clamp_ms(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

// Serialises puts and removes of one name within the process (names that
// share a stripe wait for each other too, which costs nothing here).
class NameLocks {
 public:
  // The hash modulo 64 picks the stripe, so one name maps to the same mutex for the life of the
  // process. The array is fixed, so no lock is created or freed while another thread waits on it.
  std::mutex& of(std::string_view name) { return stripes_[std::hash<std::string_view>{}(name) % stripes_.size()]; }

 private:
  std::array<std::mutex, 64> stripes_;
};

// State used by the provider and its jobs. Each job holds its own shared_ptr to it, so the store
// handle, key and locks outlive the provider if a job is still running. The clock and random
// source are plain references and are not kept alive.
struct Shared {
  std::shared_ptr<store::KvStore> kv;
  MasterKey key;
  const time::Clock& clock;
  crypto::Random& random;
  NameLocks locks;
};

// Resolves the version, loads its row, unwraps the data key with the master key, then opens the
// value with the data key. It takes no lock. A reference that names a version skips the pointer,
// so older versions stay readable after a newer put.
SecretResult<std::string> read_value(Shared& s, const SecretRef& ref) {
  std::string version;
  if (ref.version) {
    version = *ref.version;
  } else {
    auto pointer = s.kv->get(kSecretsNamespace, ref.name);
    if (!pointer) return std::unexpected(kv_error(pointer.error()));
    // Two levels: the outer result is a store failure, the inner optional is a key that is absent.
    // Only the second becomes NotFound.
    if (!*pointer) return std::unexpected(SecretError::not_found(ref.text()));
    auto current = parse_pointer(**pointer);
    if (!current) return std::unexpected(current.error());
    version = std::move(*current);
  }
  // Name "k" and version "1700000000123-000a" give "k/1700000000123-000a". write_value must build
  // the same text, because it is both the store key and the associated data.
  std::string row_key = ref.name + "/" + version;
  auto stored = s.kv->get(kSecretsNamespace, row_key);
  if (!stored) return std::unexpected(kv_error(stored.error()));
  // A pointer whose row is gone ends here too. The text is that of the reference as asked, without
  // the version found through the pointer.
  if (!*stored) return std::unexpected(SecretError::not_found(ref.text()));
  auto row = parse_row(**stored);
  if (!row) return std::unexpected(row.error());
  // The associated data names the row's own key; a row whose member says
  // otherwise was moved or edited.
  if (row->version != version) return std::unexpected(backend("row: version mismatch"));
  const std::string& aad = row_key;
  auto wrapped = crypto::base64_decode(row->wrapped_key);
  if (!wrapped) return std::unexpected(backend("row: wrapped_key is not base64"));
  auto data_key = db::open_sealed(s.key.bytes(), aad, *wrapped);
  if (!data_key) return std::unexpected(data_key.error());
  // Must come before the copy below: a longer key would overrun the 32-byte array and a shorter
  // one would leave part of it unset.
  if (data_key->size() != 32) {
    zero(*data_key);
    return std::unexpected(backend("row: data key length"));
  }
  std::array<std::uint8_t, 32> dk;
  std::copy(data_key->begin(), data_key->end(), dk.begin());
  zero(*data_key);
  auto ciphertext = crypto::base64_decode(row->ciphertext);
  if (!ciphertext) {
    // From here on the data key is in memory, so this early return wipes it as the normal path
    // does.
    OPENSSL_cleanse(dk.data(), dk.size());
    return std::unexpected(backend("row: ciphertext is not base64"));
  }
  auto plain = db::open_sealed(dk, aad, *ciphertext);
  OPENSSL_cleanse(dk.data(), dk.size());
  if (!plain) return std::unexpected(plain.error());
  if (!text::is_valid_utf8(*plain)) {
    zero(*plain);
    return std::unexpected(backend("row: value is not UTF-8"));
  }
  // The value has to be copied out before the decrypted buffer is wiped.
  std::string value = *plain;
  zero(*plain);
  return value;
}

// Order matters: the version must be known before sealing, because the row key built from it is
// the associated data of both blobs. Nothing is stored until both seals have succeeded, so a
// failed put leaves the old pointer in force.
SecretResult<SecretRef> write_value(Shared& s, const std::string& name, std::string value) {
  std::array<std::uint8_t, 32> dk{};
  std::array<std::uint8_t, 2> suffix_bytes{};
  if (!s.random.fill(suffix_bytes) || !s.random.fill(dk)) {
    zero(value);
    return std::unexpected(backend("encrypt failed"));
  }
  // The first byte is the high one: 0x01 and 0x0a give 0x010a, printed as "010a". The random
  // suffix makes it unlikely that two puts in one millisecond share a version.
  auto suffix = static_cast<std::uint16_t>((suffix_bytes[0] << 8) | suffix_bytes[1]);
  std::string version = db::version_text(s.clock.wall_ms(), suffix);
  std::string row_key = name + "/" + version;
  auto wrapped = db::seal(s.key.bytes(), row_key,
                          std::string_view(reinterpret_cast<const char*>(dk.data()), dk.size()), s.random);
  // Starts out as an error so that the value is sealed only if wrapping worked, and both results
  // are checked after the key and the plaintext have been wiped.
  SecretResult<std::string> sealed = std::unexpected(backend("encrypt failed"));
  if (wrapped) sealed = db::seal(dk, row_key, value, s.random);
  OPENSSL_cleanse(dk.data(), dk.size());
  zero(value);
  if (!wrapped) return std::unexpected(wrapped.error());
  if (!sealed) return std::unexpected(sealed.error());
  // created_at is a second clock reading, so it may differ from the milliseconds in the version
  // text.
  Row row{version, clamp_ms(s.clock.wall_ms()), crypto::base64_encode(*wrapped), crypto::base64_encode(*sealed)};
  std::string row_text = row_json(row);
  std::string pointer_text = pointer_json(version);
  // Row and pointer travel in one batch so that the pointer is not written without the row it
  // names.
  const store::KvEntry batch[] = {
      {kSecretsNamespace, row_key, row_text},
      {kSecretsNamespace, name, pointer_text},
  };
  // Sealing needs no lock, only the write does. Without it a remove could scan before this batch
  // and delete after it, taking the new pointer away but leaving the new row.
  std::lock_guard lock(s.locks.of(name));
  if (auto ok = s.kv->put_batch(batch); !ok) return std::unexpected(kv_error(ok.error()));
  // The returned reference carries the version, so it keeps meaning this value after later puts.
  return SecretRef{.name = name, .vault = std::nullopt, .version = version, .scheme = SecretBackendKind::Db};
}

// The lock spans the pointer check, the scan and the delete batch, so no put of the same name can
// add a row between the scan and the delete. A name without a pointer is NotFound, and nothing is
// deleted.
SecretResult<void> remove_secret(Shared& s, const std::string& name) {
  std::lock_guard lock(s.locks.of(name));
  auto pointer = s.kv->get(kSecretsNamespace, name);
  if (!pointer) return std::unexpected(kv_error(pointer.error()));
  if (!*pointer) return std::unexpected(SecretError::not_found("db://" + name));
  auto rows = s.kv->scan(kSecretsNamespace);
  if (!rows) return std::unexpected(kv_error(rows.error()));
  // The slash keeps names apart: for "a" the prefix "a/" matches "a/1700000000123-000a" but not
  // "a.b" or its rows.
  std::string prefix = name + "/";
  std::vector<store::KvEntry> batch;
  // The trailing true marks the entry as a deletion; the value is left empty.
  batch.push_back({kSecretsNamespace, name, "", true});
  for (const auto& pair : *rows) {
    if (pair.key.starts_with(prefix)) batch.push_back({kSecretsNamespace, pair.key, "", true});
  }
  if (auto ok = s.kv->put_batch(batch); !ok) return std::unexpected(kv_error(ok.error()));
  return {};
}

// Works from a single scan, which supplies both the pointers and the rows they name, so no further
// store call is made per secret. Nothing is decrypted.
SecretResult<std::vector<SecretMeta>> list_secrets(Shared& s) {
  auto rows = s.kv->scan(kSecretsNamespace);
  if (!rows) return std::unexpected(kv_error(rows.error()));
  std::vector<SecretMeta> out;
  for (const auto& pair : *rows) {
    // A slash marks a version row. Telling the two kinds apart this way relies on secret names
    // having no slash.
    if (pair.key.find('/') != std::string::npos) continue;
    auto current = parse_pointer(pair.value);
    if (!current) {
      log::warn(kTarget, kBadPointerSkipped, {{"name", pair.key}, {"error", current.error().message()}});
      continue;
    }
    SecretMeta meta{.created_at = std::nullopt, .name = pair.key, .version = *current, .scheme = SecretBackendKind::Db};
    std::string row_key = pair.key + "/" + *current;
    // The binary search relies on the scan being in ascending byte order of the keys.
    auto it = std::lower_bound(rows->begin(), rows->end(), row_key,
                               [](const store::KvPair& p, const std::string& k) { return p.key < k; });
    if (it != rows->end() && it->key == row_key) {
      // A row that is missing or does not parse only leaves created_at empty; the secret is still
      // listed, because its pointer is readable.
      if (auto row = parse_row(it->value)) meta.created_at = row->created_at;
    }
    out.push_back(std::move(meta));
  }
  return out;
}

// Moves store and crypto work off the calling executor. The jobs own their arguments and a
// reference to Shared, so they do not touch the provider object while they run.
class DbProvider final : public SecretProvider {
 public:
  DbProvider(std::shared_ptr<Shared> shared, runtime::BlockingPool& pool) : shared_(std::move(shared)), pool_(pool) {}

  SecretBackendKind kind() const override { return SecretBackendKind::Db; }

  SecretTask<std::string> get(SecretRef ref) override {
    auto job = [s = shared_, ref = std::move(ref)] { return read_value(*s, ref); };
    co_return co_await runtime::run_blocking(pool_, std::move(job));
  }
  SecretTask<SecretRef> put(std::string name, std::string value) override {
    // mutable lets the job move the value on into write_value, which wipes the string it receives.
    auto job = [s = shared_, name = std::move(name), value = std::move(value)]() mutable {
      return write_value(*s, name, std::move(value));
    };
    co_return co_await runtime::run_blocking(pool_, std::move(job));
  }
  SecretTask<void> remove(std::string name) override {
    auto job = [s = shared_, name = std::move(name)] { return remove_secret(*s, name); };
    co_return co_await runtime::run_blocking(pool_, std::move(job));
  }
  SecretTask<std::vector<SecretMeta>> list() override {
    auto job = [s = shared_] { return list_secrets(*s); };
    co_return co_await runtime::run_blocking(pool_, std::move(job));
  }

 private:
  std::shared_ptr<Shared> shared_;
  runtime::BlockingPool& pool_;
};

}  // namespace

MasterKey::~MasterKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Moving an array copies its bytes, so the source is wiped to leave the key in the new object
// alone.
MasterKey::MasterKey(MasterKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

// Trims, decodes, checks the length, then copies into a fixed array. The intermediate buffers are
// wiped on the way out; the caller's text is only viewed, so wiping that is up to the caller.
std::expected<MasterKey, std::string> parse_master_key(std::string_view text) {
  auto decoded = crypto::base64_decode(text::trim_unicode_space(text));
  if (!decoded) return std::unexpected(std::string(kMasterKeyVar) + " is not valid base64");
  if (decoded->size() != 32) {
    std::size_t n = decoded->size();
    zero(*decoded);
    return std::unexpected(fmt::format("{} must decode to {} bytes, got {}", kMasterKeyVar, 32, n));
  }
  std::array<std::uint8_t, 32> bytes;
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  zero(*decoded);
  MasterKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

std::shared_ptr<SecretProvider> make_db_provider(std::shared_ptr<store::KvStore> kv, MasterKey key,
                                                 runtime::BlockingPool& pool, const time::Clock& clock,
                                                 crypto::Random& random) {
  // NameLocks holds mutexes and cannot be moved, so Shared is built in place, with {} creating the
  // locks inside it.
  auto shared = std::shared_ptr<Shared>(new Shared{std::move(kv), std::move(key), clock, random, {}});
  return std::make_shared<DbProvider>(std::move(shared), pool);
}

namespace db {

// Each call draws a new nonce and puts it in front of the output, so the blob carries what
// open_sealed needs besides the key and the associated data.
SecretResult<std::string> seal(const std::array<std::uint8_t, 32>& key, std::string_view aad,
                               std::string_view plaintext, crypto::Random& random) {
  if (plaintext.size() >= kMaxSealBytes) return std::unexpected(backend("encrypt failed"));
  crypto::XChaChaNonce nonce;
  if (!random.fill(nonce)) return std::unexpected(backend("encrypt failed"));
  auto sealed = crypto::xchacha20_poly1305_seal(
      key, nonce, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()));
  if (!sealed) return std::unexpected(backend("encrypt failed"));
  std::string out(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return out;
}

SecretResult<std::string> open_sealed(const std::array<std::uint8_t, 32>& key, std::string_view aad,
                                      std::string_view blob) {
  // Also keeps the nonce copy below in range. A blob of 39 bytes fails here; one of 40 goes on and
  // can open to an empty value.
  if (blob.size() < kNonceLen + kTagLen) return std::unexpected(backend(std::string(kDecryptFailed)));
  crypto::XChaChaNonce nonce;
  std::copy(blob.begin(), blob.begin() + kNonceLen, nonce.begin());
  // Ciphertext and tag stay joined, the form in which seal appended them.
  auto rest = blob.substr(kNonceLen);
  auto opened = crypto::xchacha20_poly1305_open(
      key, nonce, std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()));
  if (!opened) return std::unexpected(backend(std::string(kDecryptFailed)));
  std::string out(reinterpret_cast<const char*>(opened->data()), opened->size());
  if (!opened->empty()) OPENSSL_cleanse(opened->data(), opened->size());
  return out;
}

// Zero padding makes byte order follow time order: 5 becomes "0000000000005", which sorts before
// "1700000000123". Counts above 13 digits are written in full, not cut.
std::string version_text(std::int64_t wall_ms, std::uint16_t suffix) {
  return fmt::format("{:013}-{:04x}", clamp_ms(wall_ms), suffix);
}

}  // namespace db

}  // namespace zelm::secrets
