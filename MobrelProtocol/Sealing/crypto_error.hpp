// A failure inside the cryptographic library (OpenSSL) or a primitive used outside its
// domain: a refused nonce, a key agreement with a degenerate public key, an exhausted random
// source. Distinct from SealingError, which reports what was wrong with a sealed payload.
#pragma once

#include <stdexcept>
#include <string>

namespace mobrel::protocol {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mobrel::protocol
