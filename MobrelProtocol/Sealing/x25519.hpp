// X25519 (RFC 7748) key agreement through OpenSSL's EVP interface. Keys travel and are kept
// as their 32 raw bytes.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mobrel::protocol {

class X25519PublicKey {
 public:
  static constexpr std::size_t size = 32;
  using Raw = std::array<std::uint8_t, size>;

  explicit X25519PublicKey(const Raw& raw) noexcept : raw_(raw) {}
  // Any 32 bytes form a public key (the top bit is ignored by the curve); other lengths do not.
  static std::optional<X25519PublicKey> fromRaw(ByteView raw) noexcept;

  const Raw& raw() const noexcept { return raw_; }
  bool operator==(const X25519PublicKey&) const = default;

 private:
  Raw raw_;
};

class X25519PrivateKey {
 public:
  static constexpr std::size_t size = 32;
  using Raw = std::array<std::uint8_t, size>;

  explicit X25519PrivateKey(const Raw& raw) noexcept : raw_(raw) {}
  static std::optional<X25519PrivateKey> fromRaw(ByteView raw) noexcept;
  // A new key from the secure random source. Throws CryptoError when it fails.
  static X25519PrivateKey generate();

  X25519PrivateKey(const X25519PrivateKey&) = default;
  X25519PrivateKey& operator=(const X25519PrivateKey&) = default;
  ~X25519PrivateKey();

  const Raw& raw() const noexcept { return raw_; }
  // Throws CryptoError when the library fails.
  X25519PublicKey publicKey() const;
  // The 32-byte shared secret with `peer`. Throws CryptoError when the agreement fails, which
  // includes a peer key of small order (the secret would be all zeros).
  std::array<std::uint8_t, 32> sharedSecret(const X25519PublicKey& peer) const;

 private:
  Raw raw_;
};

}  // namespace mobrel::protocol
