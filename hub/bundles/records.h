// hub/bundles/records.h: what the hub keeps of a bundle, and its readers.
//
// An agent's bundle lives under the blob key prefix "bundles/<agent id>":
//   meta.json           the BundleMeta, pretty JSON; it names the generation
//   <generation>/       the bundle's objects (directly under the prefix when
//                       the metadata names none, as older hubs wrote them):
//     bundle.bot.tar.gz   the archive as uploaded
//     sha256              its SHA-256, 64 lowercase hex digits, no line end
//     extracted/<path>    each kept file (bot.json in its normalised form)
//
// An upload writes a fresh generation beside the served one and then
// replaces meta.json: that one write switches readers over, so a failed or
// interrupted upload leaves the earlier bundle served as it was.
//
// BundleMeta is written as an object in field order; it is read from an
// object (unknown keys ignored) or a positional array; a missing required
// field, a wrong type or width, or a repeated key makes it unreadable.
// The readers never fail: a failed read reads as absence.
//
// Threads: the readers are coroutines over the shared blob store; values
// and codecs are plain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hub/blob/blob_store.h"

namespace zelm::bundles {

struct BundleMeta {
  std::string sha256{};
  std::uint64_t size = 0;
  std::uint32_t file_count = 0;
  std::string bot_name{};
  std::uint8_t schema_version = 0;
  bool has_corpus = false;
  std::string uploaded_at{};
  std::string uploaded_by{};
  bool sealed = false;
  // "g" and 16 lowercase hex digits; empty: the objects sit directly under
  // the agent's prefix. A meta.json naming anything else is unreadable.
  std::string generation{};
  friend bool operator==(const BundleMeta&, const BundleMeta&) = default;
};

[[nodiscard]] std::string encode_meta(const BundleMeta& meta);
[[nodiscard]] std::optional<BundleMeta> decode_meta(std::string_view text);

// "bundles/<agent id>" and the keys below it.
[[nodiscard]] std::string bundle_prefix(std::string_view agent_id);
[[nodiscard]] std::string bundle_key(std::string_view agent_id, std::string_view object);
// The key prefix of the objects of the bundle `meta` describes (none: the
// agent's prefix itself).
[[nodiscard]] std::string bundle_root(std::string_view agent_id, const BundleMeta* meta);
[[nodiscard]] bool is_generation_name(std::string_view name);
inline constexpr std::string_view kArchiveObject = "bundle.bot.tar.gz";
inline constexpr std::string_view kDigestObject = "sha256";
inline constexpr std::string_view kMetaObject = "meta.json";

// The outcome of reading meta.json: absent, unreadable (the read failed),
// or the text (which may not decode).
struct MetaRead {
  enum class State : std::uint8_t { Absent, Failed, Present } state = State::Absent;
  std::optional<BundleMeta> meta{};
  std::string error{};
};
[[nodiscard]] boost::asio::awaitable<MetaRead> read_meta_object(blob::BlobStore& store, std::string agent_id);

[[nodiscard]] boost::asio::awaitable<std::optional<BundleMeta>> read_meta(blob::BlobStore& store, std::string agent_id);

// The most meta.json reads read_metas() has in flight at once.
inline constexpr std::size_t kMetaReadsAtOnce = 16;
// Agent id -> BundleMeta of each of `agent_ids` whose meta.json reads and
// decodes; at most kMetaReadsAtOnce reads at once, on the caller's
// executor.
[[nodiscard]] boost::asio::awaitable<std::map<std::string, BundleMeta>> read_metas(
    std::shared_ptr<blob::BlobStore> store, std::vector<std::string> agent_ids);
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> read_extracted_file(blob::BlobStore& store,
                                                                                     std::string agent_id,
                                                                                     std::string name);

// Every key "bundles", one or more "/", an id without "/", "/", an
// optional generation name and "/", "bundle.bot.tar.gz": (agent id, size),
// one per agent id (its last key), in listing order of first sight; none
// when the listing fails.
[[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> bundles_of(const std::vector<blob::BlobEntry>& entries);
[[nodiscard]] boost::asio::awaitable<std::vector<std::pair<std::string, std::uint64_t>>> list_bundles(
    blob::BlobStore& store);

}  // namespace zelm::bundles
