/*
 * Checks the JSON records about terminals, the byte layout of frames, and the cipher that carries
 * frames between a computer and a phone. A cipher pair starts with a handshake: the computer makes
 * a hello, the phone accepts it, and after that both can seal and open. Each direction counts its
 * frames, and open() takes only the next number in line. The helper failure() turns a thrown
 * TerminalWireError into its kind, which the tests compare.
 */
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/terminal_cipher.hpp"
#include "MobrelProtocol/terminal_records.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using Case = TerminalWireError::Case;

// The cipher takes a key of 32 bytes; TokensAndKeys shows that 31 are refused. Another fill gives
// a different key.
Bytes key(std::uint8_t fill = 7) { return Bytes(32, fill); }
const std::string kSession = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kClient = "BBBBBBBBBBBBBBBBBBBBBA";

// Returns the kind of the error that f throws. If nothing is thrown, it records a test failure and
// returns malformed just to have a value, so a check written with EXPECT_NE cannot pass unnoticed
// either. Other exception types go on to the test framework.
template <class F>
Case failure(F&& f) {
  try {
    f();
  } catch (const TerminalWireError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no TerminalWireError";
  return Case::malformed;
}

TEST(TerminalRecords, InfoRoundTripsAndLeavesAnAbsentExitOut) {
  TerminalSessionInfo info{"id", "bash", "/tmp", 80, 24, 1'734'480'000'123, std::nullopt};
  const std::string text = ProtocolJSON::encode(info);
  EXPECT_EQ(text, R"({"cols":80,"createdAt":1734480000123,"cwd":"/tmp","id":"id","rows":24,"title":"bash"})");
  EXPECT_EQ(ProtocolJSON::decode<TerminalSessionInfo>(text), info);
  info.exited = TerminalSessionInfo::Exit{-1};
  EXPECT_EQ(ProtocolJSON::decode<TerminalSessionInfo>(ProtocolJSON::encode(info)), info);
  for (const char* missing : {"id", "title", "cwd", "cols", "rows", "createdAt"}) {
    auto object = boost::json::parse(text).as_object();
    object.erase(missing);
    EXPECT_THROW(ProtocolJSON::decode<TerminalSessionInfo>(boost::json::serialize(object)), DecodingError) << missing;
  }
  // 4294967296 is 2 to the power of 32, more than 32 bits can hold, so the code must be refused
  // rather than cut down to 0.
  EXPECT_THROW(ProtocolJSON::decode<TerminalSessionInfo>(
                   R"({"cols":80,"createdAt":1,"cwd":"/","id":"i","rows":24,"title":"t","exited":{"code":4294967296}})"),
               DecodingError);
}

TEST(TerminalRecords, ListsAndRequests) {
  EXPECT_EQ(ProtocolJSON::encode(TerminalList{}), R"({"sessions":[]})");
  // Decoding does not limit the size: 0 columns and 5000 rows come through as sent.
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceRequest::TermCreate>(R"({"cwd":"/x","cols":0,"rows":5000})"),
            (WorkspaceRequest::TermCreate{"/x", 0, 5000}));
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceRequest::TermClose>(R"({"id":"abc"})").id, "abc");
  EXPECT_EQ(ProtocolJSON::decode<TerminalCreated>(ProtocolJSON::encode(TerminalCreated{"q"})).id, "q");
}

