// base/fs/fs.h: file-system operations with errors as values.
//
// Every failure carries the operation, the path and the operating system's
// description of the error number, written the way the hub reports OS
// errors: "No such file or directory (os error 2)".
//
// Functions are safe to call from any thread; they block on disk I/O, so
// request-path code runs them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelm::fs {

enum class FsErrorCode {
  // The path, or a directory on it, does not exist (ENOENT).
  NotFound,
  // The OS refused access (EACCES, EPERM, EROFS).
  PermissionDenied,
  // Something that is not a directory stands where a directory is needed,
  // or a directory stands where a file is needed (ENOTDIR, EISDIR), or the
  // final component is a symbolic link that was not to be followed (ELOOP).
  WrongKind,
  // The file is larger than the caller allowed.
  TooLarge,
  // Any other OS error; `os_errno` says which.
  Other,
};

struct FsError {
  FsErrorCode code;
  // What was attempted, such as "read" or "create directory".
  std::string operation;
  std::string path;
  // errno at the failure; 0 for TooLarge.
  int os_errno;
  // The cause as text: the OS description (os_error_text) or, for TooLarge,
  // "file is larger than N bytes".
  std::string detail;

  // "<operation> <path>: <detail>".
  [[nodiscard]] std::string message() const;

  // The error chain: message "<operation> <path>", cause `detail`.
  [[nodiscard]] zelm::Error to_error() const;

  friend bool operator==(const FsError&, const FsError&) = default;
};

// The C library's description of `errnum`, a blank and "(os error N)", as in
// "Permission denied (os error 13)".
[[nodiscard]] std::string os_error_text(int errnum);

// The whole content of the regular file at `path`, read through any
// symbolic links. Errors: NotFound, PermissionDenied, WrongKind (a
// directory), TooLarge when the file holds more than `max_bytes`, Other.
[[nodiscard]] std::expected<std::string, FsError> read_file(
    const std::string& path, std::uint64_t max_bytes = UINT64_MAX);

// Replaces the file at `path` with `contents` so that a reader (or a crash)
// sees either the old file or the complete new one, never a mix:
// the bytes go to a new sibling temporary file (created exclusively, never
// through a symbolic link), are synced, and the temporary is renamed over
// `path`; then the directory is synced so the rename survives a crash. The
// file ends up with exactly the permission bits `mode` (not reduced by the
// umask). A symbolic link at `path` is replaced, not followed. On failure
// the temporary is removed and the old file is untouched, except for an
// error from the final directory sync ("sync directory of"): the new file
// is then in place but might not survive a crash.
// Errors: NotFound (the directory is missing), PermissionDenied, WrongKind
// (the path is a directory), Other.
[[nodiscard]] std::expected<void, FsError> write_file_atomic(const std::string& path,
                                                             std::string_view contents,
                                                             mode_t mode = 0600);
[[nodiscard]] std::expected<void, FsError> write_file_atomic(
    const std::string& path, std::span<const std::uint8_t> contents, mode_t mode = 0600);

// Creates the directory `path` and any missing ancestors, each with `mode`
// reduced by the process umask (as mkdir does). An existing directory,
// whatever its mode, is success; an existing non-directory is WrongKind.
// Errors: PermissionDenied, WrongKind, Other.
[[nodiscard]] std::expected<void, FsError> create_directories(const std::string& path,
                                                              mode_t mode = 0700);

// The directory part of `path` ("a/b" for "a/b/c", "/" for "/c", "" for
// "c"), ignoring trailing slashes.
[[nodiscard]] std::string parent_path(std::string_view path);

}  // namespace zelm::fs
