// hub/plugins/package_dir.h: the component files of a package directory.
//
// A component is a file whose extension (the text after the last "." of
// its name, a leading "." not counting) is exactly "wasm"; its stem names
// it, and its manifest is the sibling with the extension "toml". Entries
// are taken in the order the file system lists them; the entry's type is
// not tested (a directory named x.wasm fails when it is read).
//
// Blocking file-system calls; any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zelm::plugins {

struct PackageEntry {
  std::string path;           // dir/name
  std::string stem;           // the name without ".wasm"
  bool stem_utf8 = true;
  std::string manifest_path;  // dir/stem.toml
};

struct PackageDirError {
  bool missing = false;           // the directory cannot be examined
  bool unreadable_entry = false;  // listing failed after it began
  std::string text;               // the system's reason
};

[[nodiscard]] std::expected<std::vector<PackageEntry>, PackageDirError> list_packages(const std::string& dir);

}  // namespace zelm::plugins
