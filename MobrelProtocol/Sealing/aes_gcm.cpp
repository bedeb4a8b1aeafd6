/*
 * Encrypts and authenticates buffers with AES-256-GCM, either in one call that builds an OpenSSL
 * context from the raw key, or through a prepared key that borrows contexts already holding the
 * key schedule from a shared pool. Both follow the same order: nonce, associated data, payload in
 * bounded pieces, then the tag, which is read after the final step when encrypting and set before
 * it when decrypting. A borrowed context serves one message and goes back to the pool only after
 * that message finished successfully; otherwise it is freed. Encryption reports failure by
 * throwing CryptoError, decryption by its return value.
 */
#include "MobrelProtocol/Sealing/aes_gcm.hpp"

#include "MobrelProtocol/Sealing/crypto_error.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace mobrel::protocol {

namespace {

// The static's one-time initialisation lets threads race on the first call. A failed fetch is
// remembered as well, so callers test for nullptr before using the cipher.
const EVP_CIPHER* cipher() noexcept {
  // Fetched once; a fetched cipher is immutable and shared safely between threads.
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched;
}

// Freeing a context also clears the key material in it, so every exit from a one-shot call, a
// throw included, leaves no key schedule behind.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP's update calls take int lengths.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// The null output pointer is what marks the bytes as associated data: authenticated, but not
// encrypted. It has to run after the nonce is set and before the first payload byte. Empty
// associated data makes no call and succeeds.
bool feedAAD(EVP_CIPHER_CTX* ctx, ByteView aad, bool encrypting) noexcept {
  for (std::size_t at = 0; at < aad.size(); at += kChunk) {
    // For 2.5 GiB the pieces are 2^30, 2^30 and 2^29 bytes, each within the range of a 32-bit int.
    const int n = static_cast<int>(std::min(kChunk, aad.size() - at));
    int out = 0;
    const int ok = encrypting ? EVP_EncryptUpdate(ctx, nullptr, &out, aad.data() + at, n)
                              : EVP_DecryptUpdate(ctx, nullptr, &out, aad.data() + at, n);
    if (ok != 1) return false;
  }
  return true;
}

}  // namespace

// The caller must not use a nonce twice under one key: GCM then loses both secrecy and
// authenticity.
void AES256GCM::encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                        std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag) {
  if (key.size() != keySize) throw CryptoError("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != nonceSize) throw CryptoError("AES-256-GCM nonce must be 12 bytes");
  if (tag.size() != tagSize) throw CryptoError("AES-256-GCM tag must be 16 bytes");
  // EVP writes through a bare pointer and does not know the room behind it, so the sizes must
  // match before anything is written.
  if (ciphertext.size() != plaintext.size()) throw CryptoError("AES-256-GCM output size mismatch");
  if (cipher() == nullptr) throw CryptoError("AES-256-GCM is not available");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher(), key.data(), nonce.data(), nullptr) != 1 ||
      !feedAAD(ctx.get(), aad, true)) {
    throw CryptoError("AES-256-GCM encryption failed");
  }
  // GCM gives out exactly as many bytes as it takes in, which is why one offset serves both
  // buffers and a different count is an error. An empty plaintext skips the loop and yields a tag
  // over the associated data alone.
  for (std::size_t at = 0; at < plaintext.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, plaintext.size() - at));
    int out = 0;
    if (EVP_EncryptUpdate(ctx.get(), ciphertext.data() + at, &out, plaintext.data() + at, n) != 1 ||
        out != n) {
      throw CryptoError("AES-256-GCM encryption failed");
    }
  }
  // The final step completes the tag and emits no bytes in GCM, so the pointer past the end is not
  // written through. The tag can be fetched only after it.
  int finalLength = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), ciphertext.data() + ciphertext.size(), &finalLength) != 1 ||
      finalLength != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), tag.data()) != 1) {
    throw CryptoError("AES-256-GCM encryption failed");
  }
}

bool AES256GCM::decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                        std::span<std::uint8_t> plaintext) noexcept {
  if (key.size() != keySize || nonce.size() != nonceSize || tag.size() != tagSize ||
      plaintext.size() != ciphertext.size() || cipher() == nullptr) {
    return false;
  }
  // Plaintext reaches the caller's buffer before the tag is checked, so a failure has to wipe it.
  // For an in-place call this erases the ciphertext too.
  const auto refuse = [&] {
    if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return false;
  };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher(), key.data(), nonce.data(), nullptr) != 1 ||
      !feedAAD(ctx.get(), aad, false)) {
    return refuse();
  }
  for (std::size_t at = 0; at < ciphertext.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, ciphertext.size() - at));
    int out = 0;
    if (EVP_DecryptUpdate(ctx.get(), plaintext.data() + at, &out, ciphertext.data() + at, n) != 1 ||
        out != n) {
      return refuse();
    }
  }
  // The tag is only read, but the control interface takes a mutable pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return refuse();
  }
  // This step compares the computed tag with the one set above; its result alone decides whether
  // the message is authentic.
  int finalLength = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + plaintext.size(), &finalLength) != 1) {
    return refuse();
  }
  return true;
}

