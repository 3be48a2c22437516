/*
 * Holds the rules for what a bot bundle may contain and turns its manifest from text into a struct
 * and back. An archive path is first cut down by bundle_path, and the two path checks expect that
 * shorter form. A manifest is decoded, passed through two separate checks, normalised and encoded
 * again, so the stored text is rebuilt from the struct instead of being copied from the upload.
 * The remaining functions derive the agent manifest and the knowledge base status. Nothing is kept
 * between calls.
 */
#include "hub/bundles/format.h"

#include <algorithm>
#include <array>

#include "base/json/decode.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace zelm::bundles {
namespace {

// Compared with one whole path component, byte for byte: "dist" is banned, "distance" is not. The
// entries with a leading dot are already refused by the dot test that runs before this lookup.
constexpr std::array<std::string_view, 12> kBannedNames = {
    ".git", ".env", "dist", "venv", ".quor", "build", ".next", ".venv", "target", ".cache", ".DS_Store", "node_modules"};
constexpr std::array<std::string_view, 2> kExampleExtensions = {"md", "jsonl"};
// An extension added here is admitted under corpus/ and also reported as text by is_corpus_text,
// so its content gets scanned. That is why pdf is absent and is_allowed_path admits it on its own.
constexpr std::array<std::string_view, 8> kCorpusTextExtensions = {"md",   "txt",  "csv",  "yml",
                                                                   "text", "json", "yaml", "markdown"};
constexpr std::string_view kKbNote =
    "v1 stores the corpus on disk under data/bundles/<id>/extracted/corpus/. sqlite-vec indexing + Bedrock Titan "
    "embeddings land in cycle 7.5. The bot is callable today without RAG; corpus content goes live once 7.5 ships.";

// The declared top-level keys, in their order.
constexpr std::array<std::string_view, 11> kKeys = {"version",
                                                    "kind",
                                                    "name",
                                                    "instructions_file",
                                                    "mode",
                                                    "corpus",
                                                    "welcomeMessageFile",
                                                    "suggestedQuestionsFile",
                                                    "exposeMcp",
                                                    "exportedAt",
                                                    "distribution"};

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The extension of the part after a prefix: after its last ".", or the
// whole part without one; lower-cased.
std::string extension_of(std::string_view rest) {
  // The dot is sought in the whole rest, not in the last component: "a.MD" gives "md", while
  // "v1.2/readme" gives "2/readme", which no table holds.
  std::size_t dot = rest.rfind('.');
  return lower_ascii(dot == std::string_view::npos ? rest : rest.substr(dot + 1));
}

template <std::size_t N>
bool has_extension(std::string_view rest, const std::array<std::string_view, N>& allowed) {
  std::string ext = extension_of(rest);
  if (ext.empty()) return false;
  return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
}

// Accepts two shapes. An array is read by position, so ["owned"] sets the mode and leaves the
// source unset, and an array of zero or three elements is refused. Anything else goes to the
// object reader, which ignores unknown keys.
std::expected<CorpusSpec, json::ParseError> decode_corpus(const json::Value& v) {
  CorpusSpec spec;
  if (const json::Array* array = v.if_array()) {
    if (array->empty() || array->size() > 2) {
      return std::unexpected(json::fault_at(v, json::invalid_length_text(array->size(), "struct CorpusSpec with 2 elements")));
    }
    auto mode = json::decode<std::string>((*array)[0]);
    if (!mode) return std::unexpected(std::move(mode.error()));
    spec.mode = std::move(*mode);
    if (array->size() == 2) {
      auto source = json::decode<std::optional<std::string>>((*array)[1]);
      if (!source) return std::unexpected(std::move(source.error()));
      spec.source = std::move(*source);
    }
    return spec;
  }
  json::ObjectReader r(v, "struct CorpusSpec", json::ObjectReader::Unknown::Ignore);
  r.required("mode", spec.mode);
  r.optional("source", spec.source);
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  return spec;
}

// Checks only presence and type; whether the values are acceptable is left to the check functions,
// which run on the finished struct.
std::expected<BundleManifest, json::ParseError> decode_value(const json::Value& v) {
  BundleManifest m;
  json::ObjectReader r(v, "struct BundleManifest", json::ObjectReader::Unknown::Ignore);
  r.required("version", m.version);
  r.required("kind", m.kind);
  r.required("name", m.name);
  r.optional("instructions_file", m.instructions_file);
  r.optional("mode", m.mode);
  // Read by hand because of its two shapes. A null corpus leaves m.corpus unset, just as a missing
  // key does.
  if (const json::Value* corpus = r.field("corpus"); corpus != nullptr && !corpus->is_null()) {
    auto spec = decode_corpus(*corpus);
    if (!spec) {
      // Handed to the reader instead of returned at once, so that errors leave this function at
      // one point, the finish() call below.
      r.fail("corpus", std::move(spec.error()));
    } else {
      m.corpus = std::move(*spec);
    }
  }
  r.optional("welcomeMessageFile", m.welcome_message_file);
  r.optional("suggestedQuestionsFile", m.suggested_questions_file);
  r.optional("exposeMcp", m.expose_mcp);
  r.optional("exportedAt", m.exported_at);
  r.optional("distribution", m.distribution);
  if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
  // The dereference relies on finish() having refused a value that is not an object, so this loop
  // must stay after it.
  for (const json::Member& member : *v.if_object()) {
    // A new struct field needs its key in kKeys as well. Otherwise the value would also land in
    // extra, and the encoder, which writes extra last, would overwrite the field with it.
    if (std::find(kKeys.begin(), kKeys.end(), member.key) == kKeys.end()) m.extra.emplace_back(member.key, member.value);
  }
  return m;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

// The trailing slashes go before the cut, so "mybot/" ends as "mybot" and not as an empty path.
// "mybot/corpus/a.md" becomes "corpus/a.md", and "bot.json" stays as it is.
std::string bundle_path(std::string_view archive_path) {
  std::string path = text::utf8_lossy(archive_path);
  while (path.ends_with('/')) path.pop_back();
  std::size_t slash = path.find('/');
  if (slash == std::string::npos) return path;
  return path.substr(slash + 1);
}

// Tests one component per turn and stops at the first bad one. An empty path, a trailing slash and
// the double slash in "corpus//a.md" all fail as an empty component.
bool is_safe_path(std::string_view path) {
  if (path.starts_with('/')) return false;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    std::string_view c = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c.empty() || c.starts_with('.')) return false;  // also "." and ".."
    if (std::find(kBannedNames.begin(), kBannedNames.end(), c) != kBannedNames.end()) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_corpus_path(std::string_view path) { return path.starts_with("corpus/"); }

// Judges the prefix and the extension, not the components between them, so is_safe_path has to run
// as well. The four fixed names are case-sensitive, extensions are not, and subdirectories are
// accepted below examples/ and corpus/.
bool is_allowed_path(std::string_view path) {
  if (path == "bot.json" || path == "instructions.md" || path == "prompts/welcome.md" ||
      path == "prompts/suggested.json") {
    return true;
  }
  // 9 is the length of "examples/", as 7 below is that of "corpus/"; each must change together
  // with its prefix.
  if (path.starts_with("examples/")) return has_extension(path.substr(9), kExampleExtensions);
  if (path.starts_with("corpus/")) {
    std::string_view rest = path.substr(7);
    return extension_of(rest) == "pdf" || has_extension(rest, kCorpusTextExtensions);
  }
  return false;
}

bool is_corpus_text(std::string_view path) {
  return path.starts_with("corpus/") && has_extension(path.substr(7), kCorpusTextExtensions);
}

std::expected<BundleManifest, std::string> decode_manifest(std::string_view text) {
  auto decoded = json::decode_text(text, decode_value);
  if (!decoded) return std::unexpected(decoded.error().message());
  return std::move(*decoded);
}

std::optional<BundleError> check_kind_version_name(const BundleManifest& m) {
  if (m.kind != "quor-bot") {
    return BundleError{BundleErrorKind::Invalid, "bot.json kind = '" + m.kind + "', expected 'quor-bot'"};
  }
  // Versions 0 to 2 pass and 3 is refused. The 2 in the message is written out, so it has to be
  // changed along with kMaxSchemaVersion.
  if (m.version > kMaxSchemaVersion) {
    return BundleError{BundleErrorKind::Invalid,
                       "bot.json version " + std::to_string(m.version) + " exceeds supported 2"};
  }
  // Trimmed for the test only: a name with outer spaces passes and keeps them.
  if (text::trim_unicode_space(m.name).empty()) {
    // The literal is split because a hex escape swallows all hex digits that follow it; unsplit,
    // the 2 would become part of the escape.
    return BundleError{BundleErrorKind::Invalid, "bot.json name is required and must be non-empty (spec \xc2\xa7" "2)"};
  }
  return std::nullopt;
}

// Other corpus modes are let through, since normalised replaces the mode anyway. An absent
// distribution is accepted.
std::optional<BundleError> check_corpus_distribution(const BundleManifest& m) {
  if (m.corpus && m.corpus->mode == "linked") {
    return BundleError{BundleErrorKind::Invalid,
                       "corpus.mode = \"linked\" is local-only; producers must normalize to \"owned\" before publish "
                       "(spec \xc2\xa7" "3 / \xc2\xa7" "6)"};
  }
  if (m.distribution && *m.distribution != "open" && *m.distribution != "sealed") {
    return BundleError{BundleErrorKind::Invalid, "distribution = " + json::quoted(*m.distribution) +
                                                     " is not valid; expected \"open\" or \"sealed\""};
  }
  return std::nullopt;
}

// The archive's content outweighs the manifest's claim: mode "none" with corpus files present
// becomes "owned". A manifest without a corpus section does not gain one.
BundleManifest normalised(BundleManifest m, bool has_corpus) {
  if (m.corpus) {
    m.corpus->mode = has_corpus ? "owned" : "none";
    m.corpus->source.reset();
  }
  return m;
}

std::string encode_manifest_pretty(const BundleManifest& m) {
  json::Value out = json::Value::object();
  out["version"] = json::Value(static_cast<std::uint64_t>(m.version));
  out["kind"] = json::Value(m.kind);
  out["name"] = json::Value(m.name);
  out["instructions_file"] = optional_text(m.instructions_file);
  out["mode"] = optional_text(m.mode);
  if (m.corpus) {
    json::Value corpus = json::Value::object();
    corpus["mode"] = json::Value(m.corpus->mode);
    corpus["source"] = optional_text(m.corpus->source);
    out["corpus"] = std::move(corpus);
  } else {
    out["corpus"] = json::Value();
  }
  out["welcomeMessageFile"] = optional_text(m.welcome_message_file);
  out["suggestedQuestionsFile"] = optional_text(m.suggested_questions_file);
  out["exposeMcp"] = m.expose_mcp ? json::Value(*m.expose_mcp) : json::Value();
  out["exportedAt"] = optional_text(m.exported_at);
  out["distribution"] = optional_text(m.distribution);
  // Sorts pointers, so the const manifest keeps its document order and no JSON value is copied for
  // the sort. The comparison is by bytes, which puts "Zed" before "alpha".
  std::vector<const std::pair<std::string, json::Value>*> extra;
  for (const auto& member : m.extra) extra.push_back(&member);
  std::sort(extra.begin(), extra.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* member : extra) out[member->first] = member->second;
  return json::to_pretty_string(out);
}

// Connector and tools are fixed here and do not come from the bundle; the name, the version in the
// description and the MCP flag do. An unset flag means not exposed.
agents::AgentManifest agent_manifest_from_bundle(std::string_view agent_id, const BundleManifest& m,
                                                 std::string instructions) {
  agents::AgentManifest out;
  out.id = std::string(agent_id);
  out.display_name = m.name;
  out.description = "Imported from .bot.tar.gz (schema v" + std::to_string(m.version) + ")";
  out.llm.connector = "bedrock-claude";
  out.tools.allowed = {"echo", "bedrock-claude"};
  out.prompt.system = std::move(instructions);
  out.expose_mcp = m.expose_mcp.value_or(false);
  out.source = agents::AgentSource::Dynamic;
  return out;
}

std::optional<agents::KbImportStatus> kb_import_status(std::string_view agent_id, bool has_corpus,
                                                       std::uint32_t corpus_file_count) {
  if (!has_corpus) return std::nullopt;
  return agents::KbImportStatus{.id = std::string(agent_id) + "-kb",
                                .backend = "sqlite-vec",
                                .status = "deferred",
                                .note = std::string(kKbNote),
                                .corpus_file_count = corpus_file_count};
}

// The id becomes part of store keys. As neither "/" nor "." is accepted, an id cannot add a path
// component of its own.
bool is_valid_agent_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace zelm::bundles
