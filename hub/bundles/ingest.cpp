/*
 * Takes an uploaded bundle from raw bytes to stored objects and an answer. ingest_bundle refuses
 * bad ids and sizes, hashes the body and compares the digest with the stored one; a match is
 * answered from the store, anything else is checked completely in memory by check_archive before
 * persist writes the first object. Hashing and checking run on a blocking pool if one is given.
 * IngestBudget limits concurrent ingests and their reserved bytes through shared atomics, and
 * check_archive draws on it through the ticket in its input. IdLocks supplies one-permit
 * semaphores by agent id, which ingest_bundle does not take itself.
 */
#include "hub/bundles/ingest.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <span>

#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/log/log.h"
#include "base/crypto/sha256.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "hub/bundles/archive.h"
#include "hub/guards/vault/vault.h"
#include "net/runtime/run_blocking.h"

namespace zelm::bundles {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "zelm_hub::bundles";
// The longest name component every store backend holds (a file name on disk).
constexpr std::size_t kMaxNameBytes = 255;
// The most rule names a refusal of the personal-data scan lists.
constexpr std::size_t kMaxNamedMatches = 64;
using Outcome = std::expected<BundleIngestResult, BundleError>;

std::unexpected<BundleError> refuse(BundleErrorKind kind, std::string message) {
  return std::unexpected(BundleError{kind, std::move(message)});
}

BundleError io(std::string message) { return BundleError{BundleErrorKind::Io, std::move(message)}; }

// No result means the file is accepted, which is also the answer when there is no vault. The lossy
// UTF-8 copy serves the matching only; the bytes that get stored are not altered.
std::optional<BundleError> scan(const std::string& path, const std::string& content, const vault::Vault* vault) {
  if (vault == nullptr) return std::nullopt;
  std::vector<vault::Match> matches = vault->matched_rules(text::utf8_lossy(content));
  if (matches.empty()) return std::nullopt;
  // One rule name per match, the first kMaxNamedMatches of them: a corpus
  // full of matches must not make the refusal as large as the corpus.
  std::string rules;
  // With 70 matches the text lists 64 names and then "6 more", while the count in front still says
  // 70. A rule that matched twice is named twice.
  const std::size_t named = std::min(matches.size(), kMaxNamedMatches);
  for (std::size_t i = 0; i < named; ++i) {
    if (!rules.empty()) rules += ", ";
    rules += matches[i].rule;
  }
  if (matches.size() > named) rules += ", \xe2\x80\xa6 " + std::to_string(matches.size() - named) + " more";
  return BundleError{BundleErrorKind::Invalid, "corpus file '" + path + "' contains " + std::to_string(matches.size()) +
                                                   " PII match(es) \xe2\x80\x94 publisher's vault rejects (rules: " +
                                                   rules + ")"};
}

// The unchanged upload, answered from the stored objects.
asio::awaitable<Outcome> unchanged(blob::BlobStore& store, const std::string& agent_id) {
  std::optional<BundleMeta> meta = co_await read_meta(store, agent_id);
  // The digest can match without a meta.json, because ingest_bundle looks for a digest even when
  // read_meta found nothing. Such a bundle is reported as an Io error, not answered from partial
  // data.
  if (!meta) {
    co_return std::unexpected(io("sha matches but meta.json missing \xe2\x80\x94 bundle is incomplete"));
  }
  std::optional<std::string> stored = co_await read_extracted_file(store, agent_id, "bot.json");
  if (!stored) co_return std::unexpected(io("read cached bot.json: absent"));
  auto manifest = decode_manifest(*stored);
  if (!manifest) co_return std::unexpected(io("parse cached bot.json: " + manifest.error()));
  std::string name = manifest->instructions_file.value_or("instructions.md");
  std::optional<std::string> instructions = co_await read_extracted_file(store, agent_id, name);
  if (!instructions) co_return std::unexpected(io("read cached instructions: " + name + " absent"));
  BundleIngestResult out;
  out.agent_id = agent_id;
  out.bot_name = meta->bot_name;
  out.sha256 = meta->sha256;
  out.manifest = agent_manifest_from_bundle(agent_id, *manifest, text::utf8_lossy(*instructions));
  // The meta that check_archive fills in has no corpus file count, so a repeated upload reports 0
  // here.
  out.knowledge_base = kb_import_status(agent_id, meta->has_corpus, 0);
  out.size = meta->size;
  out.file_count = meta->file_count;
  out.has_corpus = meta->has_corpus;
  out.sealed = meta->sealed;
  out.idempotent_noop = true;
  out.schema_version = meta->schema_version;
  co_return out;
}

std::unexpected<BundleError> persist_failure(const Error& error, std::string_view context) {
  return std::unexpected(io("persist bundle: " + std::string(context) + ": " + error.one_line()));
}

// A fresh generation name: "g" and 16 hex digits (random, or the clock's
// nanoseconds where no random bytes can be had).
std::string new_generation() {
  std::uint8_t bytes[8] = {};
  if (!crypto::random_bytes(std::span<std::uint8_t>(bytes))) {
    // The lowest byte of the clock goes first, so a count of 0x0102 would give
    // "g0201000000000000".
    auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    for (std::uint8_t& b : bytes) {
      b = static_cast<std::uint8_t>(now);
      now >>= 8;
    }
  }
  return "g" + crypto::hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// Writes the bundle as a fresh generation beside the served one, then
// replaces meta.json (naming it) in one write: until then readers see the
// earlier bundle, and a failure removes what was written. The earlier
// generation's objects go last; a failure there only leaves them behind.
asio::awaitable<std::expected<void, BundleError>> persist(blob::BlobStore& store, const IngestInput& input,
                                                          const CheckedBundle& checked) {
  const std::string& id = input.agent_id;
  BundleMeta meta = checked.meta;
  // The name must differ from the served generation's: a failed write deletes everything below the
  // new root, and the final clean-up spares that root alone.
  meta.generation = new_generation();
  const std::string root = bundle_root(id, &meta);
  // The lambda is called and awaited within one expression, which keeps the closure and its
  // captured references alive until the coroutine ends. Storing the awaitable and awaiting it
  // later would leave them dangling.
  auto written = co_await [&]() -> asio::awaitable<std::expected<void, BundleError>> {
    for (const auto& [path, content] : checked.kept) {
      if (auto put = co_await store.put(root + "/extracted/" + path, content); !put) {
        co_return persist_failure(put.error(), "write extracted/" + path);
      }
    }
    // The archive is kept exactly as uploaded, whereas the extracted bot.json is the normalised
    // text from check_archive.
    if (auto put = co_await store.put(root + "/" + std::string(kArchiveObject), input.body); !put) {
      co_return persist_failure(put.error(), "write bundle.bot.tar.gz");
    }
    // ingest_bundle reads this object on the next upload to recognise an unchanged body.
    if (auto put = co_await store.put(root + "/" + std::string(kDigestObject), meta.sha256); !put) {
      co_return persist_failure(put.error(), "write sha256");
    }
    // Has to stay the last write, because the objects it makes visible must already exist.
    if (auto put = co_await store.put(bundle_key(id, kMetaObject), encode_meta(meta)); !put) {
      co_return persist_failure(put.error(), "write meta.json");
    }
    co_return std::expected<void, BundleError>{};
  }();
  // The result of the deletion is dropped, so the caller hears about the write that failed and not
  // about the clean-up.
  if (!written) {
    (void)co_await store.delete_prefix(root);
    co_return written;
  }
  // The new bundle is already being served at this point, so nothing from here on may be reported
  // as a failure; even a failed listing ends in success.
  auto listed = co_await store.list(bundle_prefix(id));
  if (!listed) co_return std::expected<void, BundleError>{};
  const std::string meta_key = bundle_key(id, kMetaObject);
  for (const blob::BlobEntry& entry : *listed) {
    // The added slash limits the match to whole components. Everything else listed under the id's
    // prefix is removed, whichever generation it belongs to.
    if (entry.key == meta_key || entry.key.starts_with(root + "/")) continue;
    // Stopping at the first failure gives one warning instead of one per object. The next bundle
    // persisted for this id lists the prefix again and gets another chance to remove the rest.
    if (auto removed = co_await store.remove(entry.key); !removed) {
      log::warn(kTarget, "earlier bundle objects left behind", {{"error", removed.error().one_line()}});
      break;
    }
  }
  co_return std::expected<void, BundleError>{};
}

// Without a pool the job runs right here and blocks the calling thread. The job is held by value,
// but whatever it captures by reference must outlive the await.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_thread(runtime::BlockingPool* pool, F job) {
  if (pool == nullptr) co_return job();
  co_return co_await runtime::run_blocking(*pool, std::move(job));
}

// Why the store cannot hold `path` beside the files already kept (a name
// component too long, a file where another path needs a directory, or the
// reverse), or none.
std::optional<std::string> unstorable(std::string_view path, const std::set<std::string, std::less<>>& files,
                                      const std::set<std::string, std::less<>>& dirs) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    // Counts bytes, not characters, so a name in a multi-byte script reaches the limit with fewer
    // characters.
    if (end - start > kMaxNameBytes) return "a name component is longer than " + std::to_string(kMaxNameBytes) + " bytes";
    if (slash == std::string_view::npos) break;
    // If "corpus/a.md" is already kept, "corpus/a.md/b.md" is refused here. In the opposite order,
    // the dirs lookup after the loop catches the same clash.
    if (files.contains(path.substr(0, slash))) return "'" + std::string(path.substr(0, slash)) + "' is also a file";
    start = slash + 1;
  }
  if (dirs.contains(path)) return "it is also a directory of another file";
  return std::nullopt;
}

}  // namespace

