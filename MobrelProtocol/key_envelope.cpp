/*
 * Wraps a root secret for one recipient key and unwraps it again. Both directions take the same
 * path: an X25519 agreement gives a shared secret, deriveKey turns that into a 32-byte wrapping
 * key, and a Sealer works under it with a context made from the agent id. The two sides only meet
 * if they use the same recipient key pair and the same agent id. Secrets along the way sit in
 * local buffers that guards wipe on scope exit.
 */
#include "MobrelProtocol/key_envelope.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/digest.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/hasher.hpp"

#include <boost/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>

namespace mobrel::protocol {

namespace {
// Wipes a secret when the scope ends, also when it ends by an exception.
template <class Container>
struct Wipe {
  // A reference, so the caller's own buffer is wiped and not a copy. Declare the guard after its
  // buffer: locals are destroyed in reverse order, so the buffer still exists when the guard runs.
  Container& secret;
  ~Wipe() {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  }
};
template <class Container>
Wipe(Container&) -> Wipe<Container>;
}  // namespace

boost::json::value KeyEnvelope::toJSON() const {
  boost::json::object out(ProtocolJSON::treeStorage());
  out.emplace("epk", epk);
  out.emplace("sealed", sealed.toJSON());
  return out;
}

KeyEnvelope KeyEnvelope::fromJSON(const JSONReader& reader) {
  KeyEnvelope envelope;
  envelope.epk = reader.string("epk");
  envelope.sealed = reader.record<Sealed>("sealed");
  return envelope;
}

void KeyEnvelope::hashInto(Hasher& h) const {
  h.feed(epk);
  h.feed(sealed);
}

std::array<std::uint8_t, 32> KeyEnvelope::deriveKey(ByteView sharedSecret, const X25519PublicKey& recipient) {
  Bytes derived = hkdfSHA256(sharedSecret, recipient.raw(), asBytes(info), 32);
  // Covers only the intermediate vector; the returned array is the caller's to wipe, as seal and
  // open do.
  Wipe wipe{derived};
  std::array<std::uint8_t, 32> out{};
  std::copy(derived.begin(), derived.end(), out.begin());
  return out;
}

std::string KeyEnvelope::encodePublicKey(const X25519PublicKey& key) { return Base64URL::encode(key.raw()); }

std::optional<X25519PublicKey> KeyEnvelope::decodePublicKey(std::string_view text) {
  const auto bytes = Base64URL::decode(text);
  if (!bytes) return std::nullopt;
  return X25519PublicKey::fromRaw(*bytes);
}

KeyEnvelope KeyEnvelope::seal(ByteView root, const X25519PublicKey& recipient, std::string_view recipientAgentId,
                              const X25519PrivateKey& ephemeral, NonceSource nonce) {
  auto secret = ephemeral.sharedSecret(recipient);
  Wipe wipeSecret{secret};
  auto wrapping = deriveKey(secret, recipient);
  Wipe wipeWrapping{wrapping};
  const Sealer sealer(wrapping, std::move(nonce));
  KeyEnvelope envelope;
  envelope.epk = encodePublicKey(ephemeral.publicKey());
  envelope.sealed = sealer.seal(root, SealingContext::keyEnvelope(recipientAgentId));
  return envelope;
}

PairKey KeyEnvelope::open(const X25519PrivateKey& recipient, std::string_view agentId) const {
  const auto epkBytes = Base64URL::decode(epk);
  if (!epkBytes) throw SealingError::malformed();
  const auto sender = X25519PublicKey::fromRaw(*epkBytes);
  if (!sender) throw SealingError::malformed();
  auto secret = recipient.sharedSecret(*sender);
  Wipe wipeSecret{secret};
  // The salt must be the recipient's public key on both sides; here it comes from the private key,
  // while seal receives it directly.
  auto wrapping = deriveKey(secret, recipient.publicKey());
  Wipe wipeWrapping{wrapping};
  const Sealer sealer(wrapping);
  auto blob = Base64URL::decode(sealed.text);
  if (!blob) throw SealingError::malformed();
  Bytes root = sealer.openData(*blob, SealingContext::keyEnvelope(agentId));
  // The PairKey is constructed before the guards run, so it reads the root bytes intact.
  Wipe wipeRoot{root};
  return PairKey(root);
}

}  // namespace mobrel::protocol
