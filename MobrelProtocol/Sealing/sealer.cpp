#include "MobrelProtocol/Sealing/sealer.hpp"

#include "MobrelProtocol/Sealing/aes_gcm.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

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

void Sealer::sealDataInto(std::span<std::uint8_t> blob, ByteView plaintext, std::string_view label) const {
  if (blob.size() != minimumBlobSize + plaintext.size()) throw SealingError::malformed();
  sealInto(blob, plaintext, label);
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
  constexpr std::size_t kPiece = 24 * 1024;
  std::uint8_t piece[kPiece];
  Sealed out;
  out.text.resize(Base64URL::encodedLength(minimumBlobSize + plaintext.size()));
  Base64URL::StreamEncoder text(out.text.data());
  if (plaintext.size() <= kPiece - minimumBlobSize) {
    // A small payload, the usual record: its whole blob is made in the buffer and written
    // out in one go.
    const std::span<std::uint8_t> blob(piece, minimumBlobSize + plaintext.size());
    sealInto(blob, plaintext, label);
    text.append(blob);
    text.finish();
    return out;
  }
  const Nonce nonce = nonce_(label);
  std::uint8_t header[headerSize];
  header[0] = version;
  std::memcpy(header + 1, nonce.data(), nonce.size());
  text.append(header);
  AES256GCMKey::Encryption encryption = cipher_.encrypt(nonce, asBytes(label));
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

namespace {

// The JSON text of a seal is written into a buffer kept per thread: a fresh buffer for every
// record costs more than sealing a small record does. The text is wiped once it is sealed,
// and a buffer that a large payload made grow is let go.
class ScratchText {
 public:
  ScratchText() {
    Slot& slot = threadSlot();
    if (!slot.busy) {  // a nested seal on this thread gets a buffer of its own
      slot.busy = true;
      slot_ = &slot;
      text_ = &slot.text;
    }
    if (text_->capacity() < kFirstCapacity) text_->reserve(kFirstCapacity);
  }
  ScratchText(const ScratchText&) = delete;
  ScratchText& operator=(const ScratchText&) = delete;
  ~ScratchText() {
    wipe();
    if (slot_ != nullptr) {
      if (text_->capacity() > kKeptCapacity) std::string().swap(*text_);
      slot_->busy = false;
    }
  }

  std::string& text() noexcept { return *text_; }
  // Clears the text for the next one.
  void wipe() noexcept {
    if (!text_->empty()) OPENSSL_cleanse(text_->data(), text_->size());
    text_->clear();
  }

 private:
  static constexpr std::size_t kFirstCapacity = 2048;
  static constexpr std::size_t kKeptCapacity = 64 * 1024;
  struct Slot {
    std::string text;
    bool busy = false;
  };
  static Slot& threadSlot() noexcept {
    thread_local Slot slot;
    return slot;
  }

  Slot* slot_ = nullptr;
  std::string own_;
  std::string* text_ = &own_;
};

// Bytes appended one run after another, wiped whenever they are cleared, grown or dropped;
// unlike a std::string, no copy is ever given back to the allocator unwiped.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t capacity)
      : data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { clear(); }

  std::size_t size() const noexcept { return size_; }
  ByteView view(std::size_t begin, std::size_t end) const noexcept { return ByteView(data_.get() + begin, end - begin); }

  void append(std::string_view text) {
    if (text.size() > capacity_ - size_) grow(size_ + text.size());
    if (!text.empty()) std::memcpy(data_.get() + size_, text.data(), text.size());
    size_ += text.size();
  }

  void clear() noexcept {
    if (size_ != 0) OPENSSL_cleanse(data_.get(), size_);
    size_ = 0;
  }

 private:
  void grow(std::size_t needed) {
    const std::size_t capacity = std::max(needed, 2 * capacity_);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ != 0) {
      std::memcpy(grown.get(), data_.get(), size_);
      OPENSSL_cleanse(data_.get(), size_);
    }
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_;
};

}  // namespace

Sealed Sealer::sealBuilt(Build build, const void* record, std::string_view label) const {
  ScratchText scratch;
  ProtocolJSON::detail::encodeInArena(scratch.text(), build, record);
  return seal(asBytes(scratch.text()), label);
}

std::vector<Sealed> Sealer::sealEachBuilt(Build build, const void* first, std::size_t stride, std::size_t count,
                                          LabelFunction labelOf, const void* context) const {
  // A run ends once its texts fill the window, so a run's plaintext stays in cache between its
  // two passes and a large list is never held in the clear as a whole.
  constexpr std::size_t kWindow = 64 * 1024;
  const auto* records = static_cast<const std::uint8_t*>(first);
  std::vector<Sealed> out;
  out.reserve(count);
  WipedBytes texts(kWindow);
  std::vector<std::size_t> ends;
  ScratchText scratch;
  for (std::size_t next = 0; next < count;) {
    const std::size_t from = next;
    texts.clear();
    ends.clear();
    while (next < count && (next == from || texts.size() < kWindow)) {
      ProtocolJSON::detail::encodeInArena(scratch.text(), build, records + next * stride);
      texts.append(scratch.text());
      scratch.wipe();
      ends.push_back(texts.size());
      ++next;
    }
    std::size_t begin = 0;
    for (std::size_t i = from; i < next; ++i) {
      const std::size_t end = ends[i - from];
      out.push_back(seal(texts.view(begin, end), labelOf(records + i * stride, context)));
      begin = end;
    }
  }
  return out;
}

Sealed Sealer::sealJSON(const boost::json::value& value, std::string_view label) const {
  ScratchText scratch;
  ProtocolJSON::encodeTo(scratch.text(), value);
  return seal(asBytes(scratch.text()), label);
}

boost::json::value Sealer::openJSONValue(const Sealed& sealed, std::string_view label) const {
  const Bytes plaintext = open(sealed, label);
  return ProtocolJSON::parse(asText(plaintext));
}

}  // namespace mobrel::protocol
