// Carries the pair root through the relay to one computer, readable by that computer alone:
// the root is sealed under a key agreed with X25519 between a private key of the sealing
// side (whose public half travels as `epk`) and the computer's offer key.
#pragma once

#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/Sealing/sealed.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/Sealing/x25519.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/shared_constants.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::protocol {

class Hasher;

struct KeyEnvelope {
  // HKDF info of every wrapping key.
  static constexpr std::string_view info = shared::keyEnvelopeInfo;

  std::string epk;  // Base64URL of the sealing side's 32-byte X25519 public key
  Sealed sealed;    // the 32 root bytes, sealed under the wrapping key

  boost::json::value toJSON() const;
  static KeyEnvelope fromJSON(const JSONReader& reader);
  bool operator==(const KeyEnvelope&) const = default;
  void hashInto(Hasher& hasher) const;

  // The phone's half: wraps `root` for the computer whose offer key is `recipient`.
  // Throws CryptoError when the key agreement fails.
  static KeyEnvelope seal(ByteView root, const X25519PublicKey& recipient, std::string_view recipientAgentId,
                          const X25519PrivateKey& ephemeral, NonceSource nonce = NonceSource::random());

  // Opens with this computer's offer key and its own agent id. Throws SealingError
  // (malformed, unsupportedVersion, cannotOpen, badKey, in the order of the steps) or
  // CryptoError when the key agreement fails.
  PairKey open(const X25519PrivateKey& recipient, std::string_view agentId) const;

  // HKDF-SHA256(shared secret, salt = recipient's public key, info).
  static std::array<std::uint8_t, 32> deriveKey(ByteView sharedSecret, const X25519PublicKey& recipient);

  static std::string encodePublicKey(const X25519PublicKey& key);
  static std::optional<X25519PublicKey> decodePublicKey(std::string_view text);
};

}  // namespace mobrel::protocol
