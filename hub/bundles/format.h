// hub/bundles/format.h: the bot bundle file and its rules.
//
// A bot bundle is one gzip stream holding a tar archive: `bot.json` (the
// BundleManifest), `instructions.md` (the system prompt) and optionally
// prompts/welcome.md, prompts/suggested.json, examples/ (md, jsonl) and a
// corpus/ (md, txt, csv, yml, pdf, text, json, yaml, markdown). An entry's
// bundle path is its archive path (UTF-8, invalid bytes replaced) without
// trailing "/" and without its first component when it has two or more.
// Each refusal is a BundleError of one of four classes with its exact text;
// the upload route turns the class into its status and error code.
//
// Threads: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "hub/agents/knowledge_base.h"
#include "hub/agents/manifest.h"

namespace zelm::bundles {

inline constexpr std::uint64_t kMaxBodyBytes = 104'857'600;
inline constexpr std::uint64_t kMaxFileBytes = 52'428'800;
inline constexpr std::uint64_t kMaxTotalBytes = 104'857'600;
// Bounds of the inflated tar stream (every header, pax record and skipped
// entry counts) and of the kept files, so a small archive cannot inflate
// without end.
inline constexpr std::uint64_t kMaxTarStreamBytes = 209'715'200;
inline constexpr std::uint32_t kMaxKeptFiles = 10'000;
inline constexpr std::uint8_t kMaxSchemaVersion = 2;

enum class BundleErrorKind : std::uint8_t { BadRequest, TooLarge, Invalid, Io, Busy };

struct BundleError {
  BundleErrorKind kind = BundleErrorKind::Invalid;
  std::string message;
  friend bool operator==(const BundleError&, const BundleError&) = default;
};

struct CorpusSpec {
  std::string mode;
  std::optional<std::string> source;
  friend bool operator==(const CorpusSpec&, const CorpusSpec&) = default;
};

struct BundleManifest {
  std::uint8_t version = 0;
  std::string kind;
  std::string name;
  std::optional<std::string> instructions_file;
  std::optional<std::string> mode;
  std::optional<CorpusSpec> corpus;
  std::optional<std::string> welcome_message_file;
  std::optional<std::string> suggested_questions_file;
  std::optional<bool> expose_mcp;
  std::optional<std::string> exported_at;
  std::optional<std::string> distribution;
  // Top-level keys of no field above, in document order.
  std::vector<std::pair<std::string, json::Value>> extra;
};

// The bundle path of an archive path ("" means: skip the entry).
[[nodiscard]] std::string bundle_path(std::string_view archive_path);

// Rule A4: no leading "/", no empty, ".", ".." or dot-prefixed component,
// no banned directory name.
[[nodiscard]] bool is_safe_path(std::string_view path);
// Rule A7: the path is in the layout.
[[nodiscard]] bool is_allowed_path(std::string_view path);
// A corpus file whose content is scanned for personal data (every corpus
// extension but pdf).
[[nodiscard]] bool is_corpus_text(std::string_view path);
[[nodiscard]] bool is_corpus_path(std::string_view path);

// `bot.json` text as a manifest; the error is the reader's description
// ("missing field `kind` at line 1 column 14").
[[nodiscard]] std::expected<BundleManifest, std::string> decode_manifest(std::string_view text);

// Rules M3 to M5 and M7, M8 on a decoded manifest (M6 needs the archive).
[[nodiscard]] std::optional<BundleError> check_kind_version_name(const BundleManifest& m);
[[nodiscard]] std::optional<BundleError> check_corpus_distribution(const BundleManifest& m);

// The stored form: corpus mode "owned" or "none" by `has_corpus`, source
// dropped; pretty JSON, declared keys first (absent ones null), then the
// other keys in ascending order.
[[nodiscard]] BundleManifest normalised(BundleManifest m, bool has_corpus);
[[nodiscard]] std::string encode_manifest_pretty(const BundleManifest& m);

[[nodiscard]] agents::AgentManifest agent_manifest_from_bundle(std::string_view agent_id, const BundleManifest& m,
                                                               std::string instructions);
[[nodiscard]] std::optional<agents::KbImportStatus> kb_import_status(std::string_view agent_id, bool has_corpus,
                                                                     std::uint32_t corpus_file_count);

// Ingest's agent id rule: 1 to 80 bytes of ASCII letters, digits, "-" and
// "_".
[[nodiscard]] bool is_valid_agent_id(std::string_view id);
inline constexpr std::string_view kAgentIdRule =
    "agent id must be kebab-case ASCII alphanumeric + dash + underscore, \xe2\x89\xa4"
    "80 chars";

}  // namespace zelm::bundles
