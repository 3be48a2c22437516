/*
 * Turns knowledge-base records into JSON text and back. decode_kb parses the text, lets
 * read_record fill the fields through one small reader each, and turns a failure into a message.
 * append_kb spells out the same six keys by hand, so a new field must be added to both.
 */
#include "hub/agents/knowledge_base.h"

#include "base/json/decode.h"
#include "base/json/json.h"
#include "hub/agents/record_reader.h"

namespace zelm::agents {
namespace {

// The returned reader holds a reference to `out`, which must outlive it. Anything but a string is
// refused, null included.
FieldRead text_field(std::string& out) {
  return [&out](const json::Value& v) -> std::expected<void, json::ParseError> {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
    out = v.as_string();
    return {};
  };
}

}  // namespace

std::expected<KnowledgeBase, std::string> decode_kb(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().message());
  KnowledgeBase kb;
  const FieldSpec fields[] = {{"id", text_field(kb.id)},           {"display_name", text_field(kb.display_name)},
                              {"description", text_field(kb.description)}, {"backend", text_field(kb.backend)},
                              {"backend_id", text_field(kb.backend_id)}, {"region", text_field(kb.region)}};
  if (auto read = read_record(*value, "struct KnowledgeBase", fields); !read) {
    json::ParseError e = std::move(read.error());
    // A field error is raised on the parsed value; the source text is needed to work out its line
    // and column.
    e.locate(text);
    return std::unexpected(e.message());
  }
  return kb;
}

void append_kb(std::string& out, const KnowledgeBase& kb) {
  append_text(out, "{\"id\":", kb.id);
  append_text(out, ",\"display_name\":", kb.display_name);
  append_text(out, ",\"description\":", kb.description);
  append_text(out, ",\"backend\":", kb.backend);
  append_text(out, ",\"backend_id\":", kb.backend_id);
  append_text(out, ",\"region\":", kb.region);
  out += '}';
}

std::string encode_kb(const KnowledgeBase& kb) {
  std::string out;
  append_kb(out, kb);
  return out;
}

// The caller closes the outer object; the brace written at the end closes only the status.
void append_kb_status(std::string& out, const std::optional<KbImportStatus>& status) {
  out += "\"knowledge_base\":";
  if (!status) {
    out += "null";
    return;
  }
  append_text(out, "{\"id\":", status->id);
  append_text(out, ",\"backend\":", status->backend);
  append_text(out, ",\"status\":", status->status);
  append_text(out, ",\"note\":", status->note);
  out += ",\"corpus_file_count\":";
  json::append_integer(out, std::uint64_t{status->corpus_file_count});
  out += '}';
}

}  // namespace zelm::agents
