#include "MobrelProtocol/Sealing/sealer.hpp"

#include "MobrelProtocol/Sealing/aes_gcm.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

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
  auto blob = Base64URL::decode(sealed.text);
  if (!blob) throw SealingError::malformed();
  const auto plain = openInPlace(*blob, label);
  // The plaintext sits right after the header; move it to the front instead of copying.
  std::memmove(blob->data(), plain.data(), plain.size());
  blob->resize(plain.size());
  return std::move(*blob);
}

Sealed Sealer::sealJSON(const boost::json::value& value, std::string_view label) const {
  return seal(asBytes(ProtocolJSON::encode(value)), label);
}

boost::json::value Sealer::openJSONValue(const Sealed& sealed, std::string_view label) const {
  auto blob = Base64URL::decode(sealed.text);
  if (!blob) throw SealingError::malformed();
  const auto plain = openInPlace(*blob, label);
  return ProtocolJSON::parse(asText(plain));
}

}  // namespace mobrel::protocol