TEST(TerminalFrame, PayloadLayouts) {
  // Columns, then rows, in two bytes each with the high byte first: 80 is 0x0050 and 24 is 0x0018.
  EXPECT_EQ((TerminalMessage{TerminalMessage::Resize{80, 24}}.payload()), (Bytes{0x00, 0x50, 0x00, 0x18}));
  EXPECT_EQ((TerminalMessage{TerminalMessage::Exit{-1}}.payload()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ((TerminalMessage{TerminalMessage::Lock{true}}.payload()), (Bytes{0x01}));
  // A frame is one type byte, eight bytes of sequence number with the high byte first, and then
  // the payload. ReplayEnd has no payload, so the frame has 9 bytes.
  const Bytes frame = TerminalFrame::encode({TerminalMessage::ReplayEnd{}}, 0x0102030405060708ULL);
  EXPECT_EQ(frame, (Bytes{6, 1, 2, 3, 4, 5, 6, 7, 8}));
  const auto split = TerminalFrame::decode(frame);
  EXPECT_EQ(split.typeByte, 6);
  EXPECT_EQ(split.sequence, 0x0102030405060708ULL);
  EXPECT_EQ(TerminalMessage::decode(4, Bytes{0xFF, 0xFF, 0xFF, 0xFE}), (TerminalMessage{TerminalMessage::Exit{-2}}));
}

TEST(TerminalFrame, MalformedFrames) {
  EXPECT_EQ(TerminalMessage::decode(1, {}), (TerminalMessage{TerminalMessage::Output{}}));
  EXPECT_EQ(failure([] { TerminalFrame::decode(Bytes(8, 0)); }), Case::malformed);
  // Each payload breaks the layout of its type: an unknown type 7, a lock byte that is neither 0
  // nor 1, a resize one byte short or long, a hello of 15 bytes instead of 16.
  const std::vector<std::pair<std::uint8_t, Bytes>> bad = {
      {7, {}}, {5, {2}}, {5, {}}, {3, {0, 0, 0}}, {3, {0, 0, 0, 0, 0}}, {4, {0}}, {6, {0}}, {0, Bytes(15, 0)}};
  for (const auto& [type, payload] : bad)
    EXPECT_EQ(failure([&] { TerminalMessage::decode(type, payload); }), Case::malformed) << int(type);
}

// Two ends with the same key, agent, session and client nonce that differ in role only. The
// members are initialized before the constructor body runs the handshake, so a test gets both
// ready to seal.
struct Pair {
  TerminalCipher computer{key(), "agent-1", kSession, kClient, TerminalCipher::Role::computer};
  TerminalCipher phone{key(), "agent-1", kSession, kClient, TerminalCipher::Role::phone};
  Pair() { phone.acceptHello(computer.makeHello()); }
};

TEST(TerminalCipher, HandshakeAndBothDirections) {
  Pair p;
  EXPECT_EQ(p.computer.serverNonce(), p.phone.serverNonce());
  EXPECT_EQ(p.computer.serverNonce()->size(), 22u);
  const Bytes sealed = p.computer.seal({TerminalMessage::Output{{'h', 'i'}}});
  EXPECT_EQ(sealed.size(), 2u + 38);
  EXPECT_EQ(p.phone.open(sealed), (TerminalMessage{TerminalMessage::Output{{'h', 'i'}}}));
  EXPECT_EQ(p.computer.open(p.phone.seal({TerminalMessage::Resize{100, 40}})),
            (TerminalMessage{TerminalMessage::Resize{100, 40}}));
  // The hello is not counted: the computer has sent a hello and one output, and reports 1.
  EXPECT_EQ(p.computer.sent(), 1u);
  EXPECT_EQ(p.computer.received(), 1u);
}

TEST(TerminalCipher, OutOfOrderReflectedAndForeignFramesAreRefused) {
  Pair p;
  const Bytes first = p.computer.seal({TerminalMessage::Output{{'1'}}});
  const Bytes second = p.computer.seal({TerminalMessage::Output{{'2'}}});
  try {
    // The phone still expects number 0 and is given 1. The refusal leaves its counter where it
    // was, which is why first opens right afterwards.
    p.phone.open(second);
    ADD_FAILURE();
  } catch (const TerminalWireError& e) {
    EXPECT_EQ(e.kind(), Case::outOfOrder);
    EXPECT_EQ(e.expected(), 0u);
    EXPECT_EQ(e.got(), 1u);
  }
  EXPECT_NO_THROW(p.phone.open(first));
  EXPECT_EQ(failure([&] { p.phone.open(first); }), Case::outOfOrder);  // a replay
  EXPECT_NO_THROW(p.phone.open(second));
  // Reflected back to its sender: the label of the other direction.
  EXPECT_EQ(failure([&] { p.computer.open(first); }), Case::cannotOpen);
  // Another session, client nonce or server nonce.
  TerminalCipher otherSession(key(), "agent-1", "CCCCCCCCCCCCCCCCCCCCCA", kClient, TerminalCipher::Role::phone);
  TerminalCipher computer2(key(), "agent-1", kSession, kClient, TerminalCipher::Role::computer);
  // The hello made inside this check also makes computer2 ready. Without it, the seal further down
  // would fail with notReady instead of testing the nonce.
  EXPECT_EQ(failure([&] { otherSession.acceptHello(computer2.makeHello()); }), Case::cannotOpen);
  TerminalCipher otherServer(key(), "agent-1", kSession, kClient, TerminalCipher::Role::phone);
  // This hello comes from another cipher object, so otherServer holds that object's server nonce
  // and not the one of computer2, though key, session and client nonce match.
  otherServer.acceptHello(TerminalCipher(key(), "agent-1", kSession, kClient, TerminalCipher::Role::computer).makeHello());
  EXPECT_EQ(failure([&] { otherServer.open(computer2.seal({TerminalMessage::Output{}})); }), Case::cannotOpen);
  TerminalCipher otherKey(key(9), "agent-1", kSession, kClient, TerminalCipher::Role::phone);
  EXPECT_EQ(failure([&] { otherKey.acceptHello(TerminalCipher(key(), "agent-1", kSession, kClient,
                                                              TerminalCipher::Role::computer)
                                                   .makeHello()); }),
            Case::cannotOpen);
}

TEST(TerminalCipher, AFrameCutAtEveryLengthOrFlippedAtEveryByteIsRefusedAndChangesNothing) {
  Pair p;
  const Bytes sealed = p.phone.seal({TerminalMessage::Input{{'l', 's', '\n'}}});
  for (std::size_t length = 0; length < sealed.size(); ++length) {
    EXPECT_EQ(failure([&] { p.computer.open(ByteView(sealed).first(length)); }), Case::cannotOpen) << length;
  }
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    Bytes flipped = sealed;
    flipped[at] ^= 0x01;
    // The exact kind is left open, but a changed byte must not pass for a valid frame with another
    // number. If open() accepted the frame, failure() would record it.
    EXPECT_NE(failure([&] { p.computer.open(flipped); }), Case::outOfOrder) << at;
  }
  EXPECT_EQ(p.computer.received(), 0u);
  // The untouched frame still opens as number 0, so none of the refused attempts moved the
  // counter.
  EXPECT_EQ(p.computer.open(sealed), (TerminalMessage{TerminalMessage::Input{{'l', 's', '\n'}}}));
}

TEST(TerminalCipher, DirectionsAndHandshakeOrder) {
  TerminalCipher computer(key(), "a", kSession, kClient, TerminalCipher::Role::computer);
  EXPECT_EQ(failure([&] { computer.seal({TerminalMessage::Output{}}); }), Case::notReady);
  // A nonce of 15 bytes is refused and nothing is stored, so the handshake can still be done
  // below.
  EXPECT_EQ(failure([&] { computer.makeHello(Bytes(15, 1)); }), Case::malformed);
  EXPECT_FALSE(computer.serverNonce());
  EXPECT_EQ(failure([&] { computer.acceptHello(Bytes(40, 0)); }), Case::notReady);
  computer.makeHello();
  // A cipher makes its hello once; a second call is refused with the same kind as a call that
  // comes too early.
  EXPECT_EQ(failure([&] { computer.makeHello(); }), Case::notReady);
  try {
    // Input has type byte 2 and goes from phone to computer, so the computer may not seal it.
    computer.seal({TerminalMessage::Input{}});
    ADD_FAILURE();
  } catch (const TerminalWireError& e) {
    EXPECT_EQ(e.kind(), Case::wrongDirection);
    EXPECT_EQ(e.typeByte(), 2);
  }
  try {
    // A hello goes out through makeHello(); seal() refuses it even with a full 16-byte nonce.
    computer.seal({TerminalMessage::Hello{Bytes(16, 0)}});
    ADD_FAILURE();
  } catch (const TerminalWireError& e) {
    EXPECT_EQ(e.typeByte(), 0);
  }
  // Refused messages use up no sequence number.
  EXPECT_EQ(computer.sent(), 0u);
  TerminalCipher phone(key(), "a", kSession, kClient, TerminalCipher::Role::phone);
  EXPECT_EQ(failure([&] { phone.makeHello(); }), Case::notReady);
}

TEST(TerminalCipher, TokensAndKeys) {
  EXPECT_EQ(failure([] { TerminalCipher(key(), "a", kSession.substr(1), kClient, TerminalCipher::Role::computer); }),
            Case::badToken);
  // The plus sign belongs to standard base64, not to the URL-safe alphabet. The length is right at
  // 22, so the character alone causes the refusal.
  EXPECT_EQ(failure([] { TerminalCipher(key(), "a", kSession, "BBBBBBBBBBBBBBBBBBBB+A", TerminalCipher::Role::computer); }),
            Case::badToken);
  EXPECT_THROW(TerminalCipher(Bytes(31, 0), "a", kSession, kClient, TerminalCipher::Role::computer), SealingError);
  // 22 characters of 6 bits make 132 bits, four more than 16 bytes need, and the last character
  // must leave those four at zero. B is 000001 and fails; the w below is 110000 and passes.
  EXPECT_FALSE(TerminalCipher::isWellFormedToken("BBBBBBBBBBBBBBBBBBBBBB"));  // stray bits
  EXPECT_TRUE(TerminalCipher::isWellFormedToken("_-_-_-_-_-_-_-_-_-_-_w"));
  const std::string token = TerminalCipher::makeToken();
  EXPECT_TRUE(TerminalCipher::isWellFormedToken(token)) << token;
  EXPECT_NE(token, TerminalCipher::makeToken());
  EXPECT_NE(toRawValue(TerminalDirection::computerToPhone), toRawValue(TerminalDirection::phoneToComputer));
  EXPECT_EQ(terminalDirectionFromRawValue(toRawValue(TerminalDirection::phoneToComputer)),
            TerminalDirection::phoneToComputer);
  EXPECT_FALSE(terminalDirectionFromRawValue("xyz"));
  // The label begins with the agent's remote-control label.
  EXPECT_EQ(TerminalCipher::helloContext("ag", kSession, kClient).rfind("mobrel.v1.remote-control|ag|", 0), 0u);
}

}  // namespace
}  // namespace mobrel::protocol
