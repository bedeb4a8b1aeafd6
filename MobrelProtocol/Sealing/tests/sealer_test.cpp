/*
 * Pins down the sealed blob format, the errors for each kind of bad input, the derivation of keys
 * and ids, and the text of the labels. Blobs are checked as one version byte, a 12-byte nonce,
 * then ciphertext as long as the plaintext plus 16 more bytes, 29 in overhead. Most tests seal
 * under a shared fixed key, alter the blob, text, label or key, and compare the SealingError
 * caught by a helper. Where bytes must be reproducible or labels observed, the sealer gets a nonce
 * source made for tests instead of its default random one.
 */
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/crypto_error.hpp"
#include "MobrelProtocol/Sealing/digest.hpp"
#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/Sealing/tests/hex.hpp"
#include "testing/nonce_sources.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using testing::deterministicNonce;

// Runs `body` and returns the SealingError it throws (failing the test when it throws none).
template <class F>
SealingError sealingErrorOf(F&& body) {
  // Only SealingError is caught here. An EncodingError, DecodingError or CryptoError passes
  // through and fails the calling test as an unexpected exception.
  try {
    body();
  } catch (const SealingError& error) {
    return error;
  }
  // ADD_FAILURE records the failure but does not leave the function, so a value must still be
  // returned. A test that expects badKey cannot pass by accident on that value, because the
  // failure is already recorded.
  ADD_FAILURE() << "no SealingError thrown";
  return SealingError::badKey();
}

const Bytes kKey(32, 0x42);

TEST(Sealer, RoundTripsAndLaysOutTheBlob) {
  const Sealer sealer(kKey);
  // The sizes cover nothing, one byte, and both sides of a 16-byte boundary, where a block-based
  // implementation would be most likely to pad or miscount.
  for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const Bytes plaintext(n, 0x5A);
    const Bytes blob = sealer.sealData(plaintext, "label");
    ASSERT_EQ(blob.size(), 29 + n);
    EXPECT_EQ(blob[0], 1);
    EXPECT_EQ(sealer.openData(blob, "label"), plaintext);
    const Sealed sealed = sealer.seal(plaintext, "label");
    // The text form has no padding: for n = 0 the 29 bytes become 39 characters, not 40.
    EXPECT_EQ(sealed.text.size(), Base64URL::encodedLength(29 + n));
    EXPECT_EQ(sealer.open(sealed, "label"), plaintext);
  }
}

// An upload seals straight into the buffer it sends, or in place over the plaintext: the
// blob must be byte for byte the one-shot form (the phone opens it with openData).
TEST(Sealer, SealingIntoABufferOrInPlaceGivesTheOneShotBlob) {
  // The nonce depends on the label alone here, so the three seals of one plaintext below can be
  // compared byte for byte. With random nonces they would differ even when correct.
  const Sealer sealer(kKey, deterministicNonce());
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{24 * 1024 + 7}, std::size_t{3} << 20}) {
    Bytes plaintext(n);
    // The multiplier alone repeats every 256 bytes, which would hide a chunk taken from the wrong
    // multiple of 256. Adding i >> 9 shifts the pattern every 512 bytes, so it repeats only after
    // 128 KiB.
    for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    const Bytes oneShot = sealer.sealData(plaintext, "artifact");

    std::string into(Sealer::minimumBlobSize + n, '\0');
    sealer.sealDataInto(std::span(reinterpret_cast<std::uint8_t*>(into.data()), into.size()), plaintext, "artifact");
    EXPECT_EQ(Bytes(into.begin(), into.end()), oneShot) << n;

    Bytes inPlace(Sealer::minimumBlobSize + n);
    // In-place sealing expects the plaintext to sit already just after the header, leaving room in
    // front for the header and behind for the tag.
    std::copy(plaintext.begin(), plaintext.end(), inPlace.begin() + Sealer::headerSize);
    // The source view lies inside the destination buffer. Sealing must therefore not write over
    // plaintext it has yet to read.
    sealer.sealDataInto(inPlace, ByteView(inPlace).subspan(Sealer::headerSize, n), "artifact");
    EXPECT_EQ(inPlace, oneShot) << n;
    EXPECT_EQ(sealer.openData(inPlace, "artifact"), plaintext) << n;
  }
  // "abc" needs minimumBlobSize + 3 bytes, so this buffer is one short. The destination size must
  // match exactly and is refused as malformed otherwise.
  Bytes wrongSize(Sealer::minimumBlobSize + 2);
  EXPECT_EQ(sealingErrorOf([&] { sealer.sealDataInto(wrongSize, asBytes("abc"), "artifact"); }), SealingError::malformed());
}

