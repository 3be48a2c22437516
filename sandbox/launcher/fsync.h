// `quor-sbx fsync`: flushes files and directories to stable storage, each
// named by a root spec that records the object it must still be.
//
//   quor-sbx fsync (--file SPEC | --dir SPEC)...
//
// Every entry is opened without following a final symbolic link and checked
// (device, inode, type) before anything is flushed. No output on success;
// a refusal is "quor-sbx fsync: CODE: MESSAGE" on standard error, status 125.
// Single-threaded.
#pragma once

#include <span>
#include <string>

namespace zelm::sbx::fsync {

// Takes the arguments after "fsync"; returns the exit status.
[[nodiscard]] int fsync_command(std::span<const std::string> args);

}  // namespace zelm::sbx::fsync
