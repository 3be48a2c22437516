/*
 * Builds the text shown for an error by putting the prefix of its kind before the stored detail.
 */
#include "wire/wire_error.h"

namespace zelm::wire {

std::string WireError::message() const {
  std::string_view prefix =
      kind_ == WireErrorKind::InvalidJson ? kInvalidJsonPrefix : kSchemaMismatchPrefix;
  std::string text;
  text.reserve(prefix.size() + detail_.size());
  text.append(prefix);
  text.append(detail_);
  return text;
}

}  // namespace zelm::wire
