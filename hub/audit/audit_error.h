// hub/audit/audit_error.h: the error value of the audit module.
//
// A code to branch on and a message chain whose outermost message names the
// failed step ("audit insert failed", "verify audit chain", "audit read tx")
// over its causes (the store library's text, the JSON reader's text). A
// plain value, safe to move between threads; messages carry no key
// material.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/error.h"

namespace zelm::audit {

enum class AuditErrorCode : std::uint8_t {
  Store,    // the audit store file failed (open, transaction, table, I/O)
  Corrupt,  // stored data does not verify or does not decode
  Config,   // a setting or key file is unusable
  Closed,   // the append path has shut down
};

class [[nodiscard]] AuditError {
 public:
  AuditError(AuditErrorCode code, std::string message) : code_(code), chain_(std::move(message)) {}
  AuditError(AuditErrorCode code, zelm::Error chain) : code_(code), chain_(std::move(chain)) {}

  [[nodiscard]] AuditErrorCode code() const { return code_; }
  [[nodiscard]] const std::string& message() const { return chain_.message(); }
  [[nodiscard]] const zelm::Error& error() const { return chain_; }
  [[nodiscard]] std::string one_line() const { return chain_.one_line(); }
  [[nodiscard]] AuditError context(std::string top) && {
    chain_ = std::move(chain_).context(std::move(top));
    return std::move(*this);
  }
  friend bool operator==(const AuditError&, const AuditError&) = default;

 private:
  AuditErrorCode code_;
  zelm::Error chain_;
};

template <class T>
using AuditResult = std::expected<T, AuditError>;

// `message` over `cause`.
[[nodiscard]] inline AuditError audit_error(AuditErrorCode code, std::string message, std::string cause) {
  return AuditError(code, zelm::Error(std::move(message)).caused_by(std::move(cause)));
}

}  // namespace zelm::audit
