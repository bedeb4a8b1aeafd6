/*
 * Checks the text frames of the relay connection: their exact JSON, and how decodeRelayFrame tells
 * them apart by type and turns bad ones away. The refused helper compares the path of a failure
 * and, where given, its description. A fault of the text as a whole, such as its size, nesting or
 * a number out of range, has an empty path, while a fault of one member names that member. The
 * shared constants serve both as input and as expected output, so their keys must stay in
 * alphabetical order.
 */
#include "MobrelProtocol/relay_frames.hpp"

#include "MobrelProtocol/tests/wire_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using test::roundTrips;

// Decodes through the capped reader and reports the failure's path and description.
template <class Frame>
::testing::AssertionResult refused(std::string_view text, std::string_view path, std::string_view description = {}) {
  // Only DecodingError counts as a refusal. Another exception leaves this function and fails the
  // calling test.
  try {
    (void)decodeRelayFrame<Frame>(text);
  } catch (const DecodingError& e) {
    // The path is compared even when it is empty, so "" demands a failure of the whole text and
    // does not mean any path. An empty description does mean that none is compared.
    if (e.path() == path && (description.empty() || e.description() == description)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "failed at \"" << e.path() << "\" with \"" << e.description() << "\"";
  }
  return ::testing::AssertionFailure() << "decoded: " << text;
}

// The decoded form of kCommandFrame below. Tests compare the two in both directions, so a change
// to one needs the same change in the other.
const SealedCommand kCommand{.id = "c1", .agentId = "A", .createdAt = "2025-03-01T08:05:09Z", .sealed = {"AAAA"}};
const std::string kCommandFrame =
    R"({"command":{"agentId":"A","createdAt":"2025-03-01T08:05:09Z","id":"c1","sealed":"AAAA"},"type":"command"})";
const std::string kHelloFrame = R"({"keyEnvelope":{"epk":"e","sealed":"s"},"pairId":"p1","type":"hello"})";

TEST(AgentReadyFrame, MinimumProtocol) {
  // fallbackText is a ready-made text that must equal the encoding of a default frame; changing
  // how the frame is written means changing that constant too.
  EXPECT_EQ(ProtocolJSON::encode(AgentReadyFrame()), AgentReadyFrame::fallbackText);
  EXPECT_EQ(ProtocolJSON::encode(AgentReadyFrame("3.6")), R"({"minClientProtocol":"3.6","type":"ready"})");
  EXPECT_FALSE(decodeRelayFrame<AgentReadyFrame>(R"({"type":"ready"})").minClientProtocol);
  EXPECT_FALSE(decodeRelayFrame<AgentReadyFrame>(R"({"type":"ready","minClientProtocol":null})").minClientProtocol);
  EXPECT_EQ(decodeRelayFrame<AgentReadyFrame>(R"({"type":"ready","minClientProtocol":"3.6"})").minClientProtocol, "3.6");
  // A version needs two numeric parts: "3" lacks the second, "3.x" has one that is no number, and
  // "" has neither. The description quotes the bad value, so for "" it ends right after the colon
  // and space.
  for (const std::string bad : {"3", "3.x", ""}) {
    EXPECT_TRUE(refused<AgentReadyFrame>(R"({"type":"ready","minClientProtocol":")" + bad + "\"}", "minClientProtocol",
                                         "not a protocol version: " + bad));
  }
  EXPECT_TRUE(refused<AgentReadyFrame>(R"({"type":"ready","minClientProtocol":3})", "minClientProtocol"));
  EXPECT_TRUE(refused<AgentReadyFrame>(R"({"type":"hello"})", "type"));
  // The version is valid here, so the missing type alone must refuse the frame.
  EXPECT_TRUE(refused<AgentReadyFrame>(R"({"minClientProtocol":"3.6"})", "type"));
  EXPECT_TRUE(refused<AgentReadyFrame>(R"({"type":7})", "type"));
}

TEST(RelayAckFrame, Ids) {
  EXPECT_EQ(ProtocolJSON::encode(RelayAckFrame({"a", "b"})), R"({"commandIds":["a","b"],"type":"ack"})");
  EXPECT_TRUE(decodeRelayFrame<RelayAckFrame>(R"({"type":"ack","commandIds":[]})").commandIds.empty());
  EXPECT_TRUE(refused<RelayAckFrame>(R"({"type":"ack"})", "commandIds"));
  // The path points at the element, not just at the list that holds it.
  EXPECT_TRUE(refused<RelayAckFrame>(R"({"type":"ack","commandIds":[1]})", "commandIds[0]"));
  EXPECT_TRUE(roundTrips(RelayAckFrame({"x"})));
}

TEST(RelayHelloFrame, Envelope) {
  const auto hello = decodeRelayFrame<RelayHelloFrame>(kHelloFrame);
  EXPECT_EQ(hello.pairId, "p1");
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(hello.keyEnvelope, (KeyEnvelope{"e", Sealed{"s"}}));
  EXPECT_EQ(ProtocolJSON::encode(hello), kHelloFrame);
  EXPECT_FALSE(decodeRelayFrame<RelayHelloFrame>(R"({"type":"hello","pairId":"p"})").keyEnvelope);
  EXPECT_TRUE(refused<RelayHelloFrame>(R"({"type":"hello"})", "pairId"));
  // The envelope may be absent, but once present it must be complete: a half-filled one fails the
  // frame instead of being read as none.
  EXPECT_TRUE(refused<RelayHelloFrame>(R"({"type":"hello","pairId":"p","keyEnvelope":{"epk":"e"}})", "keyEnvelope.sealed"));
}