TEST(Sealer, KeyMustBe32Bytes) {
  // 16 is a common key length for other ciphers, and 31 and 33 sit right beside the accepted one.
  // None of them may be padded, cut or accepted as it is.
  for (const std::size_t n : {0u, 16u, 31u, 33u}) {
    EXPECT_EQ(sealingErrorOf([&] { Sealer(Bytes(n, 1)); }), SealingError::badKey()) << n;
  }
}

// The order is length, then version, then authentication. It decides which error a caller sees
// when a blob has several faults at once, so rearranging the checks changes visible behaviour.
TEST(Sealer, OpeningChecksInOrder) {
  const Sealer sealer(kKey);
  // Under 29 bytes: malformed whatever the first byte.
  for (const std::uint8_t first : {0, 1, 2}) {
    // 28 bytes is one short of the smallest blob, the one that holds an empty plaintext. Even the
    // unsupported version 2 must not win over the length here.
    Bytes blob(28, 0);
    blob[0] = first;
    EXPECT_EQ(sealingErrorOf([&] { sealer.openData(blob, "l"); }), SealingError::malformed());
  }
  // 29 bytes starting with 2: the version, before any authentication.
  Bytes blob(29, 0);
  blob[0] = 2;
  EXPECT_EQ(sealingErrorOf([&] { sealer.openData(blob, "l"); }), SealingError::unsupportedVersion(2));
  // 29 bytes, right version, garbage tag.
  blob[0] = 1;
  EXPECT_EQ(sealingErrorOf([&] { sealer.openData(blob, "l"); }), SealingError::cannotOpen());
  // Text that is not base64url.
  EXPECT_EQ(sealingErrorOf([&] { sealer.open(Sealed{"A"}, "l"); }), SealingError::malformed());
  EXPECT_EQ(sealingErrorOf([&] { sealer.open(Sealed{"AAAA AAAA"}, "l"); }), SealingError::malformed());
}

// open() decodes the text in pieces of 24 KiB and decrypts as it goes: what it gives and what
// it refuses must be those of decoding the whole text and then opening the blob, for sizes
// around the piece boundaries and for a fault in any piece.
TEST(Sealer, OpeningTextAgreesWithOpeningTheDecodedBlob) {
  const Sealer sealer(kKey);
  constexpr std::size_t piece = 24 * 1024;
  // The reference answer: decode the whole text, then open the blob in one go. An empty optional
  // means that the text opens, so a SealingError is returned only for a refusal.
  const auto expectedError = [&](const std::string& text) -> std::optional<SealingError> {
    const auto blob = Base64URL::decode(text);
    if (!blob) return SealingError::malformed();
    try {
      sealer.openData(*blob, "label");
    } catch (const SealingError& error) {
      return error;
    }
    return std::nullopt;
  };
  // Blobs are 29 bytes longer than n. The small sizes give blobs of 29, 31, 32 and 33 bytes, which
  // cover all three remainders modulo 3 and so each way base64url text can end. With n = piece -
  // 29 the blob fills one piece exactly; with piece - 13 the version, nonce and ciphertext fill it
  // and the tag falls wholly into the next; piece - 12 moves one ciphertext byte over the boundary
  // as well.
  for (const std::size_t n :
       std::initializer_list<std::size_t>{0, 2, 3, 4, piece - 29, piece - 13, piece - 12, piece, piece + 1, 3 * piece + 5}) {
    Bytes plaintext(n);
    for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const Sealed sealed = sealer.seal(plaintext, "label");
    ASSERT_EQ(sealer.open(sealed, "label"), plaintext) << n;
    // One "=" is correct padding only when the text length is 3 modulo 4, as for the 39 characters
    // of an empty plaintext. Other lengths are opened unpadded a second time.
    ASSERT_EQ(sealer.open(Sealed{sealed.text + (sealed.text.size() % 4 == 3 ? "=" : "")}, "label"), plaintext) << n;

    const std::size_t size = sealed.text.size();
    // The positions hit the start, the header, the middle, the second piece and the tag. A piece
    // of 24576 bytes takes 32768 characters, so 4 * piece / 3 + 2 is the third character of the
    // second piece. The 16-byte tag begins within the 22nd character from the end, whatever the
    // length modulo 3.
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{17}, size / 2, 4 * piece / 3 + 2, size - 22,
                                 size - 2, size - 1}) {
      // Short texts have no second piece, so the position 32770 is past their end.
      if (at >= size) continue;
      // Four kinds of fault: a character outside the alphabet, padding where data belongs, a byte
      // that is negative when char is signed and could index a lookup table wrongly, and a valid
      // character that merely changes the data. The last is chosen to differ from the one it
      // replaces.
      for (const char c : {'*', '=', '\x80', sealed.text[at] == 'A' ? 'B' : 'A'}) {
        std::string altered = sealed.text;
        altered[at] = c;
        const auto expected = expectedError(altered);
        // If the reference accepts the altered text, the piecewise path must accept it too; being
        // stricter counts as a disagreement just as being laxer does.
        if (!expected) {
          EXPECT_NO_THROW(sealer.open(Sealed{altered}, "label")) << n << " at " << at << " " << int(c);
        } else {
          EXPECT_EQ(sealingErrorOf([&] { sealer.open(Sealed{altered}, "label"); }), *expected)
              << n << " at " << at << " " << int(c);
        }
      }
    }
    // A wrong version is reported only once every character has been read, as decoding the
    // whole text first would.
    Bytes blob = *Base64URL::decode(sealed.text);
    blob[0] = 7;
    std::string wrongVersion = Base64URL::encode(blob);
    EXPECT_EQ(sealingErrorOf([&] { sealer.open(Sealed{wrongVersion}, "label"); }), SealingError::unsupportedVersion(7));
    // The version sits in the first characters and this fault close to the last, so for long texts
    // they fall in different pieces. Malformed must still win over the bad version.
    wrongVersion[wrongVersion.size() - 3] = '!';
    EXPECT_EQ(sealingErrorOf([&] { sealer.open(Sealed{wrongVersion}, "label"); }), SealingError::malformed());
  }
}