// ---- a key made ready once ----

struct AES256GCMKey::Pool {
  // Idle contexts kept per direction; more may exist while many threads seal at once.
  static constexpr std::size_t maxIdle = 8;

  // Kept because a new context must be keyed whenever no idle one is left. It is written only
  // while the pool is being constructed for its owner, so acquire() reads it without the lock.
  std::array<std::uint8_t, AES256GCM::keySize> key{};
  std::mutex mutex;
  // Contexts are keyed for one direction, so release() must be given the same flag as the
  // acquire() that lent the context.
  std::vector<EVP_CIPHER_CTX*> idleEncrypt;
  std::vector<EVP_CIPHER_CTX*> idleDecrypt;

  // Runs once the last key copy or unfinished message sharing the pool is gone, so no lock is
  // needed. Contexts on loan are not in these lists.
  ~Pool() {
    for (auto* c : idleEncrypt) EVP_CIPHER_CTX_free(c);  // frees cleanse the key schedule
    for (auto* c : idleDecrypt) EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(key.data(), key.size());
  }

  // A context holding the key for the direction, or nullptr when OpenSSL fails.
  EVP_CIPHER_CTX* acquire(bool encrypting) noexcept {
    {
      std::lock_guard lock(mutex);
      auto& idle = encrypting ? idleEncrypt : idleDecrypt;
      if (!idle.empty()) {
        EVP_CIPHER_CTX* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    // Creating and keying a context happens outside the lock, so it does not hold up other
    // threads.
    if (cipher() == nullptr) return nullptr;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (c == nullptr) return nullptr;
    // Only cipher and key are loaded here; the nonce follows for each message.
    const int ok = encrypting ? EVP_EncryptInit_ex2(c, cipher(), key.data(), nullptr, nullptr)
                              : EVP_DecryptInit_ex2(c, cipher(), key.data(), nullptr, nullptr);
    if (ok != 1) {
      EVP_CIPHER_CTX_free(c);
      return nullptr;
    }
    return c;
  }

  // Takes over the context: it is either kept for reuse or freed, and the caller must not touch it
  // again.
  void release(EVP_CIPHER_CTX* c, bool encrypting) noexcept {
    if (c == nullptr) return;
    // Locking or growing the list may throw, which would end the process in a noexcept function.
    // The context is then freed instead of kept.
    try {
      std::lock_guard lock(mutex);
      auto& idle = encrypting ? idleEncrypt : idleDecrypt;
      // With eight idle contexts in this direction, a ninth is freed.
      if (idle.size() < maxIdle) {
        idle.push_back(c);
        return;
      }
    } catch (...) {
    }
    EVP_CIPHER_CTX_free(c);
  }
};

AES256GCMKey::AES256GCMKey(ByteView key) : pool_(std::make_shared<Pool>()) {
  if (key.size() != AES256GCM::keySize) throw CryptoError("AES-256-GCM key must be 32 bytes");
  std::copy(key.begin(), key.end(), pool_->key.begin());
}

// The moved-from object holds a null context, so its destructor frees nothing and further use of
// it throws.
AES256GCMKey::Encryption::Encryption(Encryption&& other) noexcept
    : pool_(std::move(other.pool_)), ctx_(std::exchange(other.ctx_, nullptr)) {}

AES256GCMKey::Encryption::~Encryption() {
  // A context whose message was not finished is dropped rather than reused mid-message.
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
}

// Calls continue one message, so its split does not matter: 5 bytes and then 11 give the same
// ciphertext and tag as 16 at once.
void AES256GCMKey::Encryption::update(ByteView in, std::span<std::uint8_t> out) {
  if (ctx_ == nullptr || out.size() != in.size()) throw CryptoError("AES-256-GCM encryption misused");
  for (std::size_t at = 0; at < in.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, in.size() - at));
    int written = 0;
    if (EVP_EncryptUpdate(ctx_, out.data() + at, &written, in.data() + at, n) != 1 || written != n) {
      throw CryptoError("AES-256-GCM encryption failed");
    }
  }
}

void AES256GCMKey::Encryption::finish(std::span<std::uint8_t> tag) {
  if (ctx_ == nullptr || tag.size() != AES256GCM::tagSize) throw CryptoError("AES-256-GCM encryption misused");
  std::uint8_t none[16];
  int finalLength = 0;
  if (EVP_EncryptFinal_ex(ctx_, none, &finalLength) != 1 || finalLength != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(AES256GCM::tagSize), tag.data()) != 1) {
    throw CryptoError("AES-256-GCM encryption failed");
  }
  // Clearing the member first keeps the destructor from freeing a context the pool now owns, and
  // makes a later update() or finish() throw.
  pool_->release(std::exchange(ctx_, nullptr), true);
}