TEST(RelayFrame, KindsAreToldApartByType) {
  EXPECT_EQ(decodeRelayFrame<RelayFrame>(kCommandFrame).command, kCommand);
  EXPECT_EQ(ProtocolJSON::encode(RelayFrame(kCommand)), kCommandFrame);
  // The type is checked before the payload. The command frame has no pairId either, so a reader
  // that began with the payload would report pairId instead of type.
  EXPECT_TRUE(refused<RelayHelloFrame>(kCommandFrame, "type"));
  EXPECT_TRUE(refused<RelayFrame>(kHelloFrame, "type"));
}

TEST(AgentFrame, CarriesASealedEvent) {
  const AgentFrame frame(SealedEvent{.kind = Event::Kind::taskRemoved, .taskId = "codex:1"});
  EXPECT_EQ(ProtocolJSON::encode(frame), R"({"event":{"kind":"taskRemoved","taskId":"codex:1"},"type":"event"})");
  EXPECT_TRUE(roundTrips(frame));
  // The event has no payload for its kind, so the error raised while encoding the event passes out
  // through the frame.
  EXPECT_THROW((void)AgentFrame(SealedEvent{.kind = Event::Kind::notify}).toJSON(), EncodingError);
}

TEST(ClientFrame, ExactlyOnePayload) {
  EXPECT_EQ(ProtocolJSON::encode(ClientFrame::makeChanged(7)), R"({"seq":7,"type":"changed"})");
  const SealedSnapshot snapshot{.seq = 3, .generatedAt = "g"};
  const ClientFrame snap = ClientFrame::makeSnapshot(snapshot);
  const auto v = snap.toJSON();
  // The two keys are type and snapshot. The snapshot's seq of 3 stays inside the payload and is
  // not repeated as the frame's own seq.
  EXPECT_EQ(v.as_object().size(), 2u);
  EXPECT_TRUE(v.as_object().contains("snapshot"));
  EXPECT_TRUE(roundTrips(snap));

  const std::string snapshotJSON = ProtocolJSON::encode(snapshot);
  // Both payloads are present and the type picks one: a changed frame keeps seq 7 and drops the
  // snapshot, while the snapshot frame below drops the outer 7 and keeps the snapshot with its own
  // 3.
  const auto changed = decodeRelayFrame<ClientFrame>(R"({"type":"changed","seq":7,"snapshot":)" + snapshotJSON + "}");
  EXPECT_EQ(changed.type(), ClientFrame::FrameType::changed);
  EXPECT_EQ(changed.seq(), 7);
  EXPECT_FALSE(changed.snapshot());
  const auto full = decodeRelayFrame<ClientFrame>(R"({"type":"snapshot","seq":7,"snapshot":)" + snapshotJSON + "}");
  EXPECT_EQ(full.snapshot(), snapshot);
  EXPECT_FALSE(full.seq());

  EXPECT_TRUE(refused<ClientFrame>(R"({"type":"changed"})", "seq", "payload for type changed is missing"));
  EXPECT_TRUE(refused<ClientFrame>(R"({"type":"snapshot","seq":7})", "snapshot", "payload for type snapshot is missing"));
  EXPECT_TRUE(refused<ClientFrame>(R"({"type":"changed","seq":"7"})", "seq"));
  // The snapshot would be dropped from a changed frame, yet it is still decoded first, so its
  // missing agents list fails the frame.
  EXPECT_TRUE(refused<ClientFrame>(R"({"type":"changed","seq":7,"snapshot":{"seq":1}})", "snapshot.agents"));
}

TEST(RelayFrames, HostileInputFailsCleanly) {
  // Over the size limit: refused before parsing.
  std::string huge = R"({"type":"command","command":{"id":")";
  // The id alone reaches the limit. The command also lacks required members, so an empty path
  // shows that the size was judged before any member.
  huge.append(RelayFrameLimits::maxTextBytes, 'x');
  huge += R"("}})";
  EXPECT_TRUE(refused<RelayFrame>(huge, ""));
  // Deep nesting: refused while parsing, without recursing into it.
  const std::string deep = R"({"type":"command","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(refused<RelayFrame>(deep, ""));
  // Not JSON, not an object, truncated at every byte.
  EXPECT_TRUE(refused<RelayFrame>("", ""));
  // Valid JSON, but the root must be an object.
  EXPECT_TRUE(refused<RelayFrame>("[]", ""));
  // A number too large for a double, even in a member nobody reads: refused where it is
  // read, so no frame is taken in that could not be written out again.
  const std::string tooLarge = "the data holds a number beyond the range of a double: 1e400";
  // This is kCommandFrame with pad added, so the number is the one thing that can refuse it. A
  // double ends near 1.8e308.
  EXPECT_TRUE(refused<RelayFrame>(
      R"({"type":"command","pad":1e400,"command":{"agentId":"A","createdAt":"2025-03-01T08:05:09Z","id":"c1","sealed":"AAAA"}})",
      "", tooLarge));
  // The number sits inside an array here, so the check has to reach nested values as well as
  // direct members.
  EXPECT_TRUE(refused<ClientFrame>(R"({"type":"changed","seq":7,"pad":[1e400]})", "", tooLarge));
  EXPECT_TRUE(refused<RelayAckFrame>(R"({"type":"ack","commandIds":[],"n":1e400})", "", tooLarge));
  // The loop runs from the empty text to the text without its closing brace. The whole frame is
  // left out because it decodes.
  for (std::size_t cut = 0; cut < kCommandFrame.size(); ++cut) {
    EXPECT_THROW((void)decodeRelayFrame<RelayFrame>(std::string_view(kCommandFrame).substr(0, cut)), DecodingError) << cut;
  }
}

}  // namespace
}  // namespace mobrel::protocol
