// The `quor-sbx run` command line: the launcher's own options, the checked
// bubblewrap option list with its descriptor placeholders, and the fixed
// tail that starts the shim.
//
//   quor-sbx run --status PATH [--dir SPEC]... [--sock SPEC]... --
//       BWRAP-OPTIONS -- /run/quor/quor-init @stop -- EXE [ARG]...
//
// Only options of a fixed allow-list reach bubblewrap. A descriptor argument
// of an option must be an "@name" placeholder naming a root or one of the
// launcher's own descriptors, and those own descriptors are bound to their
// meaning: "@init" (this binary) only with --ro-bind-fd, "@passwd" and
// "@group" only with --ro-bind-data, "@status" only with --json-status-fd.
// Any other use would let the sandboxed command write to the launcher's
// binary or forge the status file, so it is refused.
//
// Pure parsing, no I/O; callable from any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/launcher/refusal.h"
#include "sandbox/launcher/roots.h"

namespace zelm::sbx::run {

// The path at which the caller makes this binary visible inside the sandbox.
inline constexpr std::string_view kShimPath = "/run/quor/quor-init";

enum class RootKind {
  Dir,   // --dir: must be a directory
  Sock,  // --sock: must be a socket
};

struct RunRoot {
  RootSpec spec;
  RootKind kind = RootKind::Dir;
};

// One element of the checked bubblewrap option list.
struct BwrapArg {
  bool placeholder = false;  // true: `text` is a descriptor name (after "@")
  std::string text;          // literal bytes, or the placeholder's name
};

struct RunRequest {
  std::string status_path;
  std::vector<RunRoot> roots;  // command-line order, unique names
  std::vector<BwrapArg> bwrap_args;
  std::string exe;                // not empty
  std::vector<std::string> args;  // the command's arguments after exe
};

// Parses the arguments after "run". The first failed check refuses with
// code "usage", "bwrapOption", "placeholder" or "tail".
[[nodiscard]] std::expected<RunRequest, Refusal> parse_run_args(std::span<const std::string> args);

}  // namespace zelm::sbx::run
