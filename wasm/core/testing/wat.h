// wasm/core/testing/wat.h: converts a module in the text format to binary
// with wat2wasm (the tool named by ZELM_WAT2WASM, else the one on PATH), for
// tests. A failed conversion fails the calling test and returns no bytes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zelm::wasm::testing {

inline std::vector<std::uint8_t> wat(const std::string& text) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelm_wasm_test_XXXXXX").string();
  std::vector<char> in_path(pattern.begin(), pattern.end());
  in_path.push_back('\0');
  int fd = mkstemp(in_path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string out_path = std::string(in_path.data()) + ".wasm";
  const char* tool = std::getenv("ZELM_WAT2WASM");
  std::string cmd = std::string(tool && *tool ? tool : "wat2wasm") + " " + in_path.data() + " -o " + out_path;
  int rc = std::system(cmd.c_str());
  std::remove(in_path.data());
  EXPECT_EQ(rc, 0) << text;
  std::ifstream in(out_path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(out_path.c_str());
  return bytes;
}

}  // namespace zelm::wasm::testing