// Covers the compressed bytes as received, so the same files packed into different bytes count as
// a new upload.
std::string body_digest(std::string_view body) { return crypto::hex_encode(crypto::sha256(body)); }

// Walks the archive once and stops at the first refusal, without touching the store. The manifest
// is judged after the loop because bot.json may stand anywhere in the archive.
std::expected<CheckedBundle, BundleError> check_archive(const IngestInput& input, std::string digest,
                                                        const vault::Vault* vault) {
  CheckedBundle out;
  std::optional<std::string> manifest_bytes;
  std::optional<std::string> instructions;
  std::uint32_t file_count = 0;
  std::uint64_t total = 0;
  bool has_corpus = false;
  std::set<std::string, std::less<>> files, dirs;  // what the store will hold, to refuse a clash up front
  ArchiveReader reader(input.body);
  while (true) {
    auto entry = reader.next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) break;
    // Skipped before the path is looked at, so such an entry is neither refused for its name nor
    // counted.
    if ((*entry)->kind == EntryKind::Other) continue;
    std::string path = bundle_path((*entry)->path);
    if (path.empty()) continue;
    if (!is_safe_path(path)) {
      return refuse(BundleErrorKind::Invalid,
                    "rejected unsafe path '" + path + "': absolute, dotfile, traversal, or banned dir");
    }
    // A directory must pass the path check, but it is not stored, counted or compared with the
    // layout.
    if ((*entry)->kind == EntryKind::Directory) continue;
    // The caps are tested on the declared size, before any content is read into memory.
    const std::uint64_t size = (*entry)->declared_size;
    if (size > kMaxFileBytes) {
      return refuse(BundleErrorKind::TooLarge, "file '" + path + "' is " + std::to_string(size) + " bytes (cap " +
                                                   std::to_string(kMaxFileBytes) + ")");
    }
    // Saturates instead of wrapping around. Under the present caps the sum cannot pass
    // 157,286,400, so this matters only if they are raised enormously. Two files of 52,428,800
    // bytes just fit the total; one more byte is refused.
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    if (total > kMaxTotalBytes) {
      return refuse(BundleErrorKind::TooLarge, "total bundle exceeds " + std::to_string(kMaxTotalBytes) + " bytes");
    }
    if (!is_allowed_path(path)) return refuse(BundleErrorKind::Invalid, "rejected path '" + path + "': not in allowlist");
    if (out.kept.size() >= kMaxKeptFiles) {
      return refuse(BundleErrorKind::TooLarge, "bundle holds more than " + std::to_string(kMaxKeptFiles) + " files");
    }
    if (auto why = unstorable(path, files, dirs)) {
      return refuse(BundleErrorKind::Invalid, "rejected path '" + text::utf8_lossy(path) + "': the store cannot hold it (" + *why + ")");
    }
    files.insert(path);
    // Records every parent: "corpus/a/b.md" adds "corpus" and "corpus/a".
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      dirs.insert(path.substr(0, slash));
    }
    // Reserved before the read, so the memory is accounted for before it is used. The bytes stay
    // reserved until the ticket is destroyed, also when a later check refuses the bundle. A null
    // ticket means no accounting.
    if (input.ticket != nullptr && !input.ticket->reserve(size)) {
      return refuse(BundleErrorKind::Busy, std::string(kIngestBusy));
    }
    auto content = reader.read_content(path, size);
    if (!content) return std::unexpected(std::move(content.error()));
    // Held back from the kept files, since a rewritten bot.json is added after the loop.
    if (path == "bot.json") {
      manifest_bytes = std::move(*content);
      continue;
    }
    if (path == "instructions.md") {
      // The lossy copy goes into the agent manifest; the original bytes are still what is kept for
      // the store.
      instructions = text::utf8_lossy(*content);
    } else if (is_corpus_path(path)) {
      // A pdf skips the scan but still counts as a corpus file.
      if (is_corpus_text(path)) {
        if (auto refused = scan(path, *content, vault)) return std::unexpected(std::move(*refused));
      }
      ++out.corpus_file_count;
      has_corpus = true;
    }
    ++file_count;
    out.kept.emplace_back(std::move(path), std::move(*content));
  }
  if (!manifest_bytes) return refuse(BundleErrorKind::Invalid, "missing required bot.json (spec \xc2\xa7" "2)");
  auto manifest = decode_manifest(*manifest_bytes);
  if (!manifest) return refuse(BundleErrorKind::Invalid, "bot.json parse: " + manifest.error());
  if (auto refused = check_kind_version_name(*manifest)) return std::unexpected(std::move(*refused));
  if (!instructions) {
    return refuse(BundleErrorKind::Invalid, "missing required instructions.md (spec \xc2\xa7" "2)");
  }
  ++file_count;  // bot.json
  if (auto refused = check_corpus_distribution(*manifest)) return std::unexpected(std::move(*refused));
  // Moves the manifest away, so from here on only out.manifest may be read. has_corpus is final
  // because the whole archive has been walked.
  out.manifest = normalised(std::move(*manifest), has_corpus);
  out.kept.emplace_back("bot.json", encode_manifest_pretty(out.manifest));
  out.instructions = std::move(*instructions);
  // The size is that of the compressed upload. An absent distribution compares unequal to "sealed"
  // and so gives false. The generation is left for persist to set.
  out.meta = BundleMeta{.sha256 = std::move(digest),
                        .size = input.body.size(),
                        .file_count = file_count,
                        .bot_name = out.manifest.name,
                        .schema_version = out.manifest.version,
                        .has_corpus = has_corpus,
                        .uploaded_at = input.uploaded_at,
                        .uploaded_by = input.uploaded_by,
                        .sealed = out.manifest.distribution == "sealed"};
  return out;
}

