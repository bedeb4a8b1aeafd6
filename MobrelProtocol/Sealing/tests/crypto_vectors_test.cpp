// Known-answer vectors from the standards, run through our wrappers.
#include "MobrelProtocol/Sealing/aes_gcm.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/crypto_error.hpp"
#include "MobrelProtocol/Sealing/digest.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "MobrelProtocol/Sealing/tests/hex.hpp"
#include "MobrelProtocol/Sealing/x25519.hpp"

#include <gtest/gtest.h>

#include <array>

#include <sys/wait.h>
#include <unistd.h>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using test::fromHex;
using test::toHex;

// ---- RFC 4648 section 10, in the unpadded url alphabet ----

TEST(Base64URL, Rfc4648Vectors) {
  // The inputs run through all three remainders modulo 3. A last group of one byte takes 2
  // characters and one of two bytes takes 3, so "fooba" (5 bytes) gives 4 + 3 = 7.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64URL::encode(asBytes(plain)), encoded) << plain;
    const auto decoded = Base64URL::decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(asText(*decoded), plain);
  }
}

TEST(Base64URL, UsesUrlAlphabetAndReadsBoth) {
  // The 16 bits split into 62, 63 and, with two zero bits added, 60. The first two values are the
  // ones whose characters differ between the alphabets; 60 is "8" in both.
  const Bytes bytes = fromHex("fbff");  // standard "+/8="
  EXPECT_EQ(Base64URL::encode(bytes), "-_8");
  EXPECT_EQ(Base64URL::decode("-_8"), bytes);
  EXPECT_EQ(Base64URL::decode("+/8"), bytes);
  EXPECT_EQ(Base64URL::decode("+/8="), bytes);
  EXPECT_EQ(Base64URL::decode("-_8="), bytes);
}

TEST(Base64URL, LengthsWithoutPadding) {
  // 32 bytes are ten whole groups (40 characters) and two bytes (3 more). 16 bytes are five groups
  // (20) and one byte (2 more).
  EXPECT_EQ(Base64URL::encode(Bytes(32, 0xAB)).size(), 43u);
  EXPECT_EQ(Base64URL::encode(Bytes(16, 0xAB)).size(), 22u);
  for (std::size_t n = 0; n < 64; ++n) {
    const Bytes bytes(n, static_cast<std::uint8_t>(n * 37));
    const std::string text = Base64URL::encode(bytes);
    EXPECT_EQ(text.size(), Base64URL::encodedLength(n));
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(Base64URL::decode(text), bytes) << n;
  }
}

// Decoding reports a refusal as an empty optional. A length of 1 modulo 4 can't be valid because
// the lone last character carries 6 bits, less than a byte.
TEST(Base64URL, RefusesWhatStrictBase64Refuses) {
  const std::string_view refused[] = {
      "A", "Zm9vY", "Zm9vYmFyZ",  // length 1 modulo 4
      "Zm9 v", "Zm9v\n", " Zm9v", "Zm9v\t",  // white space, line breaks
      "Zm*v", "Zm9v!A", "Zm\x80v",            // outside the alphabet
      "Zg=a", "Z=g=", "Zm9v=Zm9", "=Zm9",    // "=" inside
      "Z===", "====", "Zm9v====", "Zg===",   // too much padding
  };
  for (const auto text : refused) EXPECT_FALSE(Base64URL::decode(text)) << text;
}

TEST(Base64URL, AcceptsPaddingWhereTheLengthAllowsIt) {
  EXPECT_EQ(asText(*Base64URL::decode("Zg==")), "f");
  EXPECT_EQ(asText(*Base64URL::decode("Zg=")), "f");  // one "=" appended makes it whole
  EXPECT_EQ(asText(*Base64URL::decode("Zm8=")), "fo");
  // An empty text is a valid encoding of no bytes, so the optional must hold a value; a refusal
  // would look different to the caller.
  ASSERT_TRUE(Base64URL::decode(""));
  EXPECT_TRUE(Base64URL::decode("")->empty());
}

