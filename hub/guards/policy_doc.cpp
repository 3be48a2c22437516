#include "hub/guards/policy_doc.h"

#include <array>

#include <fmt/format.h>

#include "base/json/decode.h"
// Without NDEBUG some toml++ assertions fire on malformed documents before
// the parser reaches the error it reports; a bad document must come back as
// an error in every build.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>

namespace zelm::guards {
namespace {

constexpr std::array<std::string_view, 1> kTopFields = {"principals"};
constexpr std::array<std::string_view, 4> kEntryFields = {"connectors", "deny_patterns", "vault_mode",
                                                          "vault_bypass_reason"};
constexpr std::string_view kEntryStruct = "struct PrincipalPolicy with 4 elements";

// A fault of the reader, placed at the node it is about.
struct Fault {
  std::string reason;
  toml::source_position at;
};

std::string render(const Fault& fault) {
  if (fault.at.line == 0) return fault.reason;
  return fmt::format("{} at line {} column {}", fault.reason, fault.at.line, fault.at.column);
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::string: return json::describe_string(node.as_string()->get());
    case toml::node_type::integer: return json::describe_integer(node.as_integer()->get());
    case toml::node_type::floating_point: return json::describe_float(node.as_floating_point()->get());
    case toml::node_type::boolean: return json::describe_bool(node.as_boolean()->get());
    default: return "date-time";
  }
}

std::unexpected<Fault> type_fault(const toml::node& node, std::string_view expected) {
  return std::unexpected(Fault{json::invalid_type_text(describe(node), expected), node.source().begin});
}

std::expected<std::vector<std::string>, Fault> read_strings(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return type_fault(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return type_fault(element, "a string");
    out.push_back(text->get());
  }
  return out;
}

std::expected<std::optional<std::string>, Fault> read_text(const toml::node& node) {
  const auto* text = node.as_string();
  if (text == nullptr) return type_fault(node, "a string");
  return std::optional<std::string>(text->get());
}

// Reads field number `index` (in kEntryFields order) of an entry.
std::expected<void, Fault> read_field(std::size_t index, const toml::node& node, PrincipalPolicy& out) {
  switch (index) {
    case 0: {
      auto names = read_strings(node);
      if (!names) return std::unexpected(std::move(names.error()));
      out.connectors = NameSet(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
      return {};
    }
    case 1: {
      auto patterns = read_strings(node);
      if (!patterns) return std::unexpected(std::move(patterns.error()));
      out.deny_patterns = std::move(*patterns);
      return {};
    }
    default: {
      auto text = read_text(node);
      if (!text) return std::unexpected(std::move(text.error()));
      (index == 2 ? out.vault_mode : out.vault_bypass_reason) = std::move(*text);
      return {};
    }
  }
}

std::expected<PrincipalPolicy, Fault> read_entry(const toml::node& node) {
  PrincipalPolicy entry;
  if (const toml::array* array = node.as_array()) {
    if (array->size() > kEntryFields.size()) {
      return std::unexpected(
          Fault{json::invalid_length_text(array->size(), kEntryStruct), node.source().begin});
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto read = read_field(i, *array->get(i), entry); !read) return std::unexpected(std::move(read.error()));
    }
    return entry;
  }
  const toml::table* table = node.as_table();
  if (table == nullptr) return type_fault(node, "struct PrincipalPolicy");
  for (const auto& [key, value] : *table) {
    std::size_t index = 0;
    while (index < kEntryFields.size() && kEntryFields[index] != key.str()) ++index;
    if (index == kEntryFields.size()) {
      return std::unexpected(Fault{json::unknown_field_text(key.str(), kEntryFields), key.source().begin});
    }
    if (auto read = read_field(index, value, entry); !read) return std::unexpected(std::move(read.error()));
  }
  return entry;
}

std::expected<PolicyDoc, Fault> read_document(const toml::table& root) {
  PolicyDoc doc;
  for (const auto& [key, value] : root) {
    if (key.str() != kTopFields[0]) {
      return std::unexpected(Fault{json::unknown_field_text(key.str(), kTopFields), key.source().begin});
    }
    const toml::table* principals = value.as_table();
    if (principals == nullptr) return type_fault(value, "a map");
    for (const auto& [name, entry_node] : *principals) {
      auto entry = read_entry(entry_node);
      if (!entry) return std::unexpected(std::move(entry.error()));
      doc.principals.insert_or_assign(std::string(name.str()), std::move(*entry));
    }
  }
  return doc;
}

}  // namespace

std::expected<PolicyDoc, std::string> parse_policy_doc(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return std::unexpected(render(Fault{std::string(error.description()), error.source().begin}));
  }
  auto doc = read_document(parsed.table());
  if (!doc) return std::unexpected(render(doc.error()));
  return std::move(*doc);
}

std::optional<config::VaultMode> parse_vault_mode(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  if (*word == "off") return config::VaultMode::Off;
  if (*word == "observe") return config::VaultMode::Observe;
  if (*word == "block") return config::VaultMode::Block;
  if (*word == "mask") return config::VaultMode::Mask;
  return std::nullopt;
}

int vault_mode_rank(std::string_view word) {
  if (word == "mask") return 3;
  if (word == "block") return 2;
  if (word == "observe") return 1;
  return 0;
}

}  // namespace zelm::guards
