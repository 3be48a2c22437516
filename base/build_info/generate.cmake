# Writes OUTPUT, the source of build_info.h's values, for the revision of
# SOURCE_DIR. The file is rewritten only when the revision or the version
# changes, so an ordinary rebuild recompiles and relinks nothing.
set(sha "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse HEAD
                  OUTPUT_VARIABLE sha RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(sha "")
  endif()
endif()
# CMake's regular expressions have no {n} repetition: the length and the
# characters are checked apart.
string(LENGTH "${sha}" sha_length)
if(NOT sha_length EQUAL 40 OR sha MATCHES "[^0-9a-f]")
  set(sha "0000000000000000000000000000000000000000")
endif()
set(stamp "// revision ${sha} version ${VERSION}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" first LIMIT_COUNT 1)
  if(first STREQUAL stamp)
    return()
  endif()
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUTPUT}" "${stamp}
// Generated at build time; do not edit.
#include \"base/build_info/build_info.h\"

namespace zelm::build_info {

std::string_view version() { return \"${VERSION}\"; }
std::string_view git_sha() { return \"${sha}\"; }
std::string_view build_time() { return \"${now}\"; }

}  // namespace zelm::build_info
")
