/*
 * Keeps one 32-byte root and computes everything else from it on demand: purpose keys with HKDF,
 * artifact ids with HMAC under one such key, fingerprint and hash value with SHA-256. Both
 * generate and decode pass through the length-checking constructor, which copies the root, then
 * wipe their own buffers. The destructor wipes only the object's copy, so secrets in plain arrays
 * or vectors are cleansed by hand.
 */
#include "MobrelProtocol/Sealing/pair_key.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/digest.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace mobrel::protocol {

PairKey::PairKey(ByteView root) {
  if (root.size() != size) throw SealingError::badKey();
  std::copy(root.begin(), root.end(), root_.begin());
}

PairKey::~PairKey() { OPENSSL_cleanse(root_.data(), root_.size()); }

PairKey PairKey::generate() {
  Raw bytes{};
  try {
    secureRandomBytes(bytes);
  } catch (const std::exception&) {
    std::fputs("mobrel: the secure random source failed while making a pair key\n", stderr);
    std::abort();
  }
  PairKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

std::optional<PairKey> PairKey::decode(std::string_view text) {
  auto bytes = Base64URL::decode(text);
  if (!bytes || bytes->size() != size) {
    // Text of the wrong length may still hold key material, so its decoded bytes are wiped too.
    if (bytes && !bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::nullopt;
  }
  PairKey key(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

std::string PairKey::encode() const { return Base64URL::encode(root_); }

PairKey::Key PairKey::key(Purpose purpose) const {
  // The salt stays empty, so the purpose's label alone separates the keys derived from one root.
  Bytes derived = hkdfSHA256(root_, {}, asBytes(toRawValue(purpose)), 32);
  Key out{};
  std::copy(derived.begin(), derived.end(), out.begin());
  OPENSSL_cleanse(derived.data(), derived.size());
  return out;
}

std::string PairKey::fingerprint() const {
  static constexpr char hex[] = "0123456789abcdef";
  const Digest256 digest = sha256(root_);
  std::string out;
  out.reserve(8);
  for (std::size_t i = 0; i < 4; ++i) {
    // High nibble first: a byte 0x3A gives "3", then "a".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string PairKey::artifactId(ByteView bytes) const {
  Key idKey = key(Purpose::artifactId);
  const Digest256 mac = hmacSHA256(idKey, bytes);
  OPENSSL_cleanse(idKey.data(), idKey.size());
  // 16 bytes are five groups of 3 plus one byte: 5 * 4 + 2 = 22 characters.
  return Base64URL::encode(ByteView(mac.data(), 16));
}

bool PairKey::operator==(const PairKey& other) const noexcept {
  return CRYPTO_memcmp(root_.data(), other.root_.data(), size) == 0;
}

}  // namespace mobrel::protocol

std::size_t std::hash<mobrel::protocol::PairKey>::operator()(const mobrel::protocol::PairKey& key) const noexcept {
  // A hash of the root rather than its bytes, so that a hash value leaks nothing usable.
  const auto digest = mobrel::protocol::sha256(key.root());
  std::size_t out = 0;
  // Equal roots give equal digests, which keeps this consistent with operator==.
  std::memcpy(&out, digest.data(), sizeof out);
  return out;
}