TEST(Base64URL, VectorPathMatchesThePortableOne) {
  // A fixed seed and wrapping unsigned arithmetic give the same bytes on every run, so a failure
  // can be repeated.
  std::uint32_t x = 12345;
  for (std::size_t groups = 0; groups < 200; ++groups) {
    Bytes bytes(groups * 3);
    for (auto& b : bytes) {
      x = x * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    // "?" is in neither alphabet. Should both encoders leave the same place unwritten, the texts
    // would still match, but the decode below would refuse them.
    std::string fast(groups * 4, '?'), portable(groups * 4, '?');
    Base64URL::detail::encodeGroups(fast.data(), bytes);
    Base64URL::detail::encodeGroupsPortable(portable.data(), bytes);
    ASSERT_EQ(fast, portable) << groups;
    ASSERT_EQ(Base64URL::decode(fast), bytes);
  }
  // Every byte value in every position of a group.
  Bytes all(3 * 256 * 2);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i / 3 + i);
  EXPECT_EQ(Base64URL::decode(Base64URL::encode(all)), all);
}

// The vector decoder reads 32 characters a step: every byte value in each place of a long
// text must be read, or refused, exactly as the portable table reads it, and a refused
// character anywhere (inside a step or in the portable remainder) refuses the whole text.
TEST(Base64URL, VectorDecodeMatchesThePortableOne) {
  const std::string good = Base64URL::encode(Bytes(75, 0x5A)) + "-_+/09azAZ";  // 100 + 10 characters
  // 75 bytes encode to 100 characters, and the ten added ones make 110. The group functions are
  // given whole groups, so the text is cut to 108 characters: 27 groups, or 81 bytes.
  ASSERT_EQ(good.size() % 4, 2u);
  const std::string text = good.substr(0, 108);
  // The places are chosen around the 32-character steps: both ends of each of the first three
  // runs, one inside the first, and three in the 12 characters left over.
  for (const std::size_t at : {0u, 5u, 31u, 32u, 63u, 64u, 95u, 96u, 100u, 107u}) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = text;
      changed[at] = static_cast<char>(c);
      Bytes fast(81, 0), portable(81, 0);
      const bool fastOK = Base64URL::detail::decodeGroups(fast.data(), changed);
      const bool portableOK = Base64URL::detail::decodeGroupsPortable(portable.data(), changed);
      ASSERT_EQ(fastOK, portableOK) << "character " << c << " at " << at;
      // The output is compared only when the text was accepted; after a refusal the two decoders
      // may have written different amounts.
      if (fastOK) {
        ASSERT_EQ(fast, portable) << "character " << c << " at " << at;
      }
      // The group functions take no padding, but decode() does. With "=" last, the final group
      // "09a=" stands for two bytes. The low two bits of "a" (26, binary 011010) are left over and
      // not zero, and the text is still expected to decode.
      const bool endPadding = c == '=' && at == text.size() - 1;  // "=" may end the text
      ASSERT_EQ(Base64URL::decode(changed).has_value(), portableOK || endPadding) << "character " << c << " at " << at;
    }
  }
  const auto both = Base64URL::decode("-_+/" + text.substr(4));
  ASSERT_TRUE(both);
  // 62, 63, 62, 63 in six bits each join to 11111011 11111111 10111111, the three bytes checked
  // here.
  EXPECT_EQ((*both)[0], 0xFB);  // "-_" and "+/" both read as 62, 63
  EXPECT_EQ((*both)[1], 0xFF);
  EXPECT_EQ((*both)[2], 0xBF);
}

