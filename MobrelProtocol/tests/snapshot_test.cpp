/*
 * Checks the JSON form of snapshots, projects and command results: the exact text written, what
 * survives writing and reading back, and which member a failed read blames. Small builders supply
 * valid values. Negative tests either damage the JSON of a good snapshot through one helper or
 * pass a short handwritten text. Failures are compared by path, such as tasks[1].model, so the
 * tests pin where decoding stops as well as the fact that it stops.
 */
#include "MobrelProtocol/snapshot.hpp"

#include "MobrelProtocol/tests/wire_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

namespace json = boost::json;
using test::failsAt;
using test::failsWith;
using test::roundTrips;

// Leaves model unset, so a test can add a bad one to the JSON and know that it alone caused the
// failure.
TaskRecord task(std::string id) {
  return TaskRecord{.id = std::move(id),
                    .agentId = "A",
                    .source = TaskSource::claude,
                    .title = "t",
                    .projectPath = "/Users/me/app",
                    .projectName = "app",
                    .status = TaskStatus::idle,
                    .origin = TaskOrigin::desktop,
                    .controllable = true,
                    .startedAt = "2025-03-01T08:05:09Z",
                    .updatedAt = "2025-03-01T08:05:09Z"};
}

// Times are carried as plain strings, so "t" is enough here: a project holding it still reads back
// equal.
Project project() {
  return Project{.agentId = "A", .path = "/Users/me/app", .name = "app", .lastUsedAt = "t", .pinned = false};
}

// A failed result without an error text is valid; the optional members stay unset and must not
// show up in the JSON.
CommandResult result() { return CommandResult{.commandId = "c1", .ok = false, .finishedAt = "t"}; }

// Two tasks are needed because a failure test addresses index 1, which shows that the reported
// index is the real position and not a constant 0.
Snapshot snapshot() {
  return Snapshot{
      .agents = {AgentInfo{.agentId = "A",
                           .name = "Mac",
                           .platform = AgentPlatform::macos,
                           .online = true,
                           .lastSeenAt = "t",
                           .appVersion = "1.0",
                           .connectors = {}}},
      .tasks = {task("claude:1"), task("claude:2")},
      .projects = {project()},
      .recentResults = {result()},
      .recentMessages = {TaskMessages{.taskId = "claude:1",
                                      .agentId = "A",
                                      .messages = {Message{.id = "m1", .text = "hi", .createdAt = "t"}},
                                      .hasMore = true,
                                      .fetchedAt = "t"}},
      .seq = std::numeric_limits<std::int64_t>::max(),
      .generatedAt = "2025-03-01T08:05:09Z"};
}

// Edits the JSON tree rather than the struct, because a Snapshot cannot hold the broken states
// wanted here, such as a missing member or a seq of 1.5. The edit works on the tree built from s,
// so s keeps its value.
std::string edited(const Snapshot& s, const std::function<void(json::object&)>& edit) {
  json::value v = s.toJSON();
  edit(v.as_object());
  return ProtocolJSON::encode(v);
}

TEST(SnapshotTest, EmptyListsAreAllWritten) {
  const Snapshot empty{.seq = 0, .generatedAt = "2025-03-01T08:05:09Z"};
  // The whole text is compared, so key order counts. Keys are sorted by name, not by declaration:
  // generatedAt is declared last but written second.
  EXPECT_EQ(ProtocolJSON::encode(empty),
            R"({"agents":[],"generatedAt":"2025-03-01T08:05:09Z","projects":[],"recentMessages":[],)"
            R"("recentResults":[],"seq":0,"tasks":[]})");
  EXPECT_TRUE(roundTrips(empty));
}

TEST(SnapshotTest, FullSnapshotRoundTrips) {
  const auto s = snapshot();
  EXPECT_TRUE(roundTrips(s));
  // The digits are checked in the text because a detour through double would round 2^63-1 up to
  // 9223372036854775808.
  EXPECT_NE(ProtocolJSON::encode(s).find(R"("seq":9223372036854775807)"), std::string::npos);
}

// This list is the one lenient member of a snapshot: an absent key and an explicit null both
// decode to an empty list.
TEST(SnapshotTest, RecentMessagesMayBeMissingOrNull) {
  for (auto edit : std::vector<std::function<void(json::object&)>>{[](json::object& o) { o.erase("recentMessages"); },
                                                                   [](json::object& o) { o["recentMessages"] = nullptr; }}) {
    const auto decoded = ProtocolJSON::decode<Snapshot>(edited(snapshot(), edit));
    EXPECT_TRUE(decoded.recentMessages.empty());
    // Comparing against a full snapshot with only this list cleared shows that the leniency leaves
    // the other members untouched.
    auto expected = snapshot();
    expected.recentMessages.clear();
    EXPECT_EQ(decoded, expected);
  }
}

TEST(SnapshotTest, EveryOtherMemberIsRequired) {
  for (const char* key : {"agents", "tasks", "projects", "recentResults", "seq", "generatedAt"}) {
    // For a missing member the path names the member itself, although the key is not in the
    // document.
    EXPECT_TRUE(failsAt<Snapshot>(edited(snapshot(), [&](json::object& o) { o.erase(key); }), key)) << key;
  }
  // A fraction must be refused, not cut down to 1.
  EXPECT_TRUE(failsAt<Snapshot>(edited(snapshot(), [](json::object& o) { o["seq"] = 1.5; }), "seq"));
  // One more than the int64 maximum. Boost.JSON holds it as an unsigned 64-bit number, so an
  // unchecked cast would turn it into a negative seq.
  EXPECT_TRUE(failsAt<Snapshot>(edited(snapshot(), [](json::object& o) { o["seq"] = 9223372036854775808ull; }), "seq"));
}

