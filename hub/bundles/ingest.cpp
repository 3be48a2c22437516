#include "hub/bundles/ingest.h"

#include <functional>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "hub/bundles/archive.h"
#include "hub/guards/vault/vault.h"
#include "net/runtime/run_blocking.h"

namespace zelm::bundles {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<BundleIngestResult, BundleError>;

std::unexpected<BundleError> refuse(BundleErrorKind kind, std::string message) {
  return std::unexpected(BundleError{kind, std::move(message)});
}

BundleError io(std::string message) { return BundleError{BundleErrorKind::Io, std::move(message)}; }

std::optional<BundleError> scan(const std::string& path, const std::string& content, const vault::Vault* vault) {
  if (vault == nullptr) return std::nullopt;
  std::vector<vault::Match> matches = vault->matched_rules(text::utf8_lossy(content));
  if (matches.empty()) return std::nullopt;
  std::string rules;
  for (const vault::Match& m : matches) {
    if (!rules.empty()) rules += ", ";
    rules += m.rule;
  }
  return BundleError{BundleErrorKind::Invalid, "corpus file '" + path + "' contains " + std::to_string(matches.size()) +
                                                   " PII match(es) \xe2\x80\x94 publisher's vault rejects (rules: " +
                                                   rules + ")"};
}

// The unchanged upload, answered from the stored objects.
asio::awaitable<Outcome> unchanged(blob::BlobStore& store, const std::string& agent_id) {
  std::optional<BundleMeta> meta = co_await read_meta(store, agent_id);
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

// Clears the prefix, then the extracted files, meta.json, the archive and
// the digest, in this order.
asio::awaitable<std::expected<void, BundleError>> persist(blob::BlobStore& store, const IngestInput& input,
                                                          const CheckedBundle& checked) {
  const std::string& id = input.agent_id;
  std::string meta = encode_meta(checked.meta);
  if (auto cleared = co_await store.delete_prefix(bundle_prefix(id)); !cleared) {
    co_return persist_failure(cleared.error(), "clear the previous bundle");
  }
  for (const auto& [path, content] : checked.kept) {
    if (auto put = co_await store.put(bundle_key(id, "extracted/" + path), content); !put) {
      co_return persist_failure(put.error(), "write extracted/" + path);
    }
  }
  if (auto put = co_await store.put(bundle_key(id, kMetaObject), meta); !put) {
    co_return persist_failure(put.error(), "write meta.json");
  }
  if (auto put = co_await store.put(bundle_key(id, kArchiveObject), input.body); !put) {
    co_return persist_failure(put.error(), "write bundle.bot.tar.gz");
  }
  if (auto put = co_await store.put(bundle_key(id, kDigestObject), checked.meta.sha256); !put) {
    co_return persist_failure(put.error(), "write sha256");
  }
  co_return std::expected<void, BundleError>{};
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_thread(runtime::BlockingPool* pool, F job) {
  if (pool == nullptr) co_return job();
  co_return co_await runtime::run_blocking(*pool, std::move(job));
}

}  // namespace

std::string body_digest(std::string_view body) { return crypto::hex_encode(crypto::sha256(body)); }

std::expected<CheckedBundle, BundleError> check_archive(const IngestInput& input, std::string digest,
                                                        const vault::Vault* vault) {
  CheckedBundle out;
  std::optional<std::string> manifest_bytes;
  std::optional<std::string> instructions;
  std::uint32_t file_count = 0;
  std::uint64_t total = 0;
  bool has_corpus = false;
  ArchiveReader reader(input.body);
  while (true) {
    auto entry = reader.next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) break;
    if ((*entry)->kind == EntryKind::Other) continue;
    std::string path = bundle_path((*entry)->path);
    if (path.empty()) continue;
    if (!is_safe_path(path)) {
      return refuse(BundleErrorKind::Invalid,
                    "rejected unsafe path '" + path + "': absolute, dotfile, traversal, or banned dir");
    }
    if ((*entry)->kind == EntryKind::Directory) continue;
    const std::uint64_t size = (*entry)->declared_size;
    if (size > kMaxFileBytes) {
      return refuse(BundleErrorKind::TooLarge, "file '" + path + "' is " + std::to_string(size) + " bytes (cap " +
                                                   std::to_string(kMaxFileBytes) + ")");
    }
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    if (total > kMaxTotalBytes) {
      return refuse(BundleErrorKind::TooLarge, "total bundle exceeds " + std::to_string(kMaxTotalBytes) + " bytes");
    }
    if (!is_allowed_path(path)) return refuse(BundleErrorKind::Invalid, "rejected path '" + path + "': not in allowlist");
    if (out.kept.size() >= kMaxKeptFiles) {
      return refuse(BundleErrorKind::TooLarge, "bundle holds more than " + std::to_string(kMaxKeptFiles) + " files");
    }
    auto content = reader.read_content(path, size);
    if (!content) return std::unexpected(std::move(content.error()));
    if (path == "bot.json") {
      manifest_bytes = std::move(*content);
      continue;
    }
    if (path == "instructions.md") {
      instructions = text::utf8_lossy(*content);
    } else if (is_corpus_path(path)) {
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
  out.manifest = normalised(std::move(*manifest), has_corpus);
  out.kept.emplace_back("bot.json", encode_manifest_pretty(out.manifest));
  out.instructions = std::move(*instructions);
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
  auto previous = co_await store.read(bundle_key(input.agent_id, kDigestObject));
  if (previous && *previous && text::trim_unicode_space(text::utf8_lossy(**previous)) == digest) {
    co_return co_await unchanged(store, input.agent_id);
  }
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

IdLocks::IdLocks() {
  stripes_.reserve(kStripes);
  for (std::size_t i = 0; i < kStripes; ++i) stripes_.push_back(std::make_unique<runtime::AsyncSemaphore>(1));
}

runtime::AsyncSemaphore& IdLocks::for_id(std::string_view id) {
  return *stripes_[std::hash<std::string_view>{}(id) % kStripes];
}

}  // namespace zelm::bundles
