// hub/process/output.h: the process's two output streams.
//
// Standard output carries only what scripts consume (a new secret, a public
// key, principal names, the shapes document); every note, confirmation and
// error goes to standard error. A write that fails (a closed pipe, a full
// disk) ends the process at once with abort(): a script must never read a
// truncated secret or document as if it were whole.
//
// Threads: callable from any thread; each call writes its text in one piece.
#pragma once

#include <string_view>

namespace zelm::process {

// Writes `text` to standard output and flushes it.
void write_stdout(std::string_view text);

// Writes `text` to standard error.
void write_stderr(std::string_view text);

}  // namespace zelm::process