TEST(Sealer, EmptyPlaintextBlobOpensToNothing) {
  const Sealer sealer(kKey);
  const Bytes blob = sealer.sealData({}, "l");
  ASSERT_EQ(blob.size(), 29u);
  EXPECT_TRUE(sealer.openData(blob, "l").empty());
}

// The 14-byte plaintext gives a 43-byte blob, so 42 bytes times 8 bits makes 336 altered blobs
// covering nonce, ciphertext and tag.
TEST(Sealer, EveryFlippedBitIsRefused) {
  const Sealer sealer(kKey);
  const Bytes blob = sealer.sealData(asBytes("attack at dawn"), "label");
  // Changing the version byte would be reported as unsupportedVersion rather than cannotOpen,
  // hence the start at 1.
  for (std::size_t i = 1; i < blob.size(); ++i) {  // byte 0 is the version
    for (int bit = 0; bit < 8; ++bit) {
      Bytes altered = blob;
      altered[i] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_EQ(sealingErrorOf([&] { sealer.openData(altered, "label"); }), SealingError::cannotOpen())
          << "byte " << i << " bit " << bit;
    }
  }
  // 42 bytes still pass the minimum length check, so it is authentication that must notice the
  // missing byte.
  Bytes shortened(blob.begin(), blob.end() - 1);
  EXPECT_EQ(sealingErrorOf([&] { sealer.openData(shortened, "label"); }), SealingError::cannotOpen());
}

TEST(Sealer, WrongLabelOrKeyIsRefused) {
  const Sealer sealer(kKey);
  const Bytes blob = sealer.sealData(asBytes("x"), SealingContext::task("agent-1", "codex:t1"));
  // The label is bound into the blob: another agent, another task, another kind with the same ids,
  // or one trailing space is enough to make opening fail.
  for (const std::string& label :
       {SealingContext::task("agent-2", "codex:t1"), SealingContext::task("agent-1", "codex:t2"),
        SealingContext::messages("agent-1", "codex:t1"), SealingContext::task("agent-1", "codex:t1") + " "}) {
    EXPECT_EQ(sealingErrorOf([&] { sealer.openData(blob, label); }), SealingError::cannotOpen()) << label;
  }
  const Sealer other(Bytes(32, 0x43));
  EXPECT_EQ(sealingErrorOf([&] { other.openData(blob, SealingContext::task("agent-1", "codex:t1")); }),
            SealingError::cannotOpen());
}