asio::awaitable<Outcome> ingest_bundle(blob::BlobStore& store, const vault::Vault* vault, runtime::BlockingPool* pool,
                                       IngestInput input) {
  if (!is_valid_agent_id(input.agent_id)) co_return refuse(BundleErrorKind::BadRequest, std::string(kAgentIdRule));
  if (input.body.empty()) co_return refuse(BundleErrorKind::BadRequest, "body is empty");
  if (input.body.size() > kMaxBodyBytes) {
    co_return refuse(BundleErrorKind::TooLarge, "compressed body " + std::to_string(input.body.size()) +
                                                    " bytes exceeds total cap " + std::to_string(kMaxBodyBytes) +
                                                    " bytes");
  }
  auto hash = [body = input.body] { return body_digest(body); };
  std::string digest = co_await off_thread(pool, std::move(hash));
  // The meta names the served generation, and with it the root where the stored digest lies.
  std::optional<BundleMeta> served = co_await read_meta(store, input.agent_id);
  auto previous = co_await store.read(bundle_root(input.agent_id, served ? &*served : nullptr) + "/" +
                                      std::string(kDigestObject));
  // A failed read and an absent digest both count as a mismatch, which leads to a full ingest
  // instead of an error. Trimming lets a stored digest with a trailing newline match.
  if (previous && *previous && text::trim_unicode_space(text::utf8_lossy(**previous)) == digest) {
    co_return co_await unchanged(store, input.agent_id);
  }
  // Borrowing input is possible because this coroutine owns it and stays suspended until the walk
  // is done.
  auto walk = [&input, digest, vault] { return check_archive(input, digest, vault); };
  std::expected<CheckedBundle, BundleError> checked = co_await off_thread(pool, std::move(walk));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto persisted = co_await persist(store, input, *checked);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  BundleIngestResult out;
  out.agent_id = input.agent_id;
  out.bot_name = checked->meta.bot_name;
  out.sha256 = checked->meta.sha256;
  out.manifest = agent_manifest_from_bundle(input.agent_id, checked->manifest, std::move(checked->instructions));
  out.knowledge_base = kb_import_status(input.agent_id, checked->meta.has_corpus, checked->corpus_file_count);
  out.size = checked->meta.size;
  out.file_count = checked->meta.file_count;
  out.has_corpus = checked->meta.has_corpus;
  out.sealed = checked->meta.sealed;
  out.schema_version = checked->meta.schema_version;
  co_return out;
}

