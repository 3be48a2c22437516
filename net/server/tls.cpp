/*
 * Turns PEM texts into a configured TLS server context. The certificate text is parsed strictly
 * and decoded into X509 objects, the first being the server's own certificate and the rest its
 * chain. The key text is parsed leniently, filtered by label and must leave exactly one key, which
 * is then decoded according to that label. The context is built after both inputs have been
 * decoded, so a failure there leaves no half-configured context. OpenSSL's error queue is shared
 * by these steps, which is why the helpers empty it.
 */
#include "net/server/tls.h"

#include <cstring>
#include <optional>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace zelm::net {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
// No terminating NUL, so sizeof gives the protocol length that is compared with the client's list:
// 2 here and 8 for the next one.
constexpr unsigned char kAlpnH2[] = {'h', '2'};
constexpr unsigned char kAlpnHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

// Takes the oldest queued error, then drops the rest so that they cannot be reported as the cause
// of a later failure. An empty queue still gives a usable message.
std::string openssl_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Whitespace is removed first because PEM bodies are wrapped into lines and the length check
// counts significant characters only. An empty body is refused.
std::optional<std::string> base64_decode(std::string_view body) {
  std::string clean;
  for (char c : body) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    clean.push_back(c);
  }
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. "ZGVmZw==" has
  // 8 characters and decodes to n = 6; with pad = 2 the result is the 4 bytes "defg".
  std::size_t pad = 0;
  if (clean.ends_with("==")) pad = 2;
  else if (clean.ends_with("=")) pad = 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// ALPN: h2 first, then http/1.1; no overlap refuses the handshake.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // The server's protocols form the outer loop, so its preference wins over the client's order: a
  // client listing http/1.1 before h2 still gets h2.
  for (auto [proto, len] : {std::pair{kAlpnH2, sizeof kAlpnH2}, std::pair{kAlpnHttp11, sizeof kAlpnHttp11}}) {
    for (unsigned int i = 0; i < inlen;) {
      // Each list entry is one length byte followed by that many name bytes. An entry that would
      // run past inlen ends the scan before memcmp can read beyond the list.
      unsigned int l = in[i];
      if (i + 1 + l > inlen) break;
      if (l == len && std::memcmp(in + i + 1, proto, len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(l);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + l;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The length of the DER element whose header starts at `der[at]`, moving
// `at` past the header; nullopt when the header is malformed or runs out.
std::optional<std::size_t> der_header(std::string_view der, std::size_t& at) {
  // Needs the tag byte and the first length byte. The tag itself is left for the caller to check.
  if (at + 2 > der.size()) return std::nullopt;
  auto first = static_cast<unsigned char>(der[at + 1]);
  at += 2;
  // Short form: a value below 0x80 is the length itself. Otherwise the low seven bits say how many
  // big-endian length bytes follow, so 82 01 0A gives 0x010A = 266.
  if (first < 0x80) return first;
  std::size_t bytes = first & 0x7F;
  // Zero length bytes would be the indefinite form, which DER does not allow. The returned length
  // is not compared with the remaining data; callers must do that before skipping the content.
  if (bytes == 0 || bytes > 4 || at + bytes > der.size()) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<unsigned char>(der[at++]);
  return length;
}

// A PKCS#8 PrivateKeyInfo is SEQUENCE { INTEGER, SEQUENCE, ... }; the
// PKCS#1 and SEC1 structures follow their INTEGER with an INTEGER or an
// OCTET STRING.
bool is_private_key_info(std::string_view der) {
  std::size_t at = 0;
  if (der.empty() || static_cast<unsigned char>(der[0]) != 0x30 || !der_header(der, at)) return false;
  if (at >= der.size() || static_cast<unsigned char>(der[at]) != 0x02) return false;
  auto version = der_header(der, at);
  // Some byte must remain after the INTEGER, since its tag decides the answer. In 30 .. 02 01 00
  // 30 the version length is 1, and skipping it lands on 0x30, so the result is true; a PKCS#1
  // body has 02 there.
  if (!version || at + *version >= der.size()) return false;
  at += *version;
  return static_cast<unsigned char>(der[at]) == 0x30;
}

// Decodes one block whose label has already passed is_key_label; any label other than the two
// named in the body is read as EC. The returned pointer owns the key.
std::optional<PkeyPtr> parse_key(const PemBlock& block) {
  // The d2i functions advance the pointer they are given, so they work on this local one.
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  long len = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  if (block.label == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info != nullptr) {
      key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else {
    // Only the label's own structure (PKCS#1 for RSA, SEC1 for EC): the
    // DER reader would also take a PKCS#8 body under either label.
    if (is_private_key_info(block.der)) return std::nullopt;
    int type = block.label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
    key = d2i_PrivateKey(type, nullptr, &p, len);
  }
  // Failed decoding attempts leave entries in the error queue. They are dropped because the caller
  // reports a fixed text, and a later openssl_text() would otherwise pick them up.
  ERR_clear_error();
  if (key == nullptr) return std::nullopt;
  return PkeyPtr(key, &EVP_PKEY_free);
}

bool is_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

}  // namespace

// Scans for BEGIN markers and ignores text between sections. In lenient mode the function cannot
// fail, and each kind of damage has its own point from which the scan resumes.
Result<std::vector<PemBlock>> parse_pem(std::string_view text, bool strict) {
  std::vector<PemBlock> blocks;
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t label_start = pos + kBegin.size();
    std::size_t label_end = text.find(kDashes, label_start);
    std::size_t line_end = text.find('\n', label_start);
    // The closing dashes must be on the BEGIN line itself; dashes found on a later line belong to
    // another marker.
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos && label_end > line_end)) {
      if (strict) return fail("malformed PEM section: unterminated BEGIN line");
      pos = label_start;
      continue;
    }
    std::string label(text.substr(label_start, label_end - label_start));
    // The END line must repeat the same label, so an END of another kind does not close this
    // section.
    std::string end_marker = std::string(kEnd) + label + std::string(kDashes);
    std::size_t body_start = label_end + kDashes.size();
    std::size_t end = text.find(end_marker, body_start);
    if (end == std::string_view::npos) {
      if (strict) return fail("malformed PEM section: no END line for " + label);
      // Resumes just after the BEGIN line rather than at the end of the text, so a complete block
      // following a truncated one is still found.
      pos = body_start;
      continue;
    }
    auto der = base64_decode(text.substr(body_start, end - body_start));
    // Moves past the END line before the decoding result is looked at, so a section with bad
    // base64 is skipped as a whole.
    pos = end + end_marker.size();
    if (!der) {
      if (strict) return fail("malformed PEM section: bad base64 in " + label);
      continue;
    }
    blocks.push_back(PemBlock{std::move(label), std::move(*der)});
  }
  return blocks;
}

Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(std::string_view cert_pem,
                                                                     std::string_view key_pem) {
  auto cert_blocks = parse_pem(cert_pem, true);
  if (!cert_blocks) return std::unexpected(Error(cert_blocks.error().message() + " in certificate file"));
  std::vector<X509Ptr> chain;
  for (const auto& b : *cert_blocks) {
    if (b.label != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    // The number counts CERTIFICATE blocks from 1; skipped blocks of other kinds do not add to it.
    if (x == nullptr) return fail("certificate " + std::to_string(chain.size() + 1) + ": " + openssl_text());
    chain.emplace_back(x, &X509_free);
  }
  if (chain.empty()) return fail("no certificate in certificate file");

  // Used without a check because a lenient parse always gives a value. The pointers in keys refer
  // into this vector, which must stay unchanged until the key has been decoded.
  auto key_blocks = parse_pem(key_pem, false);
  std::vector<const PemBlock*> keys;
  for (const auto& b : *key_blocks) {
    if (is_key_label(b.label)) keys.push_back(&b);
  }
  if (keys.size() != 1) return fail(std::string(kKeyFormatNotSupported));
  auto key = parse_key(*keys.front());
  if (!key) return fail(std::string(kInvalidKeyFormat));

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection gives its record buffers back (about 34 KB each).
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  // The context takes its own references to the certificates and the key, so the local owners can
  // release theirs on return. The certificate goes in before the key so that the key can be
  // checked against it.
  if (SSL_CTX_use_certificate(raw, chain.front().get()) != 1) return fail("certificate 1: " + openssl_text());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(raw, chain[i].get()) != 1)
      return fail("certificate " + std::to_string(i + 1) + ": " + openssl_text());
  }
  if (SSL_CTX_use_PrivateKey(raw, key->get()) != 1 || SSL_CTX_check_private_key(raw) != 1)
    return fail("key does not match the certificate: " + openssl_text());
  // OpenSSL calls this only for clients that send an ALPN list, so one without ALPN completes the
  // handshake with no protocol selected.
  SSL_CTX_set_alpn_select_cb(raw, &select_alpn, nullptr);
  return ctx;
}

}  // namespace zelm::net
