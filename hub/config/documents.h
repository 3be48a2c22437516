// hub/config/documents.h: the JSON forms of the `cache` and `compression`
// sections, which replace the running settings as a whole.
//
// A document is a JSON object with exactly the keys, kinds, required keys,
// defaults and enumerated names of the section's table: a key it leaves out
// takes its default, not its current value; an undeclared key or a key given
// twice is refused; integers must be whole and non-negative; null stands for
// an absent optional key only; an enumerated value is its name, or an
// object whose only key is the name and whose value is null. As in the file,
// an array of the values in declaration order may stand for an object.
//
// The entry points put their own prefix before the reader's message:
//   POST /admin/cache:            "json parse error: " + message + "\n" (400)
//   zelm_cache_config tool:       "config parse error: " + message
//   POST /admin/compression:      "config parse error: " + message + "\n" (400)
//                                 "invalid config: " + message + "\n" (400)
//                                 for DocumentErrorCode::Invalid
// (the constants below).
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "hub/config/config.h"

namespace zelm::config {

inline constexpr std::string_view kJsonParseErrorPrefix = "json parse error: ";
inline constexpr std::string_view kConfigParseErrorPrefix = "config parse error: ";
inline constexpr std::string_view kInvalidConfigPrefix = "invalid config: ";

enum class DocumentErrorCode : std::uint8_t {
  Parse,    // not JSON, or not a document of the section (kinds, keys, names)
  Invalid,  // a well-formed document whose settings fail validation
};

struct DocumentError {
  DocumentErrorCode code;
  // The reader's message: the reason, then " at line L column C" when read
  // from text (or " at `path`" when read from a value and the fault is
  // inside it). For Invalid, the validation text alone.
  std::string message;
  friend bool operator==(const DocumentError&, const DocumentError&) = default;
};

// The cache document, from the text of a request body or from an already
// parsed value (the arguments object of the MCP tool).
[[nodiscard]] std::expected<CacheCfg, DocumentError> parse_cache_document(std::string_view text);
[[nodiscard]] std::expected<CacheCfg, DocumentError> read_cache_document(const json::Value& value);
// Text goes to parse_cache_document(); a json::Value made from it would be a
// JSON string.
std::expected<CacheCfg, DocumentError> read_cache_document(std::string_view) = delete;
std::expected<CacheCfg, DocumentError> read_cache_document(const char*) = delete;

// The compression document; settings that fail validate_compression() give
// an Invalid error.
[[nodiscard]] std::expected<CompressionCfg, DocumentError> parse_compression_document(
    std::string_view text);
[[nodiscard]] std::expected<CompressionCfg, DocumentError> read_compression_document(
    const json::Value& value);
// The compression document read but not validated (only Parse errors), for
// callers that record the attempt before the checks run.
[[nodiscard]] std::expected<CompressionCfg, DocumentError> parse_compression_fields(std::string_view text);
std::expected<CompressionCfg, DocumentError> read_compression_document(std::string_view) = delete;
std::expected<CompressionCfg, DocumentError> read_compression_document(const char*) = delete;

// The checks every compression setting passes before it is installed, in
// this order: "zstd_level {} outside 1..=19", "brotli_quality {} outside
// 0..=11", "gzip_level {} outside 0..=9", "max_inflate_ratio must be >= 1".
// nullopt when the settings are usable. The file's reader applies them too.
[[nodiscard]] std::optional<std::string> validate_compression(const CompressionCfg& cfg);

// "enabled={} responses={} requests={} algorithms={} min_size={} ratio={}
// levels=zstd:{}/br:{}/gzip:{} overrides={}", algorithms written as a list
// of capitalised names ("[Zstd, Gzip, Br]"): the before and after of a
// settings swap and the reload log line.
[[nodiscard]] std::string compression_summary(const CompressionCfg& cfg);

// The settings as the entry points report them: the ten keys in declaration
// order, algorithms as names, overrides as objects with target, enabled and
// min_size (null when absent).
[[nodiscard]] json::Value compression_to_json(const CompressionCfg& cfg);

// The reload answer {"enabled":…,"rules":…,"injection_rules":…}.
[[nodiscard]] json::Value cache_reload_summary(const CacheCfg& cfg);

}  // namespace zelm::config
