/*
 * Checks the records that carry sealed text beside readable members such as ids and times, the
 * snapshot that gathers lists of them, and the event that carries one payload chosen by its kind.
 * Encoding an event writes the payload of its kind and leaves out the others; decoding checks
 * whatever payloads are present before dropping those that do not belong. The task and snapshot
 * helpers build a new value on each call, so no test sees another's changes.
 */
#include "MobrelProtocol/sealed_records.hpp"

#include "MobrelProtocol/tests/wire_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using test::failsAt;
using test::failsWith;
using test::roundTrips;

// Sorted, so a comparison does not depend on the order in which the object holds its keys. The
// keys are copied and may outlive v, which must be an object.
std::vector<std::string> keysOf(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Everything but the id and the sealed text is fixed, so two calls with the same arguments give
// equal tasks, and a different text changes the sealed member alone.
SealedTask task(std::string id, std::string text = "AAAA") {
  return SealedTask{.id = std::move(id), .agentId = "A", .updatedAt = "2025-03-01T08:05:09Z", .sealed = {std::move(text)}};
}

// Each of the five lists holds one element, so a list lost or mixed up in a round trip makes the
// result unequal.
SealedSnapshot snapshot() {
  return SealedSnapshot{
      .agents = {SealedAgent{.agentId = "A", .online = true, .lastSeenAt = "t", .sealed = Sealed{"s"}}},
      .tasks = {task("codex:1")},
      .projects = {SealedProjects{.agentId = "A", .sealed = {"p"}}},
      .recentResults = {SealedResult{.commandId = "c", .finishedAt = "t", .sealed = Sealed{"r"}}},
      .recentMessages = {SealedMessages{.taskId = "codex:1", .agentId = "A", .fetchedAt = "t", .sealed = {"m"}}},
      .seq = 12,
      .generatedAt = "2025-03-01T08:05:09Z",
  };
}

TEST(SealedRecords, EveryFormRoundTrips) {
  EXPECT_TRUE(roundTrips(SealedAgent{.agentId = "A", .online = false, .lastSeenAt = "t", .sealed = Sealed{"x"}}));
  EXPECT_TRUE(roundTrips(task("codex:1")));
  EXPECT_TRUE(roundTrips(SealedProjects{.agentId = "A", .sealed = {"x"}}));
  EXPECT_TRUE(roundTrips(SealedMessages{.taskId = "t", .agentId = "A", .fetchedAt = "f", .sealed = {"x"}}));
  EXPECT_TRUE(roundTrips(SealedResult{.commandId = "c", .finishedAt = "f", .sealed = Sealed{"x"}, .error = "e"}));
  EXPECT_TRUE(roundTrips(SealedNotify{.taskId = "t", .agentId = "A", .category = Notify::Category::taskApproval,
                                      .requestId = "r", .sealed = {"x"}}));
  EXPECT_TRUE(roundTrips(SealedCommand{.id = "c", .agentId = "A", .createdAt = "t", .sealed = {"x"}}));
  EXPECT_TRUE(roundTrips(snapshot()));
  // A seq of 0 is a value, not an absence, and has to survive the round trip along with the empty
  // lists.
  EXPECT_TRUE(roundTrips(SealedSnapshot{.seq = 0, .generatedAt = "t"}));
}

TEST(SealedRecords, OptionalMembersAreLeftOut) {
  const SealedResult bare{.commandId = "c", .finishedAt = "f"};
  EXPECT_EQ(ProtocolJSON::encode(bare), R"({"commandId":"c","finishedAt":"f"})");
  EXPECT_TRUE(roundTrips(bare));
  const SealedAgent agent{.agentId = "A", .online = true, .lastSeenAt = "t"};
  EXPECT_EQ(ProtocolJSON::encode(agent), R"({"agentId":"A","lastSeenAt":"t","online":true})");
  EXPECT_TRUE(roundTrips(agent));
  EXPECT_EQ(ProtocolJSON::decode<SealedAgent>(R"({"agentId":"A","lastSeenAt":"t","online":true,"sealed":null})"), agent);
  // Unlike optional members, empty lists are written as []. The decoder requires all five, so
  // leaving out an empty one would make the snapshot unreadable.
  EXPECT_EQ(ProtocolJSON::encode(SealedSnapshot{.seq = 3, .generatedAt = "g"}),
            R"({"agents":[],"generatedAt":"g","projects":[],"recentMessages":[],"recentResults":[],"seq":3,"tasks":[]})");
}

TEST(SealedRecords, RequiredMembers) {
  EXPECT_TRUE(failsAt<SealedTask>(R"({"id":"t","agentId":"A","updatedAt":"u"})", "sealed"));
  EXPECT_TRUE(failsAt<SealedTask>(R"({"id":"t","agentId":"A","updatedAt":"u","sealed":7})", "sealed"));
  EXPECT_TRUE(failsAt<SealedSnapshot>(
      R"({"agents":[],"tasks":[],"projects":[],"recentResults":[],"seq":1,"generatedAt":"g"})", "recentMessages"));
  // The task lacks several members; the path names the first one found missing, inside its list
  // element.
  EXPECT_TRUE(failsAt<SealedSnapshot>(
      R"({"agents":[],"tasks":[{"id":"t"}],"projects":[],"recentResults":[],"recentMessages":[],"seq":1,"generatedAt":"g"})",
      "tasks[0].agentId"));
  EXPECT_TRUE(failsAt<SealedCommand>(R"({"id":"c","agentId":"A","sealed":"x"})", "createdAt"));
}

TEST(SealedRecords, NotifyCategoryIsTheUpperCaseRawValue) {
  // The keys are in alphabetical order so that the same string can serve as input and as the
  // expected encoding.
  const std::string done = R"({"agentId":"A","category":"TASK_DONE","sealed":"x","taskId":"t"})";
  EXPECT_EQ(ProtocolJSON::decode<SealedNotify>(done).category, Notify::Category::taskDone);
  EXPECT_EQ(ProtocolJSON::encode(ProtocolJSON::decode<SealedNotify>(done)), done);
  // Neither the lower-case form nor the enumerator's own name is accepted in place of TASK_DONE.
  EXPECT_TRUE(failsAt<SealedNotify>(R"({"agentId":"A","category":"task_done","sealed":"x","taskId":"t"})", "category"));
  EXPECT_TRUE(failsAt<SealedNotify>(R"({"agentId":"A","category":"taskDone","sealed":"x","taskId":"t"})", "category"));
}

TEST(SealedRecords, IdentityIgnoresTheSealedText) {
  const SealedTask a = task("codex:1", "AAAA");
  const SealedTask b = task("codex:1", "BBBB");
  // Equality sees the sealed text and identity does not, so a and b are two states of one task.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.identity(), b.identity());
  // Equal tasks must hash alike, or hashed containers would fail to find them. The hashes of a and
  // b are not compared, since unequal values may collide.
  EXPECT_EQ(std::hash<SealedTask>{}(a), std::hash<SealedTask>{}(task("codex:1", "AAAA")));
}

TEST(SealedEvent, WritesOnlyTheMemberOfItsKind) {
  // The task is set although the kind does not use it: encoding leaves it out without an error.
  SealedEvent removed{.kind = Event::Kind::taskRemoved, .task = task("codex:1"), .taskId = "codex:1"};
  EXPECT_EQ(keysOf(removed.toJSON()), (std::vector<std::string>{"kind", "taskId"}));
  EXPECT_EQ(ProtocolJSON::encode(removed), R"({"kind":"taskRemoved","taskId":"codex:1"})");

  const SealedEvent withSnapshot{.kind = Event::Kind::snapshot, .snapshot = snapshot()};
  EXPECT_TRUE(roundTrips(withSnapshot));
  EXPECT_TRUE(roundTrips(SealedEvent{.kind = Event::Kind::taskUpdated, .task = task("codex:1")}));
}

TEST(SealedEvent, MissingPayloadFailsBothWays) {
  // A task is present, but it is not the payload of notify, so hasPayload must look at the member
  // of the kind and not at whether some payload is set.
  const SealedEvent noNotice{.kind = Event::Kind::notify, .task = task("x")};
  EXPECT_FALSE(noNotice.hasPayload());
  try {
    (void)noNotice.toJSON();
    // Without this line the test would pass when toJSON returns normally.
    ADD_FAILURE() << "encoded";
  } catch (const EncodingError& e) {
    EXPECT_EQ(e.description(), "payload for kind notify is missing");
  }
  // A missing payload is reported at kind, whereas a ClientFrame reports it at the absent member
  // itself, such as seq.
  EXPECT_TRUE(failsWith<SealedEvent>(R"({"kind":"commandResult"})", "kind", "payload for kind commandResult is missing"));
  // A null payload counts as absent, so it fails with the same description as a missing one.
  EXPECT_TRUE(failsWith<SealedEvent>(R"({"kind":"taskUpdated","task":null})", "kind", "payload for kind taskUpdated is missing"));
  EXPECT_TRUE(failsAt<SealedEvent>(R"({"kind":"nothing","taskId":"t"})", "kind"));
}

TEST(SealedEvent, DecodingDropsOtherMembersButChecksThem) {
  const std::string taskJSON = ProtocolJSON::encode(task("codex:1"));
  const std::string snapshotJSON = ProtocolJSON::encode(snapshot());
  const auto event = ProtocolJSON::decode<SealedEvent>(R"({"kind":"snapshot","snapshot":)" + snapshotJSON +
                                                       R"(,"task":)" + taskJSON + "}");
  ASSERT_TRUE(event.snapshot);
  // The task was well-formed, so it is dropped without an error, and encoding this event again
  // would not bring it back.
  EXPECT_FALSE(event.task);
  // A malformed member fails the event even when it is not the kind's.
  EXPECT_TRUE(failsAt<SealedEvent>(R"({"kind":"snapshot","snapshot":)" + snapshotJSON + R"(,"task":{"id":1}})",
                                   "task.id"));
}

}  // namespace
}  // namespace mobrel::protocol