IngestBudget::IngestBudget(std::uint64_t max_bytes, std::size_t max_ingests)
    : max_bytes_(max_bytes), max_ingests_(max_ingests) {}

// Returns null when all places are taken. A failed exchange reloads the running count, so the
// limit is tested again before each attempt and concurrent callers cannot overshoot it.
std::unique_ptr<IngestBudget::Ticket> IngestBudget::enter() {
  std::size_t running = ingests_.load();
  do {
    if (running >= max_ingests_) return nullptr;
  } while (!ingests_.compare_exchange_weak(running, running + 1));
  return std::unique_ptr<Ticket>(new Ticket(*this));
}

bool IngestBudget::Ticket::reserve(std::uint64_t bytes) {
  std::uint64_t held = budget_.bytes_.load();
  do {
    // Written as a subtraction so that no sum can overflow; the first test keeps the subtraction
    // from going below zero. With a limit of 100 and 70 held, 30 more pass, while 31 fail because
    // 70 exceeds 69.
    if (bytes > budget_.max_bytes_ || held > budget_.max_bytes_ - bytes) return false;
  } while (!budget_.bytes_.compare_exchange_weak(held, held + bytes));
  // Adds up successful reservations only, so the destructor gives back exactly what was taken.
  held_ += bytes;
  return true;
}

// Gives back the bytes and the place together. The ticket refers to its budget, which must
// therefore outlive it.
IngestBudget::Ticket::~Ticket() {
  budget_.bytes_.fetch_sub(held_);
  budget_.ingests_.fetch_sub(1);
}

// The vector is filled once and its semaphores live on the heap, so references from for_id stay
// valid as long as this object does.
IdLocks::IdLocks() {
  stripes_.reserve(kStripes);
  for (std::size_t i = 0; i < kStripes; ++i) stripes_.push_back(std::make_unique<runtime::AsyncSemaphore>(1));
}

// The same id leads to the same semaphore, but different ids may share one and then wait for each
// other. Code that holds one id's permit must not wait for another's, as both may be the same
// single permit.
runtime::AsyncSemaphore& IdLocks::for_id(std::string_view id) {
  return *stripes_[std::hash<std::string_view>{}(id) % kStripes];
}

}  // namespace zelm::bundles
