#include "MobrelProtocol/Sealing/sealer.hpp"

#include "MobrelProtocol/Sealing/aes_gcm.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace mobrel::protocol {

Nonce NonceSource::operator()(std::string_view label) const {
  if (function_) return (*function_)(label);
  Nonce nonce{};
  secureRandomNonce(nonce);
  return nonce;
}

namespace {
ByteView checkedKey(ByteView key) {
  if (key.size() != Sealer::keySize) throw SealingError::badKey();
  return key;
}
}  // namespace

Sealer::Sealer(ByteView key, NonceSource nonce) : cipher_(checkedKey(key)), nonce_(std::move(nonce)) {}

void Sealer::sealInto(std::span<std::uint8_t> blob, ByteView plaintext, std::string_view label) const {
  const Nonce nonce = nonce_(label);
  blob[0] = version;
  std::memcpy(blob.data() + 1, nonce.data(), nonce.size());
  const std::size_t n = plaintext.size();
  cipher_.encrypt(nonce, asBytes(label), plaintext, blob.subspan(headerSize, n), blob.subspan(headerSize + n, tagSize));
}

Bytes Sealer::sealData(ByteView plaintext, std::string_view label) const {
  Bytes blob(minimumBlobSize + plaintext.size());
  sealInto(blob, plaintext, label);
  return blob;
}

std::span<std::uint8_t> Sealer::openInPlace(std::span<std::uint8_t> blob, std::string_view label) const {
  if (blob.size() < minimumBlobSize) throw SealingError::malformed();
  if (blob[0] != version) throw SealingError::unsupportedVersion(blob[0]);
  const std::size_t n = blob.size() - minimumBlobSize;
  const auto nonce = blob.subspan(1, nonceSize);
  const auto body = blob.subspan(headerSize, n);
  const auto tag = blob.subspan(headerSize + n, tagSize);
  if (!cipher_.decrypt(nonce, asBytes(label), body, tag, body)) throw SealingError::cannotOpen();
  return body;
}

Bytes Sealer::openData(ByteView blob, std::string_view label) const {
  Bytes copy(blob.begin(), blob.end());
  const auto plain = openInPlace(copy, label);
  return Bytes(plain.begin(), plain.end());
}

Sealed Sealer::seal(ByteView plaintext, std::string_view label) const {
  // Encrypts piece by piece into a small buffer and writes the text from there, so a large
  // payload is read once and its blob never exists as a whole.
  const Nonce nonce = nonce_(label);
  Sealed out;
  out.text.resize(Base64URL::encodedLength(minimumBlobSize + plaintext.size()));
  Base64URL::StreamEncoder text(out.text.data());
  std::uint8_t header[headerSize];
  header[0] = version;
  std::memcpy(header + 1, nonce.data(), nonce.size());
  text.append(header);
  AES256GCMKey::Encryption encryption = cipher_.encrypt(nonce, asBytes(label));
  constexpr std::size_t kPiece = 24 * 1024;
  std::uint8_t piece[kPiece];
  for (std::size_t at = 0; at < plaintext.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, plaintext.size() - at);
    encryption.update(plaintext.subspan(at, n), std::span<std::uint8_t>(piece, n));
    text.append(ByteView(piece, n));
  }
  std::uint8_t tag[tagSize];
  encryption.finish(tag);
  text.append(tag);
  text.finish();
  return out;
}

Bytes Sealer::open(const Sealed& sealed, std::string_view label) const {
  // Decodes piece by piece into a small buffer and decrypts from there into the plaintext,
  // the mirror of seal(): the text is read once, and the blob never exists as a whole.
  // Refusals are those of decoding the whole text and then opening the blob: every character
  // is checked before a bad version is reported, and malformed text wins over both.
  const std::string_view text = sealed.text;
  const auto shape = Base64URL::decodedShape(text);
  if (!shape || shape->byteCount < minimumBlobSize) throw SealingError::malformed();
  const std::size_t total = shape->byteCount;
  const std::size_t n = total - minimumBlobSize;

  // The tag is the last 16 bytes: decode from the group that holds the first of them to the end.
  const std::size_t tagGroup = (total - tagSize) / 3;
  const auto tail = Base64URL::decode(text.substr(tagGroup * 4));
  if (!tail) throw SealingError::malformed();
  std::uint8_t tag[tagSize];
  std::memcpy(tag, tail->data() + tail->size() - tagSize, tagSize);

  // The header and the whole ciphertext lie within the text's whole groups of four
  // characters (the short group at the end holds at most 2 bytes, all of the tag).
  const std::size_t wholeGroups = shape->dataCharacters / 4;
  constexpr std::size_t kPieceGroups = 8 * 1024;
  std::uint8_t piece[kPieceGroups * 3];
  Bytes plaintext(n);
  std::optional<AES256GCMKey::Decryption> decryption;
  std::optional<std::uint8_t> wrongVersion;
  const auto refuse = [&](SealingError error) -> SealingError {
    OPENSSL_cleanse(piece, sizeof piece);
    if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return error;
  };
  for (std::size_t group = 0; group < wholeGroups; group += kPieceGroups) {
    const std::size_t groups = std::min(kPieceGroups, wholeGroups - group);
    if (!Base64URL::detail::decodeGroups(piece, text.substr(group * 4, groups * 4))) throw refuse(SealingError::malformed());
    if (group == 0) {
      // The first piece holds at least 9 groups (27 bytes), so the whole header.
      if (piece[0] != version) wrongVersion = piece[0];
      if (!wrongVersion) {
        auto started = cipher_.decrypt(ByteView(piece + 1, nonceSize), asBytes(label));
        if (!started) throw refuse(SealingError::cannotOpen());
        decryption.emplace(std::move(*started));
      }
    }
    if (wrongVersion) continue;  // only checking the characters now
    const std::size_t begin = group * 3, end = begin + groups * 3;
    const std::size_t from = std::max(begin, headerSize), to = std::min(end, headerSize + n);
    if (from < to && !decryption->update(ByteView(piece + (from - begin), to - from),
                                         std::span<std::uint8_t>(plaintext.data() + (from - headerSize), to - from))) {
      throw refuse(SealingError::cannotOpen());
    }
  }
  OPENSSL_cleanse(piece, sizeof piece);
  if (wrongVersion) throw refuse(SealingError::unsupportedVersion(*wrongVersion));
  if (!decryption->finish(tag)) throw refuse(SealingError::cannotOpen());
  return plaintext;
}

Sealed Sealer::sealJSON(const boost::json::value& value, std::string_view label) const {
  return seal(asBytes(ProtocolJSON::encode(value)), label);
}

boost::json::value Sealer::openJSONValue(const Sealed& sealed, std::string_view label) const {
  const Bytes plaintext = open(sealed, label);
  return ProtocolJSON::parse(asText(plaintext));
}

}  // namespace mobrel::protocol
