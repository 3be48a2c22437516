/*
 * Renders a failed component call as text in two forms. Both choose a string by kind through a
 * switch: display() puts a readable prefix before the raw text, while debug() wraps the quoted
 * text in the kind's name.
 */
#include "hub/plugins/component_error.h"

#include <fmt/format.h>

#include "base/text/quote.h"

namespace zelm::plugins {

namespace {
std::string_view kind_name(ComponentCallError::Kind k) {
  switch (k) {
    case ComponentCallError::Kind::Unimplemented: return "Unimplemented";
    case ComponentCallError::Kind::Rejected: return "Rejected";
    case ComponentCallError::Kind::Unavailable: return "Unavailable";
    case ComponentCallError::Kind::Internal: return "Internal";
    // This name differs from its enumerator, so debug() shows a Connector error as
    // ConnectorError("...").
    case ComponentCallError::Kind::Connector: return "ConnectorError";
  }
  // Reached only by a value that is no enumerator, which is then shown as Internal.
  return "Internal";
}
std::string_view kind_prefix(ComponentCallError::Kind k) {
  switch (k) {
    case ComponentCallError::Kind::Unimplemented: return "not yet implemented: ";
    case ComponentCallError::Kind::Rejected: return "rejected: ";
    case ComponentCallError::Kind::Unavailable: return "unavailable: ";
    case ComponentCallError::Kind::Internal: return "internal: ";
    case ComponentCallError::Kind::Connector: return "connector: ";
  }
  return "internal: ";
}
}  // namespace

std::string ComponentCallError::display() const { return std::string(kind_prefix(kind)) + text; }

std::string ComponentCallError::debug() const {
  return fmt::format("{}({})", kind_name(kind), text::debug_quoted(text));
}

}  // namespace zelm::plugins
