// AES-256-GCM through OpenSSL's EVP interface, with the sizes this protocol uses and no
// other: a 32-byte key, a 12-byte nonce and a 16-byte tag. OpenSSL would take other nonce
// and tag lengths; this wrapper refuses them so that nothing outside the blob layout can be
// produced or accepted.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

struct evp_cipher_ctx_st;

namespace mobrel::protocol {

struct AES256GCM {
  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t nonceSize = 12;
  static constexpr std::size_t tagSize = 16;

  // Encrypts `plaintext` into `ciphertext` (same size; the two may be the same memory) and
  // writes the tag into `tag`. Throws CryptoError for a key, nonce, tag or output of another
  // size, or when the cipher fails.
  static void encrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                      std::span<std::uint8_t> ciphertext, std::span<std::uint8_t> tag);

  // Decrypts and authenticates. Returns false, with `plaintext` zeroed, when the tag does not
  // verify or any size is off; never throws. `plaintext` has the size of `ciphertext` and may
  // be the same memory.
  [[nodiscard]] static bool decrypt(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                    ByteView tag, std::span<std::uint8_t> plaintext) noexcept;
};

// One AES-256-GCM key made ready for many messages: OpenSSL contexts that already hold the
// key schedule are kept and reused, so a message pays only for its nonce. Copies share the
// contexts; any thread may use it at any time (a context serves one message at a time).
class AES256GCMKey {
  struct Pool;

 public:
  // Throws CryptoError unless `key` has 32 bytes.
  explicit AES256GCMKey(ByteView key);

  // Encryption of one message in pieces: update() as often as needed, then finish().
  class Encryption {
   public:
    Encryption(Encryption&&) noexcept;
    Encryption& operator=(Encryption&&) = delete;
    ~Encryption();
    // `out` has the size of `in` (and may be the same memory). Throws CryptoError.
    void update(ByteView in, std::span<std::uint8_t> out);
    void finish(std::span<std::uint8_t> tag);

   private:
    friend class AES256GCMKey;
    Encryption(std::shared_ptr<Pool> pool, evp_cipher_ctx_st* ctx) noexcept : pool_(std::move(pool)), ctx_(ctx) {}
    std::shared_ptr<Pool> pool_;
    evp_cipher_ctx_st* ctx_;
  };

  // Decryption of one message in pieces: update() as often as needed, then finish() with the
  // tag. Nothing written by update() may be used unless finish() answers true. Never throws.
  class Decryption {
   public:
    Decryption(Decryption&&) noexcept;
    Decryption& operator=(Decryption&&) = delete;
    ~Decryption();
    // `out` has the size of `in` (and may be the same memory); false when OpenSSL fails.
    [[nodiscard]] bool update(ByteView in, std::span<std::uint8_t> out) noexcept;
    // Whether the message verifies under `tag` (16 bytes). The decryption is over either way.
    [[nodiscard]] bool finish(ByteView tag) noexcept;

   private:
    friend class AES256GCMKey;
    Decryption(std::shared_ptr<Pool> pool, evp_cipher_ctx_st* ctx) noexcept : pool_(std::move(pool)), ctx_(ctx) {}
    std::shared_ptr<Pool> pool_;
    evp_cipher_ctx_st* ctx_;
  };

  // Throws CryptoError for a nonce of other than 12 bytes or when the cipher fails.
  Encryption encrypt(ByteView nonce, ByteView aad) const;
  void encrypt(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> ciphertext,
               std::span<std::uint8_t> tag) const;
  // As AES256GCM::decrypt.
  [[nodiscard]] bool decrypt(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                             std::span<std::uint8_t> plaintext) const noexcept;
  // Nothing for a nonce of other than 12 bytes or when the cipher fails.
  std::optional<Decryption> decrypt(ByteView nonce, ByteView aad) const noexcept;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace mobrel::protocol