// The encoder writes through a raw pointer, so the text must have its full size beforehand. 1000
// bytes are 333 groups and one byte, so finish() has a tail of two characters to write, and must
// return the position after it.
TEST(Base64URL, StreamingInAnyPiecesGivesTheSameText) {
  Bytes bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string whole = Base64URL::encode(bytes);
  // All sizes but 333 are not multiples of 3, so pieces end inside a group and the encoder must
  // carry one or two bytes over to the next append().
  for (const std::size_t piece : {1u, 2u, 4u, 5u, 31u, 64u, 333u}) {
    std::string text(whole.size(), '?');
    Base64URL::StreamEncoder encoder(text.data());
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      encoder.append(ByteView(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    }
    EXPECT_EQ(encoder.finish(), text.data() + text.size());
    EXPECT_EQ(text, whole) << piece;
  }
}

// ---- FIPS 180-2 / RFC 4231 / RFC 5869 ----

TEST(Digest, Sha256) {
  EXPECT_EQ(toHex(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty message is valid input; its digest comes from the padding block alone.
  EXPECT_EQ(toHex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, HmacSha256Rfc4231) {
  struct Case {
    Bytes key;
    std::string data;
    std::string_view mac;
  };
  // The keys have 20, 4 and 131 bytes. HMAC pads a key shorter than the 64-byte block with zeros
  // and hashes a longer one first, so the last case takes the other path.
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(hmacSHA256(c.key, asBytes(c.data))), c.mac) << c.data;
}

// 42 bytes need two 32-byte blocks of output, the second cut to 10, so the chaining between blocks
// is tested too. The last check holds because HMAC pads its key with zeros: no salt and 32 zero
// bytes become the same block.
TEST(Digest, HkdfSha256Rfc5869) {
  // Test case 1: salt and info given.
  EXPECT_EQ(toHex(hkdfSHA256(Bytes(22, 0x0b), fromHex("000102030405060708090a0b0c"),
                             fromHex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt, no info (the default salt of HashLen zeros).
  EXPECT_EQ(toHex(hkdfSHA256(Bytes(22, 0x0b), {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // An explicit salt of 32 zero bytes is the same as none.
  EXPECT_EQ(hkdfSHA256(Bytes(32, 1), Bytes(32, 0), asBytes("x"), 32), hkdfSHA256(Bytes(32, 1), {}, asBytes("x"), 32));
}

TEST(Digest, HkdfRefusesImpossibleLengths) {
  EXPECT_THROW(hkdfSHA256(Bytes(32, 1), {}, {}, 0), CryptoError);
  // HKDF numbers its blocks with one byte, from 1 to 255, so 255 * 32 = 8160 bytes is the most it
  // can give, and 8161 is the first length refused.
  EXPECT_THROW(hkdfSHA256(Bytes(32, 1), {}, {}, 255 * 32 + 1), CryptoError);
}

// ---- RFC 7748 ----

TEST(X25519, Rfc7748FunctionVector) {
  // Section 5.2, first vector: scalar times an arbitrary u-coordinate.
  const auto scalar = *X25519PrivateKey::fromRaw(fromHex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"));
  // The scalar is given unclamped. X25519 clears and sets fixed bits as it uses it: the first byte
  // a5 acts as a0 and the last byte c4 as 44. A wrapper that skipped this would get another
  // result.
  const auto u = *X25519PublicKey::fromRaw(fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  EXPECT_EQ(toHex(scalar.sharedSecret(u)), "c3d89ff37636754fb20b47e211fff5dc8f71966b81e11e294310588b2e537259");
}

TEST(X25519, Rfc7748DiffieHellman) {
  // Section 6.1.
  const auto alice = *X25519PrivateKey::fromRaw(fromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob = *X25519PrivateKey::fromRaw(fromHex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  // The public keys are derived from the private ones, not read in, so this checks multiplication
  // by the base point before the two shared secrets are compared.
  EXPECT_EQ(toHex(alice.publicKey().raw()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bob.publicKey().raw()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(toHex(alice.sharedSecret(bob.publicKey())), shared);
  EXPECT_EQ(toHex(bob.sharedSecret(alice.publicKey())), shared);
}

TEST(X25519, RefusesSmallOrderPeerAndWrongLengths) {
  // Any private key will do here, since clamping makes the scalar a multiple of 8, and that takes
  // each small-order point to zero.
  const auto key = X25519PrivateKey::generate();
  // u = 0 and u = 1 are of small order: the shared secret would be all zeros.
  EXPECT_THROW(key.sharedSecret(*X25519PublicKey::fromRaw(Bytes(32, 0))), CryptoError);
  // The coordinate is little-endian, so u = 1 has its one in the first byte. fromRaw() accepts
  // such a point because it has the right length; the refusal comes from sharedSecret().
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_THROW(key.sharedSecret(*X25519PublicKey::fromRaw(one)), CryptoError);
  // A wrong length gives an empty optional rather than an exception, so callers must test the
  // result before using it.
  EXPECT_FALSE(X25519PublicKey::fromRaw(Bytes(31, 9)));
  EXPECT_FALSE(X25519PublicKey::fromRaw(Bytes(33, 9)));
  EXPECT_FALSE(X25519PrivateKey::fromRaw(Bytes(31, 9)));
}

TEST(X25519, GeneratedKeysAgree) {
  const auto a = X25519PrivateKey::generate();
  const auto b = X25519PrivateKey::generate();
  // Two random keys are equal with negligible chance, so a match would mean that generate()
  // repeats itself.
  EXPECT_NE(a.raw(), b.raw());
  EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
}

// ---- AES-256-GCM: McGrew and Viega's GCM test cases 13, 14 and 16, and one CAVP case ----

struct GcmCase {
  // All fields but the name are hex text. Results are compared as text, so the expected values
  // must be written just as toHex() prints them, in lower case.
  std::string_view name, key, nonce, aad, plaintext, ciphertext, tag;
};

// The lengths matter as much as the values. tc16 has 60 bytes of plaintext, three whole cipher
// blocks and one of 12 bytes, with 20 bytes of additional data, so neither input ends on a 16-byte
// boundary. The cavp case joins one whole block with 20 bytes of additional data.
const GcmCase kGcmCases[] = {
    {"tc13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"tc14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"tc16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"cavp", "83688deb4af8007f9b713b47cfa6c73e35ea7a3aa4ecdb414dded03bf7a0fd3a", "0b459724904e010a46901cf3",
     "794a14ccd178c8ebfd1379dc704c5e208f9d8424", "33d893a2114ce06fc15d55e454cf90c3",
     "cc66bee423e3fcd4c0865715e9586696", "0fb291bd3dba94a1dfd8b286cfb97ac5"},
};

TEST(AES256GCM, NistVectorsEncrypt) {
  for (const auto& c : kGcmCases) {
    const Bytes plaintext = fromHex(c.plaintext);
    // GCM adds no padding, so the ciphertext has exactly the length of the plaintext and the tag
    // goes to a buffer of its own.
    Bytes ciphertext(plaintext.size());
    std::array<std::uint8_t, 16> tag{};
    AES256GCM::encrypt(fromHex(c.key), fromHex(c.nonce), fromHex(c.aad), plaintext, ciphertext, tag);
    EXPECT_EQ(toHex(ciphertext), c.ciphertext) << c.name;
    EXPECT_EQ(toHex(tag), c.tag) << c.name;
  }
}

TEST(AES256GCM, NistVectorsDecryptAndRefuseAlteredTags) {
  for (const auto& c : kGcmCases) {
    const Bytes ciphertext = fromHex(c.ciphertext);
    Bytes tag = fromHex(c.tag);
    Bytes plaintext(ciphertext.size());
    ASSERT_TRUE(AES256GCM::decrypt(fromHex(c.key), fromHex(c.nonce), fromHex(c.aad), ciphertext, tag, plaintext))
        << c.name;
    EXPECT_EQ(toHex(plaintext), c.plaintext) << c.name;
    // One flipped bit in the last byte shows that the whole tag is compared. Key, nonce and data
    // stay the same, so the refusal can come from nothing else.
    tag[15] ^= 1;
    EXPECT_FALSE(AES256GCM::decrypt(fromHex(c.key), fromHex(c.nonce), fromHex(c.aad), ciphertext, tag, plaintext))
        << c.name;
  }
}

// The two directions report a wrong length differently: encrypt() throws, as the caller supplied
// bad arguments, while decrypt() returns false, just as for a failed authentication.
TEST(AES256GCM, RefusesOtherNonceAndTagLengths) {
  const Bytes key(32, 7);
  const Bytes plaintext(10, 1);
  Bytes ciphertext(10);
  std::array<std::uint8_t, 16> tag{};
  EXPECT_THROW(AES256GCM::encrypt(key, Bytes(16, 0), {}, plaintext, ciphertext, tag), CryptoError);
  EXPECT_THROW(AES256GCM::encrypt(key, Bytes(8, 0), {}, plaintext, ciphertext, tag), CryptoError);
  EXPECT_THROW(AES256GCM::encrypt(Bytes(16, 7), Bytes(12, 0), {}, plaintext, ciphertext, tag), CryptoError);
  // A proper encryption after the throwing calls gives the decrypt checks a matching ciphertext
  // and tag.
  AES256GCM::encrypt(key, Bytes(12, 0), {}, plaintext, ciphertext, tag);
  Bytes out(10);
  // OpenSSL itself would accept a truncated tag or a longer nonce; the wrapper does not.
  EXPECT_FALSE(AES256GCM::decrypt(key, Bytes(12, 0), {}, ciphertext, ByteView(tag).first(12), out));
  EXPECT_FALSE(AES256GCM::decrypt(key, Bytes(16, 0), {}, ciphertext, tag, out));
  // The same inputs with the right lengths do open, so the two refusals above were due to the
  // lengths alone.
  EXPECT_TRUE(AES256GCM::decrypt(key, Bytes(12, 0), {}, ciphertext, tag, out));
  EXPECT_EQ(out, plaintext);
}

TEST(AES256GCMKey, MatchesTheOneShotCipherAndIsReused) {
  for (const auto& c : kGcmCases) {
    const AES256GCMKey key(fromHex(c.key));
    // Each round ends with a refused decryption, so the next one also shows that a failure leaves
    // no state behind that would spoil a later use of the key.
    for (int round = 0; round < 3; ++round) {  // contexts come back from the pool
      const Bytes plaintext = fromHex(c.plaintext);
      Bytes ciphertext(plaintext.size());
      std::array<std::uint8_t, 16> tag{};
      key.encrypt(fromHex(c.nonce), fromHex(c.aad), plaintext, ciphertext, tag);
      EXPECT_EQ(toHex(ciphertext), c.ciphertext) << c.name;
      EXPECT_EQ(toHex(tag), c.tag) << c.name;
      Bytes opened(ciphertext.size());
      EXPECT_TRUE(key.decrypt(fromHex(c.nonce), fromHex(c.aad), ciphertext, tag, opened));
      // Compared before the altered tag is tried, because that call is given the same output
      // buffer.
      EXPECT_EQ(opened, plaintext);
      tag[0] ^= 1;
      EXPECT_FALSE(key.decrypt(fromHex(c.nonce), fromHex(c.aad), ciphertext, tag, opened));
    }
  }
  EXPECT_THROW(AES256GCMKey(Bytes(31, 0)), CryptoError);
  const AES256GCMKey key(Bytes(32, 0));
  // This overload starts an encryption in pieces. It must refuse the nonce length at once, before
  // any data is passed in.
  EXPECT_THROW(key.encrypt(Bytes(16, 0), {}), CryptoError);
  Bytes out(0);
  EXPECT_FALSE(key.decrypt(Bytes(16, 0), {}, {}, Bytes(16, 0), out));
}

TEST(AES256GCMKey, PiecesGiveTheSameCiphertext) {
  const AES256GCMKey key(Bytes(32, 9));
  // The same key and nonce serve both encryptions on purpose: the outputs can be compared only if
  // the key stream is the same.
  const Bytes nonce(12, 1);
  Bytes plaintext(1000);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i);
  Bytes whole(plaintext.size());
  std::array<std::uint8_t, 16> wholeTag{};
  key.encrypt(nonce, asBytes("aad"), plaintext, whole, wholeTag);
  auto encryption = key.encrypt(nonce, asBytes("aad"));
  Bytes pieces(plaintext.size());
  // The pieces are 333, 333, 333 and 1 bytes. 333 is 20 cipher blocks and 13 bytes, so the cuts
  // fall inside a block and the key stream must go on from the middle of it.
  for (std::size_t at = 0; at < plaintext.size(); at += 333) {
    const std::size_t n = std::min<std::size_t>(333, plaintext.size() - at);
    encryption.update(ByteView(plaintext).subspan(at, n), std::span(pieces).subspan(at, n));
  }
  std::array<std::uint8_t, 16> tag{};
  // The tag covers all the ciphertext, so it can be taken only after the last update().
  encryption.finish(tag);
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(tag, wholeTag);
}

TEST(SecureRandom, NoncesNeverRepeatAcrossFork) {
  std::array<std::uint8_t, 12> warm{};
  secureRandomNonce(warm);  // the buffer is filled before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child sends its nonce back through the pipe, since its memory is separate from the
  // parent's. It leaves through _exit() so that it doesn't go on with the test run or flush output
  // buffers copied from the parent.
  if (child == 0) {
    std::array<std::uint8_t, 12> nonce{};
    secureRandomNonce(nonce);
    const ssize_t written = write(fds[1], nonce.data(), nonce.size());
    _exit(written == 12 ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 instead of
  // blocking for ever.
  close(fds[1]);
  std::array<std::uint8_t, 12> fromChild{}, own{};
  ASSERT_EQ(read(fds[0], fromChild.data(), fromChild.size()), 12);
  close(fds[0]);
  int status = 0;
  // Collects the child, so no zombie process stays behind, and gives the status that tells whether
  // its write was complete.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // This takes the place in the buffer right after `warm`. A child that kept its copy of the
  // buffer would have handed out those very bytes, and the two nonces would be equal.
  secureRandomNonce(own);
  EXPECT_NE(fromChild, own);
  EXPECT_NE(own, warm);
}

TEST(SecureRandom, FillsAndDiffers) {
  // Both arrays start as zeros, so a call that returned without writing would leave them equal and
  // fail the test.
  std::array<std::uint8_t, 32> a{}, b{};
  secureRandomBytes(a);
  secureRandomBytes(b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace mobrel::protocol
