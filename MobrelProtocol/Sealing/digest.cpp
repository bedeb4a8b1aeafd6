#include "MobrelProtocol/Sealing/digest.hpp"

#include "MobrelProtocol/Sealing/crypto_error.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace mobrel::protocol {

namespace {

// Fetched once: fetching looks up the provider each time and is the slow part of a short
// digest. Fetched algorithms are immutable and safe to share between threads.
EVP_MD* fetchedSHA256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw CryptoError("SHA-256 is not available");
  return md;
}

EVP_MAC* fetchedHMAC() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw CryptoError("HMAC is not available");
  return mac;
}

EVP_KDF* fetchedHKDF() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) throw CryptoError("HKDF is not available");
  return kdf;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};

// OpenSSL's parameter API takes non-const pointers for input buffers it only reads.
void* mutableData(ByteView bytes) noexcept {
  return const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

Digest256 sha256(ByteView data) {
  Digest256 out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, fetchedSHA256(), nullptr) != 1 ||
      length != out.size()) {
    throw CryptoError("SHA-256 failed");
  }
  return out;
}

Digest256 hmacSHA256(ByteView key, ByteView data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(fetchedHMAC()));
  if (!ctx) throw CryptoError("HMAC-SHA256 failed");
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t emptyKey = 0;
  const std::uint8_t* keyData = key.empty() ? &emptyKey : key.data();
  Digest256 out{};
  std::size_t length = 0;
  if (EVP_MAC_init(ctx.get(), keyData, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    throw CryptoError("HMAC-SHA256 failed");
  }
  return out;
}

Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * 32) throw CryptoError("HKDF-SHA256 output length out of range");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(fetchedHKDF()));
  if (!ctx) throw CryptoError("HKDF-SHA256 failed");
  char digestName[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableData(inputKeyMaterial),
                                                  inputKeyMaterial.size());
  // Left out, the salt defaults to HashLen zero bytes, exactly as the RFC says.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableData(salt), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableData(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    throw CryptoError("HKDF-SHA256 failed");
  }
  return out;
}

}  // namespace mobrel::protocol
