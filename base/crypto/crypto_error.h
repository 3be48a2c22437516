// base/crypto/crypto_error.h: the error value returned by base/crypto.
//
// Messages never contain key material, plaintext or signatures: they name
// the operation and the reason only, so they are safe to log.
#pragma once

#include <string>

namespace zelm::crypto {

enum class CryptoErrorCode {
  // Text given as hexadecimal has odd length or a non-hex character.
  InvalidHex,
  // A key, nonce, seed, tag or signature has the wrong number of bytes, or
  // a requested output length is out of range.
  InvalidLength,
  // A signature does not verify, or the signature or public key is refused
  // as non-canonical or of small order.
  BadSignature,
  // An AEAD ciphertext failed authentication (wrong key, nonce, associated
  // data, or tampered bytes). No plaintext is released.
  AuthenticationFailed,
  // The underlying library failed (allocation, unavailable algorithm, no
  // entropy). Not caused by the caller's input.
  Backend,
};

struct CryptoError {
  CryptoErrorCode code;
  std::string message;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace zelm::crypto
