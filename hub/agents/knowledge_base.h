// hub/agents/knowledge_base.h: the knowledge-base record and its JSON form.
//
// A knowledge base is a named pointer to a retrieval backend: which
// backend holds the documents (a reserved name or a loaded connector) and
// under which id and region. Six text fields, every one optional on input
// (absent is the empty text). The reader takes one JSON object (unknown
// keys ignored, a repeated key refused) or an array of up to six strings in
// declaration order; every value must be a string. The writer always
// writes all six keys in declaration order.
//
// `KbImportStatus` is the state of the knowledge base that a bot bundle's
// corpus would feed, carried by the bundle upload's answer.
//
// Threads: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::agents {

struct KnowledgeBase {
  std::string id{};
  std::string display_name{};
  std::string description{};
  std::string backend{};
  std::string backend_id{};
  std::string region{};
  friend bool operator==(const KnowledgeBase&, const KnowledgeBase&) = default;
};

// The backend names that need no connector, in the order they are listed.
inline constexpr std::array<std::string_view, 3> kReservedKbBackends = {"bedrock-kb", "pgvector", "sqlite-vec"};

// JSON text as a record; the error is the reader's text with its line and
// column.
[[nodiscard]] std::expected<KnowledgeBase, std::string> decode_kb(std::string_view text);

[[nodiscard]] std::string encode_kb(const KnowledgeBase& kb);
void append_kb(std::string& out, const KnowledgeBase& kb);

struct KbImportStatus {
  std::string id{};
  std::string backend{};
  std::string status{};
  std::string note{};
  std::uint32_t corpus_file_count = 0;
};

// Appends the member "knowledge_base": null without a status, else the
// object {id, backend, status, note, corpus_file_count} in this order.
// `out` is inside an object after its opening brace or a comma.
void append_kb_status(std::string& out, const std::optional<KbImportStatus>& status);

}  // namespace zelm::agents