TEST(SnapshotTest, NestedFailuresFailTheSnapshotWithTheirPath) {
  EXPECT_TRUE(failsWith<Snapshot>(edited(snapshot(),
                                         [](json::object& o) {
                                           // The space makes the model id invalid. Editing the
                                           // second task leaves the first valid, so decoding has
                                           // to get past index 0.
                                           o["tasks"].as_array()[1].as_object()["model"] = "bad model";
                                         }),
                                  "tasks[1].model", "invalid model id"));
  EXPECT_TRUE(failsWith<Snapshot>(edited(snapshot(),
                                         [](json::object& o) {
                                           // The flag has two legal states, true or absent; an
                                           // explicit false is an error and not another way to say
                                           // absent.
                                           o["agents"].as_array()[0].as_object()["worktrees"] = false;
                                         }),
                                  "agents[0].worktrees", "worktrees is only written as true"));
  EXPECT_TRUE(failsAt<Snapshot>(edited(snapshot(),
                                       [](json::object& o) {
                                         o["recentMessages"].as_array()[0].as_object().erase("taskId");
                                       }),
                                "recentMessages[0].taskId"));
  // The first failing member in declaration order decides: agents come before tasks.
  EXPECT_TRUE(failsAt<Snapshot>(edited(snapshot(),
                                       [](json::object& o) {
                                         // Both records are broken in one document. The task is
                                         // damaged first here, which shows that the order of the
                                         // edits has no influence on the reported path.
                                         o["tasks"].as_array()[0].as_object()["model"] = "";
                                         o["agents"].as_array()[0].as_object().erase("name");
                                       }),
                                "agents[0].name"));
}

TEST(ProjectTest, IdAndEquality) {
  // The id is agent id, slash, path. The path begins with its own slash, hence the double one: "A"
  // + "/" + "/Users/me/app".
  EXPECT_EQ(project().id(), "A//Users/me/app");
  auto renamed = project();
  renamed.name = "other";
  EXPECT_EQ(renamed.id(), project().id());
  EXPECT_NE(renamed, project());
  // Unequal values may share a hash in general, so this holds for these two values and shows that
  // name feeds the hash although it is not part of the id.
  EXPECT_NE(renamed.hashValue(), project().hashValue());
}

TEST(ProjectTest, Coding) {
  EXPECT_EQ(ProtocolJSON::encode(project()),
            R"({"agentId":"A","lastUsedAt":"t","name":"app","path":"/Users/me/app","pinned":false})");
  EXPECT_TRUE(failsAt<Project>(R"({"agentId":"A","lastUsedAt":"t","name":"app","path":"/p"})", "pinned"));
  const auto absent = ProtocolJSON::decode<Project>(R"({"agentId":"A","lastUsedAt":"t","name":"app","path":"/p","pinned":true})");
  // autoApprove has three states: unset, false and true. An absent key must stay unset and not
  // become false.
  EXPECT_EQ(absent.autoApprove, std::nullopt);
  auto withFalse = project();
  withFalse.autoApprove = false;
  EXPECT_TRUE(roundTrips(withFalse));
  // An explicit false has to be written out; dropping it would read back as unset and lose the
  // difference.
  EXPECT_NE(ProtocolJSON::encode(withFalse).find(R"("autoApprove":false)"), std::string::npos);
  EXPECT_NE(withFalse, project());
}

TEST(CommandResultTest, Coding) {
  EXPECT_EQ(ProtocolJSON::encode(result()), R"({"commandId":"c1","finishedAt":"t","ok":false})");
  EXPECT_TRUE(roundTrips(result()));
  // Sets an error together with ok = true on purpose: the pair is kept as given, and neither
  // writing nor reading drops the text.
  const CommandResult full{.commandId = "c2",
                           .ok = true,
                           .error = "ignored when ok",
                           .taskId = "codex:t",
                           .finishedAt = "t",
                           .systemPermission = SystemPermissionNotice{.id = "n", .detectedAt = "t", .dialogText = "d"},
                           .artifactId = "a1",
                           .diagnosis = FailureDiagnosis::folderAccessDenied(FailureDiagnosis::Folder::documents)};
  EXPECT_TRUE(roundTrips(full));
  EXPECT_TRUE(failsAt<CommandResult>(R"({"commandId":"c","finishedAt":"t"})", "ok"));
  // An optional object may be left out, but once present it is decoded in full, so an empty
  // diagnosis fails at its own kind.
  EXPECT_TRUE(failsAt<CommandResult>(R"({"commandId":"c","ok":true,"finishedAt":"t","diagnosis":{}})",
                                     "diagnosis.kind"));
  EXPECT_TRUE(failsAt<CommandResult>(
      R"({"commandId":"c","ok":true,"finishedAt":"t","systemPermission":{"id":"n","detectedAt":"t"}})",
      "systemPermission.dialogText"));
  auto other = full;
  other.diagnosis.reset();
  EXPECT_NE(other, full);
  // Shows that the diagnosis takes part in the hash as well as in equality.
  EXPECT_NE(other.hashValue(), full.hashValue());
}

}  // namespace
}  // namespace mobrel::protocol
