/*
 * Reads cache and compression settings from JSON text or from a parsed value, and writes settings
 * back out as a log line or as JSON. Text is first parsed into a json::Value; from there both
 * routes share read_document, which turns the value into a Node tree and lets
 * internal::read_record fill the struct that the section's record describes. Compression results
 * then pass through validated, except in parse_compression_fields. Nothing is shared between
 * calls: each read has its own Context and result struct.
 */
#include "hub/config/documents.h"

#include <fmt/format.h>

#include "hub/config/internal/json_node.h"
#include "hub/config/internal/sections.h"

namespace zelm::config {
namespace {

using internal::Failure;

// The message of a fault inside a document: positioned in `text` when it
// came from one, else named by its key path.
std::string fault_message(const Failure& f, std::optional<std::string_view> text) {
  // Both conditions matter: position 0 means the node carries none, and a position cannot become a
  // line and column without the text it counts into.
  if (text && f.span.json_position != 0) {
    json::ParseError e(f.reason, f.span.json_position);
    e.locate(*text);
    return e.message();
  }
  // A fault at the root has an empty path, so the reason stands alone instead of ending in an
  // empty pair of backquotes.
  if (f.path.empty()) return f.reason;
  return fmt::format("{} at `{}`", f.reason, f.path);
}

// `out` starts from the struct's own defaults and is discarded if read_record fails, so a caller
// never sees half-read settings.
template <class R>
std::expected<R, DocumentError> read_document(const internal::Record<R>& record,
                                              const json::Value& value,
                                              std::optional<std::string_view> text) {
  const internal::Node node = internal::node_from_json(value);
  internal::Context ctx;
  R out;
  if (auto r = internal::read_record(record, node, out, ctx); !r) {
    return std::unexpected(DocumentError{DocumentErrorCode::Parse, fault_message(r.error(), text)});
  }
  return out;
}

template <class R>
std::expected<R, DocumentError> read_document_text(const internal::Record<R>& record,
                                                   std::string_view text) {
  auto value = json::parse(text);
  // The parser's message already names its line and column, so it bypasses fault_message.
  if (!value) return std::unexpected(DocumentError{DocumentErrorCode::Parse, value.error().message()});
  return read_document(record, *value, text);
}

std::expected<CompressionCfg, DocumentError> validated(
    std::expected<CompressionCfg, DocumentError> cfg) {
  // A Parse error passes through unchanged; the checks need a filled struct and would otherwise
  // run on a missing value.
  if (!cfg) return cfg;
  if (auto problem = validate_compression(*cfg)) {
    return std::unexpected(DocumentError{DocumentErrorCode::Invalid, std::move(*problem)});
  }
  return cfg;
}

}  // namespace

std::expected<CacheCfg, DocumentError> parse_cache_document(std::string_view text) {
  return read_document_text(internal::cache_record(), text);
}

std::expected<CacheCfg, DocumentError> read_cache_document(const json::Value& value) {
  return read_document(internal::cache_record(), value, std::nullopt);
}

std::expected<CompressionCfg, DocumentError> parse_compression_document(std::string_view text) {
  return validated(read_document_text(internal::compression_record(), text));
}

std::expected<CompressionCfg, DocumentError> parse_compression_fields(std::string_view text) {
  // Without validated, {"zstd_level":0} succeeds here, while parse_compression_document answers
  // Invalid for the same text.
  return read_document_text(internal::compression_record(), text);
}

std::expected<CompressionCfg, DocumentError> read_compression_document(const json::Value& value) {
  return validated(read_document(internal::compression_record(), value, std::nullopt));
}

std::optional<std::string> validate_compression(const CompressionCfg& cfg) {
  if (auto issue = internal::compression_issue(cfg)) return std::move(issue->reason);
  return std::nullopt;
}

std::string compression_summary(const CompressionCfg& cfg) {
  std::string algorithms = "[";
  for (std::size_t i = 0; i < cfg.algorithms.size(); ++i) {
    if (i > 0) algorithms += ", ";
    // The enum's own spelling: the lower-case name, capitalised.
    std::string name(to_string(cfg.algorithms[i]));
    // The shift works on a non-empty name starting with a lower-case ASCII letter: "br" becomes
    // "Br". It edits the local copy.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    algorithms += name;
  }
  algorithms += "]";
  return fmt::format(
      "enabled={} responses={} requests={} algorithms={} min_size={} ratio={} "
      "levels=zstd:{}/br:{}/gzip:{} overrides={}",
      cfg.enabled, cfg.compress_responses, cfg.accept_compressed_requests, algorithms,
      cfg.min_size, cfg.max_inflate_ratio, cfg.zstd_level, cfg.brotli_quality, cfg.gzip_level,
      cfg.overrides.size());
}

json::Value compression_to_json(const CompressionCfg& cfg) {
  json::Value algorithms = json::Value::array();
  for (auto a : cfg.algorithms) algorithms.push_back(to_string(a));
  json::Value overrides = json::Value::array();
  for (const auto& o : cfg.overrides) {
    json::Value entry = json::Value::object();
    entry["target"] = o.target;
    entry["enabled"] = o.enabled;
    // An absent size is written as null rather than left out, and the reader takes that null as
    // absent again.
    entry["min_size"] = o.min_size ? json::Value(*o.min_size) : json::Value();
    overrides.push_back(std::move(entry));
  }
  // Assignment order is the key order of the output.
  json::Value out = json::Value::object();
  out["enabled"] = cfg.enabled;
  out["compress_responses"] = cfg.compress_responses;
  out["accept_compressed_requests"] = cfg.accept_compressed_requests;
  out["algorithms"] = std::move(algorithms);
  out["min_size"] = cfg.min_size;
  out["max_inflate_ratio"] = cfg.max_inflate_ratio;
  out["zstd_level"] = cfg.zstd_level;
  out["brotli_quality"] = cfg.brotli_quality;
  out["gzip_level"] = cfg.gzip_level;
  out["overrides"] = std::move(overrides);
  return out;
}

json::Value cache_reload_summary(const CacheCfg& cfg) {
  json::Value out = json::Value::object();
  out["enabled"] = cfg.enabled;
  out["rules"] = cfg.models.size();
  out["injection_rules"] = cfg.provider_injection.size();
  return out;
}

}  // namespace zelm::config
