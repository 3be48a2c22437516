// hub/audit/test_support.h: scratch directories and small builders for the
// audit tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/crypto/ed25519.h"
#include "base/crypto/hex.h"
#include "hub/audit/audit_log.h"
#include "hub/audit/event.h"

namespace zelm::audit::testing {

// A fresh directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelm-audit-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline AuditEvent event(std::string message, EventKind kind = EventKind::Ingress) {
  AuditEvent e;
  e.request_id = RequestId{0, 7};
  e.kind = kind;
  e.fields.principal = "key:test";
  e.fields.message = std::move(message);
  return e;
}

inline SigningKey test_key() {
  crypto::Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  SigningKey key;
  key.seed = seed;
  key.pubkey_hex = crypto::hex_encode(*crypto::ed25519_public_key(seed));
  return key;
}

}  // namespace zelm::audit::testing
