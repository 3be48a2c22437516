# Writes OUTPUT: a C++ source defining `NAMESPACE::FUNCTION()` that answers
# the bytes of INPUT exactly (as a std::string_view), with no newline added.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${bytes}")
string(REGEX REPLACE "(('\\\\x..',){16})" "\\1\n    " body "${body}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT_NAME}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char kBytes[${byte_count} + 1] = {
    ${body}'\\0'};
}  // namespace

std::string_view ${FUNCTION}() { return std::string_view(kBytes, ${byte_count}); }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
