// hub/store/store_error.h: the error value of the durable state module.
//
// Every failing store, keystore or import operation answers a `StoreError`:
// a code the caller may branch on, and a chain of messages. The chain's
// outermost message names the failed step ("kv get", "open keys table");
// the innermost is the underlying cause (the store library's or the
// database client's text). Callers add their own context on top with
// `context()`; `error()` hands the chain to the process edge as a
// `zelm::Error` for the error report.
//
// A plain value: copyable, safe to move between threads. Messages never
// contain secrets or key material.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/error.h"

namespace zelm::store {

enum class StoreErrorCode : std::uint8_t {
  // The caller's input is refused before any store is touched: an empty or
  // non-UTF-8 namespace, a key the backend cannot hold, a malformed key id,
  // a secret that breaks the rules. Retrying the same input fails again.
  InvalidArgument,
  // A file-system operation failed: creating a directory, opening,
  // writing or removing a file, or missing permission on them.
  Io,
  // The embedded store file is held by another process (or another open
  // handle of this one). Stop the other holder, then retry.
  Locked,
  // A store file exists but is not a valid store, is truncated, or holds
  // tables of the wrong shape. Nothing was changed.
  Corrupt,
  // The database cannot be reached, refused the connection, dropped it
  // mid-operation, or no pooled connection came free in time. The operation
  // may be retried once the database is back.
  Unavailable,
  // The write conflicts with existing data (a secret that already belongs
  // to another principal, a duplicate key digest). Nothing was written.
  Conflict,
  // The operation is not offered by this backend (registering a caller's
  // secret on the PostgreSQL keystore).
  Unsupported,
  // Any other failure of the store library or the database (full map,
  // statement refused). Nothing of the failed operation is visible.
  Backend,
};

class [[nodiscard]] StoreError {
 public:
  StoreError(StoreErrorCode code, std::string message) : code_(code), chain_(std::move(message)) {}
  StoreError(StoreErrorCode code, zelm::Error chain) : code_(code), chain_(std::move(chain)) {}

  [[nodiscard]] StoreErrorCode code() const { return code_; }
  // The outermost message.
  [[nodiscard]] const std::string& message() const { return chain_.message(); }
  // The whole chain, for the error report.
  [[nodiscard]] const zelm::Error& error() const { return chain_; }
  [[nodiscard]] std::string one_line() const { return chain_.one_line(); }

  // This error under `top`: `top` becomes the message, the rest the causes.
  [[nodiscard]] StoreError context(std::string top) && {
    chain_ = std::move(chain_).context(std::move(top));
    return std::move(*this);
  }
  [[nodiscard]] StoreError context(std::string top) const& {
    StoreError copy = *this;
    return std::move(copy).context(std::move(top));
  }

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreErrorCode code_;
  zelm::Error chain_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// `message` over `cause`: the shape of every wrapped library failure.
[[nodiscard]] inline StoreError store_error(StoreErrorCode code, std::string message,
                                            std::string cause) {
  return StoreError(code, zelm::Error(std::move(message)).caused_by(std::move(cause)));
}

// Adds `top` to the error of a failed result, passing success through.
template <class T>
[[nodiscard]] StoreResult<T> with_context(StoreResult<T> result, std::string top) {
  if (result) return result;
  return std::unexpected(std::move(result.error()).context(std::move(top)));
}

}  // namespace zelm::store
