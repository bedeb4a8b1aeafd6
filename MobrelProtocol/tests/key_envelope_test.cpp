/*
 * Wraps a pair key's root for one recipient key and agent id, opens it again, and pins the error
 * for parts that are altered. phoneKey seals towards the public half of offerKey; open() repeats
 * the agreement from offerKey's private half and the epk in the envelope. Success needs a
 * well-formed epk, a working agreement, a payload that decrypts and a root of the right length, so
 * a test keeps the other parts valid to single out one failure.
 */
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/crypto_error.hpp"
#include "MobrelProtocol/Sealing/digest.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "testing/nonce_sources.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

// Returns the thrown SealingError so that tests can tell one from another. An unrelated exception
// passes through and fails the test. The final badKey() only satisfies the return type, since
// ADD_FAILURE has already failed the test even where badKey is expected.
template <class F>
SealingError sealingErrorOf(F&& body) {
  try {
    body();
  } catch (const SealingError& error) {
    return error;
  }
  ADD_FAILURE() << "no SealingError thrown";
  return SealingError::badKey();
}

class KeyEnvelopeTest : public ::testing::Test {
 protected:
  const PairKey pairKey = PairKey::generate();
  const X25519PrivateKey offerKey = X25519PrivateKey::generate();  // the computer's
  const X25519PrivateKey phoneKey = X25519PrivateKey::generate();  // the sealing side's
  const std::string agentId = "agent-7";

  KeyEnvelope envelope() const {
    return KeyEnvelope::seal(pairKey.root(), offerKey.publicKey(), agentId, phoneKey);
  }
  // An envelope whose sealed bytes are `payload`, properly wrapped for the offer key.
  KeyEnvelope envelopeOf(ByteView payload) const {
    // Repeats the wrapping by hand with the same key derivation and context label, because a
    // payload of the wrong length must still decrypt before its length can be judged.
    const auto secret = phoneKey.sharedSecret(offerKey.publicKey());
    const Sealer sealer(KeyEnvelope::deriveKey(secret, offerKey.publicKey()));
    return KeyEnvelope{KeyEnvelope::encodePublicKey(phoneKey.publicKey()),
                       sealer.seal(payload, SealingContext::keyEnvelope(agentId))};
  }
};

TEST_F(KeyEnvelopeTest, OpensToThePairKey) {
  const KeyEnvelope e = envelope();
  EXPECT_EQ(e.epk.size(), 43u);
  EXPECT_EQ(e.epk, KeyEnvelope::encodePublicKey(phoneKey.publicKey()));
  EXPECT_EQ(e.open(offerKey, agentId), pairKey);
}

TEST_F(KeyEnvelopeTest, WrongAgentOrKeyCannotOpen) {
  const KeyEnvelope e = envelope();
  // The envelope does not store the agent id; it enters through the context label, so a wrong id
  // gives the same error as a wrong key.
  EXPECT_EQ(sealingErrorOf([&] { e.open(offerKey, "agent-8"); }), SealingError::cannotOpen());
  EXPECT_EQ(sealingErrorOf([&] { e.open(X25519PrivateKey::generate(), agentId); }), SealingError::cannotOpen());
  // Another epk: the agreement gives another wrapping key.
  KeyEnvelope swapped = e;
  swapped.epk = KeyEnvelope::encodePublicKey(X25519PrivateKey::generate().publicKey());
  EXPECT_EQ(sealingErrorOf([&] { swapped.open(offerKey, agentId); }), SealingError::cannotOpen());
}

TEST_F(KeyEnvelopeTest, MalformedPartsInStepOrder) {
  KeyEnvelope e = envelope();
  e.epk = std::string(41, 'A');  // length 1 modulo 4
  EXPECT_EQ(sealingErrorOf([&] { e.open(offerKey, agentId); }), SealingError::malformed());
  e.epk = std::string(44, 'A');  // 33 bytes
  EXPECT_EQ(sealingErrorOf([&] { e.open(offerKey, agentId); }), SealingError::malformed());
  e.epk = "";
  EXPECT_EQ(sealingErrorOf([&] { e.open(offerKey, agentId); }), SealingError::malformed());

  e = envelope();
  // The epk is good again, so the sealed text alone is at fault. 28 bytes are too few, while the
  // 40 bytes below are enough for the leading version byte to be read and reported.
  e.sealed.text = Base64URL::encode(Bytes(28, 1));
  EXPECT_EQ(sealingErrorOf([&] { e.open(offerKey, agentId); }), SealingError::malformed());
  e.sealed.text = "A";
  EXPECT_EQ(sealingErrorOf([&] { e.open(offerKey, agentId); }), SealingError::malformed());
  Bytes versioned(40, 0);
  versioned[0] = 9;
  e.sealed.text = Base64URL::encode(versioned);
  EXPECT_EQ(sealingErrorOf([&] { e.open(offerKey, agentId); }), SealingError::unsupportedVersion(9));
}

