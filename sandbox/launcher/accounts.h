// Account names for the synthesised passwd and group files of a sandbox.
//
// quor-sbx is linked statically, where the C library's name-service lookups
// cannot load their modules, so the names are read directly from
// /etc/passwd and /etc/group. Single-threaded use; reads files only.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace zelm::sbx::run::linux {

// The name of the first /etc/passwd entry with this uid, if any.
[[nodiscard]] std::optional<std::string> passwd_name_of(uid_t uid);

// The name of the first /etc/group entry with this gid, if any.
[[nodiscard]] std::optional<std::string> group_name_of(gid_t gid);

}  // namespace zelm::sbx::run::linux