AES256GCMKey::Encryption AES256GCMKey::encrypt(ByteView nonce, ByteView aad) const {
  if (nonce.size() != AES256GCM::nonceSize) throw CryptoError("AES-256-GCM nonce must be 12 bytes");
  // The object owns the context from here on, so the throw below frees it.
  Encryption encryption(pool_, pool_->acquire(true));
  // Null cipher and key keep what the context already holds; setting the nonce starts a new
  // message.
  if (encryption.ctx_ == nullptr ||
      EVP_EncryptInit_ex2(encryption.ctx_, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      !feedAAD(encryption.ctx_, aad, true)) {
    throw CryptoError("AES-256-GCM encryption failed");
  }
  return encryption;
}

void AES256GCMKey::encrypt(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> ciphertext,
                           std::span<std::uint8_t> tag) const {
  // Checked first so that a wrong tag size fails before any ciphertext is written.
  if (tag.size() != AES256GCM::tagSize) throw CryptoError("AES-256-GCM tag must be 16 bytes");
  Encryption encryption = encrypt(nonce, aad);
  encryption.update(plaintext, ciphertext);
  encryption.finish(tag);
}

AES256GCMKey::Decryption::Decryption(Decryption&& other) noexcept
    : pool_(std::move(other.pool_)), ctx_(std::exchange(other.ctx_, nullptr)) {}

AES256GCMKey::Decryption::~Decryption() {
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
}

bool AES256GCMKey::Decryption::update(ByteView in, std::span<std::uint8_t> out) noexcept {
  if (ctx_ == nullptr || out.size() != in.size()) return false;
  for (std::size_t at = 0; at < in.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, in.size() - at));
    int written = 0;
    if (EVP_DecryptUpdate(ctx_, out.data() + at, &written, in.data() + at, n) != 1 || written != n) return false;
  }
  return true;
}

bool AES256GCMKey::Decryption::finish(ByteView tag) noexcept {
  if (ctx_ == nullptr) return false;
  std::uint8_t none[16];
  int finalLength = 0;
  // The chain stops at its first failure, so a tag of the wrong size never reaches OpenSSL.
  const bool ok = tag.size() == AES256GCM::tagSize &&
                  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(AES256GCM::tagSize),
                                      const_cast<std::uint8_t*>(tag.data())) == 1 &&
                  EVP_DecryptFinal_ex(ctx_, none, &finalLength) == 1;
  if (ok) {
    pool_->release(std::exchange(ctx_, nullptr), false);
  } else {
    // A context left in a failed state is not reused.
    EVP_CIPHER_CTX_free(std::exchange(ctx_, nullptr));
  }
  return ok;
}

std::optional<AES256GCMKey::Decryption> AES256GCMKey::decrypt(ByteView nonce, ByteView aad) const noexcept {
  if (nonce.size() != AES256GCM::nonceSize) return std::nullopt;
  Decryption decryption(pool_, pool_->acquire(false));
  if (decryption.ctx_ == nullptr ||
      EVP_DecryptInit_ex2(decryption.ctx_, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      !feedAAD(decryption.ctx_, aad, false)) {
    return std::nullopt;
  }
  return decryption;
}

bool AES256GCMKey::decrypt(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                           std::span<std::uint8_t> plaintext) const noexcept {
  if (nonce.size() != AES256GCM::nonceSize || tag.size() != AES256GCM::tagSize ||
      plaintext.size() != ciphertext.size()) {
    return false;
  }
  // Held as a bare pointer, so every path below must either free it or release it.
  EVP_CIPHER_CTX* ctx = pool_->acquire(false);
  if (ctx == nullptr) return false;
  // Failures are gathered in one flag, and each later step is skipped once it is false, so that
  // freeing and wiping happen in a single place.
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 && feedAAD(ctx, aad, false);
  for (std::size_t at = 0; ok && at < ciphertext.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, ciphertext.size() - at));
    int out = 0;
    ok = EVP_DecryptUpdate(ctx, plaintext.data() + at, &out, ciphertext.data() + at, n) == 1 && out == n;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(AES256GCM::tagSize),
                                 const_cast<std::uint8_t*>(tag.data())) == 1;
  std::uint8_t none[16];
  int finalLength = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx, none, &finalLength) == 1;
  if (!ok) {
    // A context left in a failed state is not reused.
    EVP_CIPHER_CTX_free(ctx);
    if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return false;
  }
  pool_->release(ctx, false);
  return true;
}

}  // namespace mobrel::protocol
