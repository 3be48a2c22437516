/*
 * Checks the form of namespaces and keys without touching a store, answering InvalidArgument with
 * the text of the first rule broken, or success when none is.
 */
#include "hub/store/kv_store.h"

#include "base/text/utf8.h"

namespace zelm::store {

inline constexpr std::string_view kEmptyNamespace = "the namespace is empty";
inline constexpr std::string_view kNamespaceNotUtf8 = "the namespace is not valid UTF-8";
inline constexpr std::string_view kEmptyKey = "the key is empty";
inline constexpr std::string_view kKeyNotUtf8 = "the key is not valid UTF-8";
inline constexpr std::string_view kKeyHasNul = "the key contains a NUL character";

StoreResult<void> check_namespace(std::string_view ns) {
  if (ns.empty()) return std::unexpected(StoreError(StoreErrorCode::InvalidArgument, std::string(kEmptyNamespace)));
  // NUL is valid UTF-8, so it needs its own search; a namespace that contains one is refused with
  // the same text as malformed UTF-8.
  if (!zelm::text::is_valid_utf8(ns) || ns.find('\0') != std::string_view::npos) {
    return std::unexpected(StoreError(StoreErrorCode::InvalidArgument, std::string(kNamespaceNotUtf8)));
  }
  return {};
}

StoreResult<void> check_key(std::string_view key) {
  if (key.empty()) return std::unexpected(StoreError(StoreErrorCode::InvalidArgument, std::string(kEmptyKey)));
  if (!zelm::text::is_valid_utf8(key)) {
    return std::unexpected(StoreError(StoreErrorCode::InvalidArgument, std::string(kKeyNotUtf8)));
  }
  // Comes after the UTF-8 test, so a key that is malformed and also holds a NUL is reported as not
  // valid UTF-8.
  if (key.find('\0') != std::string_view::npos) {
    return std::unexpected(StoreError(StoreErrorCode::InvalidArgument, std::string(kKeyHasNul)));
  }
  return {};
}

}  // namespace zelm::store