TEST_F(KeyEnvelopeTest, AuthenticRootOfWrongLengthIsBadKey) {
  const KeyEnvelope e = envelopeOf(Bytes(31, 5));
  EXPECT_EQ(sealingErrorOf([&] { e.open(offerKey, agentId); }), SealingError::badKey());
  EXPECT_EQ(envelopeOf(pairKey.root()).open(offerKey, agentId), pairKey);
}

TEST_F(KeyEnvelopeTest, SmallOrderEpkFailsTheAgreement) {
  KeyEnvelope e = envelope();
  // The length is right for a public key, so decoding accepts it. The refusal comes from the
  // agreement and arrives as CryptoError, not SealingError.
  e.epk = Base64URL::encode(Bytes(32, 0));
  EXPECT_THROW(e.open(offerKey, agentId), CryptoError);
}

TEST_F(KeyEnvelopeTest, DifferentSealingKeysGiveDifferentEnvelopesOfOneKey) {
  const KeyEnvelope a = envelope();
  const KeyEnvelope b = KeyEnvelope::seal(pairKey.root(), offerKey.publicKey(), agentId, X25519PrivateKey::generate());
  EXPECT_NE(a.epk, b.epk);
  EXPECT_NE(a.sealed, b.sealed);
  EXPECT_EQ(a.open(offerKey, agentId), b.open(offerKey, agentId));
}

TEST_F(KeyEnvelopeTest, WrappingKeyIsSaltedWithTheRecipientKey) {
  const auto secret = phoneKey.sharedSecret(offerKey.publicKey());
  // The recipient's raw public key is the HKDF salt, so the same secret gives another wrapping key
  // for another recipient key.
  const auto expected = hkdfSHA256(secret, offerKey.publicKey().raw(), asBytes(shared::keyEnvelopeInfo), 32);
  const auto derived = KeyEnvelope::deriveKey(secret, offerKey.publicKey());
  EXPECT_EQ(Bytes(derived.begin(), derived.end()), expected);
  EXPECT_NE(KeyEnvelope::info, shared::contentKeyLabel);
}

TEST_F(KeyEnvelopeTest, PublicKeyText) {
  const auto key = offerKey.publicKey();
  EXPECT_EQ(KeyEnvelope::decodePublicKey(KeyEnvelope::encodePublicKey(key)), key);
  // 43 characters hold 258 bits, two more than 32 bytes need. The last B has the value 1 and sets
  // a spare bit, which the decoder accepts. 42 characters hold 252 bits, enough for only 31 bytes.
  EXPECT_TRUE(KeyEnvelope::decodePublicKey(std::string(43, 'B')));
  EXPECT_FALSE(KeyEnvelope::decodePublicKey(std::string(42, 'B')));
  EXPECT_FALSE(KeyEnvelope::decodePublicKey(""));
  EXPECT_FALSE(KeyEnvelope::decodePublicKey("!!!!"));
}

TEST_F(KeyEnvelopeTest, JsonForm) {
  const KeyEnvelope e = KeyEnvelope::seal(pairKey.root(), offerKey.publicKey(), agentId, phoneKey,
                                          testing::deterministicNonce());
  const std::string text = ProtocolJSON::encode(e);
  EXPECT_EQ(text, "{\"epk\":\"" + e.epk + "\",\"sealed\":\"" + e.sealed.text + "\"}");
  // Decoding checks the JSON form only: "a" cannot be a key text and is still taken. Whether the
  // parts are usable shows in open().
  EXPECT_EQ(ProtocolJSON::decode<KeyEnvelope>(R"({"epk":"a","sealed":"b","extra":1})"), (KeyEnvelope{"a", Sealed{"b"}}));
  EXPECT_THROW(ProtocolJSON::decode<KeyEnvelope>(R"({"epk":"a"})"), DecodingError);
  EXPECT_THROW(ProtocolJSON::decode<KeyEnvelope>(R"({"epk":1,"sealed":"b"})"), DecodingError);
}

}  // namespace
}  // namespace mobrel::protocol