TEST(Sealer, RandomNoncesDifferDeterministicOnesRepeat) {
  const Sealer random(kKey);
  EXPECT_NE(random.sealData(asBytes("same"), "l"), random.sealData(asBytes("same"), "l"));

  const Sealer reproducible(kKey, deterministicNonce());
  EXPECT_EQ(reproducible.sealData(asBytes("same"), "l"), reproducible.sealData(asBytes("same"), "l"));
  // The nonce is the first 12 bytes of SHA-256 of the label ("abc" has a well-known digest).
  const Bytes blob = reproducible.sealData({}, "abc");
  // Offset 1 skips the version byte, and the 24 hex digits are the 12 nonce bytes.
  EXPECT_EQ(test::toHex(ByteView(blob).subspan(1, 12)), "ba7816bf8f01cfea414140de");
}

TEST(Sealer, NonceSourceSeesTheLabel) {
  std::vector<std::string> seen;
  const Sealer sealer(kKey, testing::NonceSourceAccess::make([&](std::string_view label) {
                        seen.emplace_back(label);
                        return Nonce{};
                      }));
  sealer.seal(asBytes("x"), "first");
  // The JSON path must consult the nonce source as well, once per seal and with the caller's label
  // unchanged.
  sealer.sealJSON(boost::json::value("y"), "second");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST(Sealer, JsonRoundTripUsesTheSharedEncoder) {
  const Sealer sealer(kKey, deterministicNonce());
  const boost::json::value value = boost::json::parse(R"({"b":"x/y","a":[1,2]})");
  const Sealed sealed = sealer.sealJSON(value, "l");
  // The input has "b" before "a"; the expected text shows that the encoder sorts the keys and
  // leaves the slash unescaped.
  EXPECT_EQ(asText(sealer.open(sealed, "l")), R"({"a":[1,2],"b":"x/y"})");
  EXPECT_EQ(sealer.openJSONValue(sealed, "l"), value);
  // A non-finite number cannot be encoded; the encoder's error comes through as it is.
  EXPECT_THROW(sealer.sealJSON(boost::json::value(std::numeric_limits<double>::infinity()), "l"), EncodingError);
  // Sealed bytes that are not JSON: the decoder's error, after a successful open.
  const Sealed notJSON = sealer.seal(asBytes("{"), "l");
  // A JSON failure must stay distinguishable from a SealingError, since here the key and label
  // were right and only the content is bad.
  EXPECT_THROW(sealer.openJSONValue(notJSON, "l"), DecodingError);
}

// A record of any text length, with a number that may be one the encoder refuses.
struct Note {
  std::string text;
  double weight = 1;
  boost::json::object toJSON() const { return {{"text", text}, {"weight", weight}}; }
};

std::string noteLabel(std::size_t index) { return "note|" + std::to_string(index); }

TEST(Sealer, SealingAListSealsEachRecordUnderItsOwnLabel) {
  std::vector<std::string> seen;
  const Sealer sealer(kKey, testing::NonceSourceAccess::make([&](std::string_view label) {
                        seen.emplace_back(label);
                        return Nonce{};
                      }));
  // Several runs' worth of small texts, empty ones, and one far larger than a run.
  std::vector<Note> notes;
  // The lengths run through 0 to 499 in scattered order, with empty texts at i = 0 and i = 500.
  // The letter changes with i, so neighbours differ in content as well as in length.
  for (std::size_t i = 0; i < 600; ++i) notes.push_back(Note{std::string(i * 13 % 500, static_cast<char>('a' + i % 26))});
  notes[300].text = std::string(300 * 1024, 'z');
  // The index comes from the record's address, so sealJSONEach has to hand over the elements
  // themselves, not copies. The vector must not reallocate while this lambda is in use.
  const auto labelOf = [&](const Note& note) { return noteLabel(static_cast<std::size_t>(&note - notes.data())); };
  const std::vector<Sealed> sealed = sealer.sealJSONEach(std::span<const Note>(notes), labelOf);
  ASSERT_EQ(sealed.size(), notes.size());
  ASSERT_EQ(seen.size(), notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // The nonce source is asked exactly once per record, in list order, with that record's label.
    EXPECT_EQ(seen[i], noteLabel(i));
    ASSERT_EQ(asText(sealer.open(sealed[i], noteLabel(i))), ProtocolJSON::encode(boost::json::value(notes[i].toJSON())))
        << i;
  }
  // Record 1 under the label of record 2 is refused, so entries of a sealed list cannot be swapped
  // unnoticed.
  EXPECT_EQ(sealingErrorOf([&] { sealer.open(sealed[1], noteLabel(2)); }), SealingError::cannotOpen());
  EXPECT_TRUE(sealer.sealJSONEach(std::span<const Note>(), labelOf).empty());
}

TEST(Sealer, SealingAListPassesTheEncodersErrorOn) {
  const Sealer sealer(kKey);
  std::vector<Note> notes(200, Note{"fine"});
  // The bad record is deep in the list, so encoding fails with good records before it. The call
  // must throw rather than return a partial list.
  notes[150].weight = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(sealer.sealJSONEach(std::span<const Note>(notes), [](const Note&) { return std::string("l"); }),
               EncodingError);
  // The thread's buffers are fit for the next seal.
  const Sealed after = sealer.sealJSON(notes[0], "l");
  EXPECT_EQ(asText(sealer.open(after, "l")), R"({"text":"fine","weight":1.0})");
}

// Sealed is written as a plain string with no object around it. Reading it does not check the
// alphabet: text that is not base64url is stored as it stands and refused only by open(). A JSON
// value that is not a string is refused at once.
TEST(Sealed, IsABareJsonString) {
  const Sealed sealed{"abc-_"};
  EXPECT_EQ(ProtocolJSON::encode(sealed.toJSON()), "\"abc-_\"");
  const auto parsed = boost::json::parse("\"not base64 !\"");
  EXPECT_EQ(Sealed::fromJSON(JSONReader(parsed)).text, "not base64 !");
  const auto number = boost::json::parse("5");
  EXPECT_THROW(Sealed::fromJSON(JSONReader(number)), DecodingError);
}

// ---- PairKey ----

TEST(PairKey, RootMustBe32Bytes) {
  EXPECT_EQ(sealingErrorOf([] { PairKey(Bytes(31, 1)); }), SealingError::badKey());
  EXPECT_EQ(sealingErrorOf([] { PairKey(Bytes(33, 1)); }), SealingError::badKey());
  EXPECT_NO_THROW(PairKey(Bytes(32, 1)));
}

TEST(PairKey, TextFormRoundTrips) {
  const PairKey key = PairKey::generate();
  const std::string text = key.encode();
  // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding. One "=" completes
  // the last group of four and is accepted as well.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(PairKey::decode(text), key);
  EXPECT_EQ(PairKey::decode(text + "="), key);
  // Both texts are well-formed base64url and fail only on the decoded length. decode reports any
  // failure as an empty optional, whereas the constructor throws.
  EXPECT_FALSE(PairKey::decode(Base64URL::encode(Bytes(31, 1))));
  EXPECT_FALSE(PairKey::decode(Base64URL::encode(Bytes(33, 1))));
  EXPECT_FALSE(PairKey::decode("not a key"));
  EXPECT_NE(PairKey::generate(), key);
}

TEST(PairKey, PurposeKeysAreDistinctHkdfOutputs) {
  const PairKey key(Bytes(32, 7));
  std::set<PairKey::Key> keys;
  for (const auto purpose : allCases<PairKey::Purpose>()) keys.insert(key.key(purpose));
  // A set drops duplicates, so a size of 4 shows that no two purposes share a key.
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(key.key(PairKey::Purpose::content),
            [&] {
              PairKey::Key k{};
              // The expected key is derived by hand from the root and the content label. This
              // fixes the derivation itself: changing a label or an argument would leave existing
              // peers with different keys.
              const Bytes d = hkdfSHA256(key.root(), {}, asBytes(shared::contentKeyLabel), 32);
              std::copy(d.begin(), d.end(), k.begin());
              return k;
            }());
  // A purpose is made from its label, and from nothing else.
  EXPECT_EQ(fromRawValue<PairKey::Purpose>(shared::notifyKeyLabel), PairKey::Purpose::notify);
  // The raw value is the full label text; the short enumerator name is not accepted in its place.
  EXPECT_FALSE(fromRawValue<PairKey::Purpose>("notify"));
}

TEST(PairKey, FingerprintAndArtifactId) {
  const PairKey key(Bytes(32, 0));
  // SHA-256 of 32 zero bytes begins 66687aad.
  EXPECT_EQ(key.fingerprint(), "66687aad");
  const std::string id = key.artifactId(asBytes("artifact bytes"));
  // 22 characters is the unpadded base64url length of 16 bytes.
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(id, key.artifactId(asBytes("artifact bytes")));
  EXPECT_NE(id, key.artifactId(asBytes("other bytes")));
  // The id depends on the root as well as on the bytes, so the same artifact has unrelated ids
  // under two pair keys.
  EXPECT_NE(id, PairKey(Bytes(32, 1)).artifactId(asBytes("artifact bytes")));
}

// ---- SealingContext ----

TEST(SealingContext, LabelsArePrefixAndSeparatedFields) {
  EXPECT_EQ(SealingContext::client(), "mobrel.v1.client");
  EXPECT_EQ(SealingContext::agent("A"), "mobrel.v1.agent|A");
  EXPECT_EQ(SealingContext::task("A", "codex:t1"), "mobrel.v1.task|A|codex:t1");
  EXPECT_EQ(SealingContext::result("C"), "mobrel.v1.result|C");
  EXPECT_EQ(SealingContext::remoteControl("A"), "mobrel.v1.remote-control|A");
  // Numbers are written in plain decimal, the minus sign included, and a part label is the reply
  // label with one more field.
  EXPECT_EQ(SealingContext::remoteControlResponse("A", "screen", -42), "mobrel.v1.remote-control|A|response|screen|-42");
  EXPECT_EQ(SealingContext::remoteControlResponsePart("A", "screen", 7, 3),
            SealingContext::remoteControlResponse("A", "screen", 7) + "|3");
}

// Fields are joined with "|", so each id has "%" turned into "%25" and "|" into "%7C" first. A
// reply to request "s|1" numbered 2 and part 2 of reply "s" numbered 1 would otherwise both end in
// "|s|1|2".
TEST(SealingContext, SeparatorInsideIdsCannotForgeAnotherLabel) {
  // Without escaping, ("a|b", "c") and ("a", "b|c") would give the same text.
  EXPECT_NE(SealingContext::task("a|b", "c"), SealingContext::task("a", "b|c"));
  EXPECT_EQ(SealingContext::task("a|b", "c"), "mobrel.v1.task|a%7Cb|c");
  // The escape character is escaped too, so an id cannot spell out an escaped separator.
  EXPECT_NE(SealingContext::task("a%7Cb", "c"), SealingContext::task("a|b", "c"));
  EXPECT_EQ(SealingContext::task("a%7Cb", "c"), "mobrel.v1.task|a%257Cb|c");
  EXPECT_EQ(SealingContext::task("|a%", "%%||"), "mobrel.v1.task|%7Ca%25|%25%25%7C%7C");
  // An empty field stays empty; the separators around it still mark its place.
  EXPECT_EQ(SealingContext::escapeField(""), "");
  // A base remote-control label cannot pose as a reply label through its agent id.
  EXPECT_NE(SealingContext::remoteControl("A|response|screen|1"), SealingContext::remoteControlResponse("A", "screen", 1));
  // Nor a reply as a part of another reply.
  EXPECT_NE(SealingContext::remoteControlResponse("A", "s|1", 2), SealingContext::remoteControlResponsePart("A", "s", 1, 2));
}

// All kinds get the same ids, so only the kind's own text or the number of fields can tell the
// labels apart. A new kind belongs in this list.
TEST(SealingContext, KindsNeverShareALabel) {
  const std::vector<std::string> labels = {
      SealingContext::client(),
      SealingContext::agent("x"),
      SealingContext::task("x", "y"),
      SealingContext::projects("x"),
      SealingContext::messages("x", "y"),
      SealingContext::result("x"),
      SealingContext::notify("x", "y"),
      SealingContext::command("x", "y"),
      SealingContext::artifact("x", "y"),
      SealingContext::keyEnvelope("x"),
      SealingContext::remoteControl("x"),
      SealingContext::remoteControlResponse("x", "y", 0),
      SealingContext::remoteControlResponsePart("x", "y", 0, 0),
  };
  EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(), labels.size());
}

}  // namespace
}  // namespace mobrel::protocol
