#include "hub/process/output.h"

#include <cstdio>
#include <cstdlib>

namespace zelm::process {
namespace {

void write_or_abort(std::FILE* stream, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    std::abort();
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_or_abort(stdout, text); }

void write_stderr(std::string_view text) { write_or_abort(stderr, text); }

}  // namespace zelm::process
