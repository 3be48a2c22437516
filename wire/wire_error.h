// wire/wire_error.h: the one error type of the wire-format library.
//
// Every fault of the input a translation is given comes back as a WireError
// value; nothing in the library throws or stops the process. Callers word
// their own answer around message().
//
// Plain value: copyable, movable, safe to hand between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zelm::wire {

enum class WireErrorKind {
  // The input bytes are not one well-formed JSON value; the detail is the
  // JSON reader's description, which ends with the line and column where
  // reading stopped.
  InvalidJson,
  // The input is well-formed JSON of the wrong shape (its top level is not
  // an object); the detail names what was expected.
  SchemaMismatch,
};

inline constexpr std::string_view kInvalidJsonPrefix = "invalid JSON: ";
inline constexpr std::string_view kSchemaMismatchPrefix = "schema mismatch: ";

class [[nodiscard]] WireError {
 public:
  WireError(WireErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] static WireError invalid_json(std::string detail) {
    return {WireErrorKind::InvalidJson, std::move(detail)};
  }
  [[nodiscard]] static WireError schema_mismatch(std::string detail) {
    return {WireErrorKind::SchemaMismatch, std::move(detail)};
  }

  [[nodiscard]] WireErrorKind kind() const { return kind_; }
  // The message without its prefix.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The text shown: "invalid JSON: " or "schema mismatch: ", then detail().
  [[nodiscard]] std::string message() const;

  friend bool operator==(const WireError&, const WireError&) = default;

 private:
  WireErrorKind kind_;
  std::string detail_;
};

}  // namespace zelm::wire
