// The pair key (the group key of the user interface): 32 bytes shared by the computer and
// every phone of one pair, from which one key per purpose is derived with HKDF-SHA256.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/raw_value.hpp"
#include "MobrelProtocol/shared_constants.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::protocol {

class PairKey {
 public:
  static constexpr std::size_t size = 32;
  using Raw = std::array<std::uint8_t, size>;
  using Key = std::array<std::uint8_t, 32>;

  // The raw value of each purpose is its HKDF info label.
  enum class Purpose { content, notify, remoteControl, artifactId };

  // Throws SealingError::badKey unless `root` is exactly 32 bytes.
  explicit PairKey(ByteView root);
  // A new 256-bit key from the secure random source. Stops the program if the source fails:
  // there is no sensible way on without a key and no key is better than a weak one.
  static PairKey generate();
  // The text form (Base64URL of the 32 root bytes); nothing unless it decodes to exactly 32.
  static std::optional<PairKey> decode(std::string_view text);

  PairKey(const PairKey&) = default;
  PairKey& operator=(const PairKey&) = default;
  ~PairKey();

  const Raw& root() const noexcept { return root_; }
  // The 43-character text form in which the key is stored and put into pairing links.
  std::string encode() const;

  Key key(Purpose purpose) const;
  // Eight lowercase hex digits (first 4 bytes of SHA-256 of the root) for people to compare.
  std::string fingerprint() const;
  // 22 characters: Base64URL of the first 16 bytes of HMAC-SHA256 under the artifactId key.
  std::string artifactId(ByteView bytes) const;

  // Compares in constant time.
  bool operator==(const PairKey& other) const noexcept;

 private:
  Raw root_{};
};

template <>
struct RawValueTraits<PairKey::Purpose> {
  static constexpr std::string_view typeName = "PairKey.Purpose";
  static constexpr std::array cases{
      RawCase{PairKey::Purpose::content, shared::contentKeyLabel},
      RawCase{PairKey::Purpose::notify, shared::notifyKeyLabel},
      RawCase{PairKey::Purpose::remoteControl, shared::remoteControlKeyLabel},
      RawCase{PairKey::Purpose::artifactId, shared::artifactIdKeyLabel},
  };
};

}  // namespace mobrel::protocol

template <>
struct std::hash<mobrel::protocol::PairKey> {
  std::size_t operator()(const mobrel::protocol::PairKey& key) const noexcept;
};
