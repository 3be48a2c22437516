// net/server/tls.h: a TLS server context from PEM texts.
//
// The certificate chain is every CERTIFICATE block of the certificate text,
// in order; other block kinds are skipped, and a malformed block is an
// error. The key is the one block of kind RSA PRIVATE KEY (PKCS#1), PRIVATE
// KEY (PKCS#8) or EC PRIVATE KEY (SEC1) in the key text; other kinds and
// unreadable sections are skipped. The context offers TLS 1.2 and 1.3, no
// client certificates, and ALPN "h2" then "http/1.1"; a client whose ALPN
// list shares neither is refused in the handshake, one without ALPN gets
// HTTP/1.1.
//
// Errors (message texts are fixed):
//   "private key format not supported"  no key block, or more than one
//   "unknown or invalid key format"     a key block whose content is not a key of its kind
//   "no certificate in certificate file", "malformed PEM section in certificate file: ...",
//   "certificate ...: ..." and "key does not match the certificate: ..." (library texts)
//
// Threads: the returned context is immutable and shared by all connections.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace zelm::net {

inline constexpr std::string_view kKeyFormatNotSupported = "private key format not supported";
inline constexpr std::string_view kInvalidKeyFormat = "unknown or invalid key format";

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};

// Every well-formed block. `strict`: a malformed section is an error (its
// text says why); otherwise it is skipped.
[[nodiscard]] Result<std::vector<PemBlock>> parse_pem(std::string_view text, bool strict);

[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(std::string_view cert_pem,
                                                                                 std::string_view key_pem);

}  // namespace zelm::net
