// base/build_info/build_info.h: the identity of this build of the program.
//
// Every value is fixed when the program is built: the version from the
// project, the source revision git reported for the checkout (40 zeros when
// the tree is not a git checkout) and the UTC time at which that revision
// was first built in this build tree.
//
// Threads: constants; any thread.
#pragma once

#include <string_view>

namespace zelm::build_info {

// "0.50.7"
[[nodiscard]] std::string_view version();
// 40 lowercase hexadecimal digits.
[[nodiscard]] std::string_view git_sha();
// "YYYY-MM-DDTHH:MM:SSZ"
[[nodiscard]] std::string_view build_time();

}  // namespace zelm::build_info
