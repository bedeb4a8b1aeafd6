// Seals bytes under one 32-byte key with AES-256-GCM, the context label as additional
// authenticated data. Blob layout, for n plaintext bytes:
//
//   offset 0       1 byte   version (1)
//   offset 1      12 bytes  nonce
//   offset 13      n bytes  ciphertext
//   offset 13+n   16 bytes  GCM tag
//
// A Sealer is an immutable value: copy it and use it from any thread.
#pragma once

#include "MobrelProtocol/Sealing/aes_gcm.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/Sealing/sealed.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::testing {
struct NonceSourceAccess;
}

namespace mobrel::protocol {

using Nonce = std::array<std::uint8_t, 12>;

// Where a sealer gets the nonce of each seal. The only source that production code can make
// is the random one: a nonce source that repeats (the reproducible, label-derived one that
// tests use) would reuse AES-GCM nonces under one key, which gives the key stream and the
// authentication key away. Other sources are made through mobrel::testing alone.
class NonceSource {
 public:
  // 12 fresh bytes from the secure random source per seal; the label is not used.
  static NonceSource random() noexcept { return NonceSource(); }

  // Called once per seal with its context label; safe from any thread. Throws CryptoError
  // when the random source fails.
  Nonce operator()(std::string_view label) const;

 private:
  using Function = std::function<Nonce(std::string_view label)>;
  friend struct mobrel::testing::NonceSourceAccess;

  NonceSource() noexcept = default;
  explicit NonceSource(Function function) : function_(std::make_shared<const Function>(std::move(function))) {}

  std::shared_ptr<const Function> function_;  // null: the random source
};

class Sealer {
 public:
  static constexpr std::uint8_t version = 1;
  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t nonceSize = 12;
  static constexpr std::size_t tagSize = 16;
  static constexpr std::size_t headerSize = 1 + nonceSize;
  static constexpr std::size_t minimumBlobSize = headerSize + tagSize;  // 29: empty plaintext

  // Throws SealingError::badKey unless `key` has exactly 32 bytes.
  explicit Sealer(ByteView key, NonceSource nonce = NonceSource::random());
  Sealer(const Sealer&) = default;
  Sealer& operator=(const Sealer&) = default;

  static NonceSource randomNonce() noexcept { return NonceSource::random(); }

  // Throws CryptoError when the random source or the cipher fails.
  Bytes sealData(ByteView plaintext, std::string_view label) const;
  // As sealData, into `blob` (which must hold exactly minimumBlobSize + plaintext.size()
  // bytes): a caller that sends the blob from a buffer of its own seals straight into it
  // rather than holding a second sealed copy. `plaintext` may lie inside `blob` at the
  // ciphertext offset (headerSize), which seals in place. Throws SealingError::malformed
  // for a blob of another size.
  void sealDataInto(std::span<std::uint8_t> blob, ByteView plaintext, std::string_view label) const;
  // Throws SealingError: malformed (under 29 bytes), unsupportedVersion (first byte not 1,
  // before any authentication), cannotOpen (authentication failed).
  Bytes openData(ByteView blob, std::string_view label) const;

  Sealed seal(ByteView plaintext, std::string_view label) const;
  // As openData, and malformed for a text that is not base64url.
  Bytes open(const Sealed& sealed, std::string_view label) const;

  // Writes the value with the shared encoder and seals its UTF-8 bytes. EncodingError is
  // passed on as it is.
  Sealed sealJSON(const boost::json::value& value, std::string_view label) const;
  template <class T>
    requires requires(const T& r) { r.toJSON(); }
  Sealed sealJSON(const T& record, std::string_view label) const {
    return sealBuilt(&buildRecord<T>, &record, label);
  }

  // Seals every record under the label `labelOf` gives it, as sealJSON does one by one. The
  // records are written in runs, all the texts of a run first and then all its seals, so that
  // each pass keeps its own code and data in the processor's caches: for many small records
  // that is about a sixth quicker. The texts are wiped once they are sealed.
  template <class T, class LabelOf>
    requires requires(const T& r, const LabelOf& labelOf) {
      r.toJSON();
      { labelOf(r) } -> std::convertible_to<std::string>;
    }
  std::vector<Sealed> sealJSONEach(std::span<const T> records, const LabelOf& labelOf) const {
    return sealEachBuilt(
        &buildRecord<T>, records.data(), sizeof(T), records.size(),
        [](const void* record, const void* context) -> std::string {
          return (*static_cast<const LabelOf*>(context))(*static_cast<const T*>(record));
        },
        &labelOf);
  }

  // Opens, then decodes with `T::fromJSON`; DecodingError is passed on as it is.
  template <class T>
  T openJSON(const Sealed& sealed, std::string_view label) const {
    const Bytes plaintext = open(sealed, label);
    return ProtocolJSON::decode<T>(asText(plaintext));
  }
  // Opens and parses, without decoding into a record.
  boost::json::value openJSONValue(const Sealed& sealed, std::string_view label) const;

 private:
  // Seals into `blob`, which already holds room for the header, plaintext and tag; the
  // plaintext is read from `plaintext` (which may lie inside `blob` at the ciphertext offset).
  void sealInto(std::span<std::uint8_t> blob, ByteView plaintext, std::string_view label) const;
  // Opens `blob` in place; returns the plaintext's place inside it.
  std::span<std::uint8_t> openInPlace(std::span<std::uint8_t> blob, std::string_view label) const;
  using Build = boost::json::value (*)(const void* record);
  using LabelFunction = std::string (*)(const void* record, const void* context);
  template <class T>
  static boost::json::value buildRecord(const void* record) {
    return boost::json::value(static_cast<const T*>(record)->toJSON());
  }
  // Encodes what `build` makes of `record` and seals the text.
  Sealed sealBuilt(Build build, const void* record, std::string_view label) const;
  // sealJSONEach over `count` records, `stride` bytes apart from `first` on.
  std::vector<Sealed> sealEachBuilt(Build build, const void* first, std::size_t stride, std::size_t count,
                                    LabelFunction labelOf, const void* context) const;

  AES256GCMKey cipher_;  // the key, made ready once and shared by copies
  NonceSource nonce_;
};

}  // namespace mobrel::protocol
