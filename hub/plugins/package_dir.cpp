/*
 * Lists a directory with one pass of readdir, keeps the names whose extension is exactly "wasm",
 * and derives stem and manifest path from the name alone, opening no file.
 */
#include "hub/plugins/package_dir.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "base/fs/fs.h"
#include "base/text/utf8.h"

namespace zelm::plugins {

std::expected<std::vector<PackageEntry>, PackageDirError> list_packages(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(PackageDirError{true, false, fs::os_error_text(errno)});
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(PackageDirError{false, false, fs::os_error_text(errno)});
  std::vector<PackageEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first lets the null case
    // tell them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(PackageDirError{false, true, fs::os_error_text(err)});
      break;
    }
    const std::string name = e->d_name;
    const auto dot = name.rfind('.');
    // For "a.b.wasm" the last dot is at 3, so the stem is "a.b"; ".wasm" has it at 0 and is
    // skipped.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "wasm") continue;
    PackageEntry p;
    p.path = dir + "/" + name;
    p.stem = name.substr(0, dot);
    p.stem_utf8 = text::is_valid_utf8(p.stem);
    p.manifest_path = dir + "/" + p.stem + ".toml";
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zelm::plugins
