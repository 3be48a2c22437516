// hub/bundles/ingest.h: the work behind a bundle upload.
//
// ingest_bundle checks the agent id, the body's size, digests it, answers
// an unchanged re-upload (same digest as the stored `sha256`) from the
// stored objects without writing, and otherwise walks the archive under
// the rules of format.h, first failed rule first, and persists the bundle:
// clear the agent's prefix, each extracted file, `meta.json`, the archive,
// `sha256` last, so a failed upload never leaves a digest that a repeat
// would take for a complete bundle, and no archive is kept without its
// metadata. Nothing is written before every rule has passed. The walk,
// the digest and the personal-data scan run on the blocking pool when one
// is given.
//
// Callers serialise ingests and deletes of one agent id (IdLocks).
//
// Threads: the coroutine may run on any executor; the store and the vault
// are shared and safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hub/agents/knowledge_base.h"
#include "hub/agents/manifest.h"
#include "hub/blob/blob_store.h"
#include "hub/bundles/format.h"
#include "hub/bundles/records.h"
#include "net/runtime/async_semaphore.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::vault {
class Vault;
}

namespace zelm::bundles {

struct BundleIngestResult {
  std::string agent_id{};
  std::string bot_name{};
  std::string sha256{};
  agents::AgentManifest manifest{};
  std::optional<agents::KbImportStatus> knowledge_base{};
  std::uint64_t size = 0;
  std::uint32_t file_count = 0;
  bool has_corpus = false;
  bool sealed = false;
  bool idempotent_noop = false;
  std::uint8_t schema_version = 0;
};

// What the archive walk and the manifest checks produce for a new bundle.
struct CheckedBundle {
  std::vector<std::pair<std::string, std::string>> kept;  // bundle path, content; bot.json last
  BundleManifest manifest{};
  std::string instructions{};
  BundleMeta meta{};
  std::uint32_t corpus_file_count = 0;
};

// The process-wide bound of bundle ingests: at most `max_ingests` at once,
// and at most `max_bytes` of inflated file content held by all of them
// together (an archive of a few kilobytes may inflate to the per-bundle
// limit). Threads: safe from any thread.
class IngestBudget {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 256ULL << 20;
  static constexpr std::size_t kDefaultMaxIngests = 4;
  explicit IngestBudget(std::uint64_t max_bytes = kDefaultMaxBytes, std::size_t max_ingests = kDefaultMaxIngests);

  // One ingest's share: its slot and the bytes it reserved, returned when
  // it is dropped.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Takes `bytes` more from the budget; false (nothing taken) past it.
    [[nodiscard]] bool reserve(std::uint64_t bytes);

   private:
    friend class IngestBudget;
    explicit Ticket(IngestBudget& budget) : budget_(budget) {}
    IngestBudget& budget_;
    std::uint64_t held_ = 0;
  };
  // A ticket, or none when `max_ingests` run already.
  [[nodiscard]] std::unique_ptr<Ticket> enter();

 private:
  const std::uint64_t max_bytes_;
  const std::size_t max_ingests_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::size_t> ingests_{0};
};

// The refusal when the budget is spent (kind Busy).
inline constexpr std::string_view kIngestBusy = "too many bundle ingests in progress; retry shortly";

struct IngestInput {
  std::string agent_id;
  std::string uploaded_by;
  std::string uploaded_at;
  std::string_view body;  // borrowed for the call
  // Where the walk reserves each file's inflated size; none: unbounded.
  IngestBudget::Ticket* ticket = nullptr;
};

// 64 lowercase hex digits of the SHA-256 of `body`.
[[nodiscard]] std::string body_digest(std::string_view body);

// Steps 6 to 8 on a body already past the id and size rules.
[[nodiscard]] std::expected<CheckedBundle, BundleError> check_archive(const IngestInput& input, std::string digest,
                                                                      const vault::Vault* vault);

[[nodiscard]] boost::asio::awaitable<std::expected<BundleIngestResult, BundleError>> ingest_bundle(
    blob::BlobStore& store, const vault::Vault* vault, runtime::BlockingPool* pool, IngestInput input);

// Per-id asynchronous locks (striped): one agent's uploads and deletes run
// one at a time within this hub.
class IdLocks {
 public:
  IdLocks();
  [[nodiscard]] runtime::AsyncSemaphore& for_id(std::string_view id);

 private:
  static constexpr std::size_t kStripes = 64;
  std::vector<std::unique_ptr<runtime::AsyncSemaphore>> stripes_;
};

}  // namespace zelm::bundles
