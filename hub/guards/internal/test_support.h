// hub/guards/internal/test_support.h: helpers for the guards' own tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/crypto/bytes.h"
#include "base/fs/fs.h"

namespace zelm::guards::internal {

// A fresh directory under TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/guards-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `bytes` to `name` and answers its path.
  std::string write(std::string_view name, std::string_view bytes) const {
    std::string p = file(name);
    (void)fs::write_file_atomic(p, bytes, 0644);
    return p;
  }

 private:
  std::string path_;
};

// A fixed key pair for signatures in tests.
inline crypto::Ed25519KeyPair test_keypair(std::uint8_t fill = 7) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return *crypto::ed25519_keypair_from_seed(seed);
}

inline std::string signature_of(const crypto::Ed25519KeyPair& pair, std::string_view bytes) {
  auto sig = *crypto::ed25519_sign(pair.seed, crypto::bytes_of(bytes));
  return std::string(sig.begin(), sig.end());
}

}  // namespace zelm::guards::internal
