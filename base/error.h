// base/error.h: the error chain used by start-up and the command line.
//
// Modules report failures as typed values (`std::expected<T, ModuleError>`).
// Where a failure reaches the operator (a failed start-up stage, a failed
// subcommand), it is turned into an `Error`: one message plus the chain of
// causes that led to it, outermost first. `report()` renders the chain the
// way the process prints it on standard error before exiting with status 1:
//
//   Error: start audit chain
//
//   Caused by:
//       0: open audit store /var/lib/hub/audit.redb
//       1: Permission denied
//
// Propagation adds context on the way up:
//
//   auto store = open_store(dir);
//   if (!store) return std::unexpected(zelm::Error(store.error().message())
//                                          .context("open durable stores"));
//
// `Error` is a plain value: copyable, no allocation beyond its strings, safe
// to move between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelm {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The outermost message: what the operator reads after "Error: ".
  [[nodiscard]] const std::string& message() const { return message_; }

  // The underlying causes, outermost first (not including message()).
  [[nodiscard]] const std::vector<std::string>& causes() const { return causes_; }

  // Returns this error wrapped under `top`: `top` becomes the message and the
  // former message becomes the first cause.
  [[nodiscard]] Error context(std::string top) const&;
  [[nodiscard]] Error context(std::string top) &&;

  // Appends an innermost cause (for example the operating system's text).
  [[nodiscard]] Error caused_by(std::string cause) &&;

  // The multi-line report without a trailing newline: "Error: <message>",
  // then, when there are causes, an empty line, "Caused by:" and one line per
  // cause. A single cause is indented by four spaces; two or more are
  // numbered from 0, right-aligned in five columns, followed by ": ". A
  // cause of several lines continues indented to where its text began.
  [[nodiscard]] std::string report() const;

  // The chain on one line, outermost first, joined with ": ".
  [[nodiscard]] std::string one_line() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return std::unexpected(Error(message));`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace zelm
