/*
 * Holds X25519 keys as raw bytes and builds short-lived OpenSSL key objects from them for each
 * operation. Deriving a public key or a shared secret first wraps the private bytes in an owning
 * handle, so nothing leaks when a later step throws. Input of the wrong length gives an empty
 * optional, while a library failure throws CryptoError.
 */
#include "MobrelProtocol/Sealing/x25519.hpp"

#include "MobrelProtocol/Sealing/crypto_error.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace mobrel::protocol {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The null check belongs here so that both callers can use the handle without testing it again.
Pkey privateKey(const X25519PrivateKey::Raw& raw) {
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size()));
  if (!key) throw CryptoError("X25519 private key refused");
  return key;
}

}  // namespace

std::optional<X25519PublicKey> X25519PublicKey::fromRaw(ByteView raw) noexcept {
  // The length must be checked before the copy, which would otherwise run past the 32-byte array.
  if (raw.size() != size) return std::nullopt;
  Raw bytes{};
  std::copy(raw.begin(), raw.end(), bytes.begin());
  return X25519PublicKey(bytes);
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(ByteView raw) noexcept {
  if (raw.size() != size) return std::nullopt;
  Raw bytes{};
  std::copy(raw.begin(), raw.end(), bytes.begin());
  X25519PrivateKey key(bytes);
  // The key object has its own copy by now, so this wipes the leftover on the stack.
  // OPENSSL_cleanse is used because a plain memset of a dying variable may be optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

X25519PrivateKey X25519PrivateKey::generate() {
  Raw bytes{};
  secureRandomBytes(bytes);
  X25519PrivateKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// Each copy of a private key wipes its own bytes when it goes.
X25519PrivateKey::~X25519PrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

X25519PublicKey X25519PrivateKey::publicKey() const {
  const Pkey key = privateKey(raw_);
  X25519PublicKey::Raw out{};
  // In: the room available; out: the bytes written. Both the status and the length are checked
  // before the result is used.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    throw CryptoError("X25519 public key failed");
  }
  return X25519PublicKey(out);
}

std::array<std::uint8_t, 32> X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
  const Pkey own = privateKey(raw_);
  const Pkey other(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer.raw().data(),
                                                  peer.raw().size()));
  if (!other) throw CryptoError("X25519 public key refused");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::array<std::uint8_t, 32> secret{};
  std::size_t length = secret.size();
  // OpenSSL refuses an all-zero result (a small-order peer key), as RFC 7748 section 6.1 allows.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
    throw CryptoError("X25519 key agreement failed");
  }
  return secret;
}

}  // namespace mobrel::protocol
