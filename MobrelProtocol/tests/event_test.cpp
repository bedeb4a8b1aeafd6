/*
 * Checks the JSON form of Event and of the Notify, TaskRecord and Snapshot values inside it. The
 * sample functions supply small valid payloads, the factories wrap them, and the tests then look
 * at the member names, the full text or the error path. An event can hold several payload members
 * in memory, but only the one that belongs to its kind is written or kept by decoding. Errors
 * carry a path from the event down to the member at fault, such as "task.artifacts[1].duration".
 */
#include "MobrelProtocol/event.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

namespace json = boost::json;

// The base record for most tests here; it leaves optional members such as model and artifacts
// unset, so a test can add just the one it needs. Designated initializers must follow the order of
// declaration, so moving members in TaskRecord means reordering this list as well.
TaskRecord sampleTask() {
  return TaskRecord{
      .id = "codex:t1",
      .agentId = "agent-1",
      .source = TaskSource::codex,
      .title = "Fix the build",
      .projectPath = "/Users/me/app",
      .projectName = "app",
      .status = TaskStatus::running,
      .origin = TaskOrigin::watch,
      .controllable = true,
      .startedAt = "2025-03-01T08:05:09Z",
      .updatedAt = "2025-03-01T08:05:10Z",
  };
}

// Leaves the lists at their defaults. Decoding demands the member "agents", so the round trip
// below also shows that an empty list is written and not left out.
Snapshot sampleSnapshot() { return Snapshot{.seq = 7, .generatedAt = "2025-03-01T08:05:09Z"}; }

// A failed result, so that the error text takes part in the round trip too.
CommandResult sampleResult() {
  return CommandResult{.commandId = "c1", .ok = false, .error = "no such task", .finishedAt = "2025-03-01T08:05:09Z"};
}

TaskMessages samplePage() {
  return TaskMessages{.taskId = "codex:t1", .agentId = "agent-1", .hasMore = true, .fetchedAt = "2025-03-01T08:05:09Z"};
}

// Sorts the names so that callers need not know the order in which toJSON inserts them.
std::vector<std::string> keysOf(const Event& e) {
  std::vector<std::string> keys;
  // Kept in a local variable because as_object returns a reference into the value. Looping
  // directly over e.toJSON().as_object() could leave that reference pointing at a destroyed
  // temporary.
  const json::value v = e.toJSON();
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The member name is listed separately because it can differ from the kind's: taskUpdated carries
// "task" and taskRemoved carries "taskId".
TEST(EventTest, FactoriesRoundTripWithTheirMemberOnly) {
  struct Case {
    Event event;
    EventKind kind;
    std::string member;
  };
  const std::vector<Case> cases = {
      {Event::makeSnapshot(sampleSnapshot()), EventKind::snapshot, "snapshot"},
      {Event::makeTaskUpdated(sampleTask()), EventKind::taskUpdated, "task"},
      {Event::makeTaskRemoved("codex:t1"), EventKind::taskRemoved, "taskId"},
      {Event::makeCommandResult(sampleResult()), EventKind::commandResult, "commandResult"},
      {Event::makeNotify(Notify::done("codex:t1", "Done", "The build passes")), EventKind::notify, "notify"},
      {Event::makeTaskMessages(samplePage()), EventKind::taskMessages, "taskMessages"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.kind, c.kind);
    EXPECT_TRUE(c.event.hasPayload()) << c.member;
    std::vector<std::string> expected{"kind", c.member};
    // Needed because the payload name may sort before or after "kind": commandResult comes first,
    // task comes second.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keysOf(c.event), expected);
    const std::string text = ProtocolJSON::encode(c.event);
    const Event back = ProtocolJSON::decode<Event>(text);
    EXPECT_EQ(back, c.event) << text;
    EXPECT_EQ(back.hashValue(), c.event.hashValue()) << text;
  }
  EXPECT_EQ(ProtocolJSON::encode(Event::makeTaskRemoved("codex:t1")), R"({"kind":"taskRemoved","taskId":"codex:t1"})");
}

// The task is set alongside the snapshot, yet must not show up in the output.
TEST(EventTest, OnlyTheKindsMemberIsWritten) {
  Event e{.kind = EventKind::snapshot, .snapshot = sampleSnapshot(), .task = sampleTask()};
  EXPECT_EQ(keysOf(e), (std::vector<std::string>{"kind", "snapshot"}));
}

TEST(EventTest, EncodingWithoutTheKindsMemberFails) {
  for (const EventKind kind : allCases<EventKind>()) {
    // Fills in all payloads except the one the kind needs. Encoding must still fail, which shows
    // that no other member is taken as a substitute.
    Event e{.kind = kind};
    // Every member but the kind's.
    if (kind != EventKind::snapshot) e.snapshot = sampleSnapshot();
    if (kind != EventKind::taskUpdated) e.task = sampleTask();
    if (kind != EventKind::taskRemoved) e.taskId = "codex:t1";
    if (kind != EventKind::commandResult) e.commandResult = sampleResult();
    if (kind != EventKind::notify) e.notify = Notify::failed("t", "x", "y");
    if (kind != EventKind::taskMessages) e.taskMessages = samplePage();
    EXPECT_FALSE(e.hasPayload());
    try {
      ProtocolJSON::encode(e);
      // Without this line an encode that does not throw would let the test pass unnoticed.
      ADD_FAILURE() << "encoded kind " << toRawValue(kind);
    } catch (const EncodingError& error) {
      EXPECT_EQ(error.description(), "payload for kind " + std::string(toRawValue(kind)) + " is missing");
    }
  }
}

TEST(EventTest, Decoding) {
  const json::value task = sampleTask().toJSON();
  const json::value notify = Notify::done("codex:t1", "Done", "ok").toJSON();
  struct Case {
    std::string name;
    json::object object;
    std::string path;  // empty: decodes
    std::string description;
  };
  // A payload of another kind is still checked, so a broken snapshot fails a taskUpdated event at
  // "snapshot.agents". A null payload counts as missing, and both are reported at "kind", whereas
  // a null kind has a message of its own.
  const std::vector<Case> cases = {
      {"task with a notice", {{"kind", "taskUpdated"}, {"task", task}, {"notify", notify}}, "", ""},
      {"malformed snapshot of another kind", {{"kind", "taskUpdated"}, {"task", task}, {"snapshot", json::object{{"seq", 1}}}},
       "snapshot.agents", "missing member \"agents\""},
      {"task null", {{"kind", "taskUpdated"}, {"task", nullptr}}, "kind", "payload for kind taskUpdated is missing"},
      {"task missing", {{"kind", "taskUpdated"}, {"taskId", "codex:t1"}}, "kind", "payload for kind taskUpdated is missing"},
      {"kind missing", {{"task", task}}, "kind", "missing member \"kind\""},
      {"kind null", {{"kind", nullptr}, {"task", task}}, "kind", "member \"kind\" is null"},
      {"unknown kind", {{"kind", "TaskUpdated"}, {"task", task}}, "kind",
       "cannot initialize Event.Kind from invalid value \"TaskUpdated\""},
      {"task id of the wrong type", {{"kind", "taskRemoved"}, {"taskId", 5}}, "taskId", "expected a string but found an integer"},
      {"invalid task record", {{"kind", "taskUpdated"}, {"task", [&] {
                                 json::value t = task;
                                 // Adds the member, since the sample has no model. An empty model
                                 // is refused rather than treated as absent.
                                 t.as_object()["model"] = "";
                                 return t;
                               }()}},
       "task.model", "invalid model id"},
      {"category as case name",
       {{"kind", "notify"}, {"notify", json::object{{"taskId", "t"}, {"category", "taskDone"}, {"title", "a"}, {"body", "b"}}}},
       "notify.category", "cannot initialize Notify.Category from invalid value \"taskDone\""},
      {"notice without body",
       {{"kind", "notify"}, {"notify", json::object{{"taskId", "t"}, {"category", "TASK_DONE"}, {"title", "a"}}}}, "notify.body",
       "missing member \"body\""},
      {"unknown member", {{"kind", "taskRemoved"}, {"taskId", "t"}, {"seqNo", 3}}, "", ""},
  };
  for (const auto& c : cases) {
    // Named so that the JSON value outlives the reader that is built on it.
    const json::value v(c.object);
    try {
      const Event e = Event::fromJSON(JSONReader(v));
      // Fails if a case that expects an error decodes after all. The reverse, an unexpected error,
      // shows up in the catch block as a path or description that is not empty.
      EXPECT_TRUE(c.path.empty()) << c.name << ": decoded";
      EXPECT_TRUE(e.hasPayload()) << c.name;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.path(), c.path) << c.name;
      EXPECT_EQ(error.description(), c.description) << c.name;
    }
  }
  // Repeats the first case to look at the result: the notice was valid and accepted, but is not
  // kept in the event.
  const json::value both(json::object{{"kind", "taskUpdated"}, {"task", task}, {"notify", notify}});
  const Event e = Event::fromJSON(JSONReader(both));
  EXPECT_TRUE(e.task.has_value());
  EXPECT_FALSE(e.notify.has_value());
}

// Each factory fixes its own category, written in upper case with underscores, as in
// TASK_APPROVAL. Optional members without a value are left out of the text, so requestId appears
// only for the approval and agentName only where it was given.
TEST(EventTest, Notices) {
  struct Case {
    Notify notify;
    Notify::Category category;
    std::string json;
  };
  const std::vector<Case> cases = {
      {Notify::approval("codex:t1", "req-1", "Approve?", "rm -rf build"), Notify::Category::taskApproval,
       R"({"body":"rm -rf build","category":"TASK_APPROVAL","requestId":"req-1","taskId":"codex:t1","title":"Approve?"})"},
      {Notify::input("codex:t1", "Question", "Which one?", "Codex"), Notify::Category::taskInput,
       R"({"agentName":"Codex","body":"Which one?","category":"TASK_INPUT","taskId":"codex:t1","title":"Question"})"},
      {Notify::done("codex:t1", "Done", "ok"), Notify::Category::taskDone,
       R"({"body":"ok","category":"TASK_DONE","taskId":"codex:t1","title":"Done"})"},
      {Notify::failed("codex:t1", "Failed", "boom"), Notify::Category::taskFailed,
       R"({"body":"boom","category":"TASK_FAILED","taskId":"codex:t1","title":"Failed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.notify.category, c.category);
    EXPECT_EQ(ProtocolJSON::encode(c.notify), c.json);
    EXPECT_EQ(ProtocolJSON::decode<Notify>(c.json), c.notify);
  }
  EXPECT_FALSE(Notify::input("t", "a", "b").requestId.has_value());
  // An explicit null for an optional member reads the same as leaving the member out.
  const Notify nulls = ProtocolJSON::decode<Notify>(
      R"({"taskId":"t","category":"TASK_DONE","title":"a","body":"b","requestId":null,"agentName":null})");
  EXPECT_EQ(nulls, Notify::done("t", "a", "b"));
}

// JSON has no notation for NaN or infinity, so encoding has to refuse them. The first artifact has
// a valid duration of 2.5, so the index [1] in the path shows that the right element is named.
TEST(EventTest, NonFiniteNumberDeepInsideFailsEncodingWithItsPath) {
  TaskRecord t = sampleTask();
  t.artifacts = std::vector<Artifact>{
      Artifact{.id = "a1", .kind = ArtifactKind::video, .title = "clip", .createdAt = "2025-03-01T08:05:09Z", .duration = 2.5},
      Artifact{.id = "a2", .kind = ArtifactKind::video, .title = "clip", .createdAt = "2025-03-01T08:05:09Z",
               .duration = std::numeric_limits<double>::quiet_NaN()}};
  try {
    ProtocolJSON::encode(Event::makeTaskUpdated(t));
    ADD_FAILURE() << "encoded a NaN";
  } catch (const EncodingError& e) {
    EXPECT_EQ(e.path(), "task.artifacts[1].duration");
  }
  // Replaces the NaN with infinity and wraps the record in a snapshot, to cover the other value
  // and a second way of nesting.
  t.artifacts->at(1).duration = std::numeric_limits<double>::infinity();
  EXPECT_THROW(ProtocolJSON::encode(Event::makeSnapshot(Snapshot{.tasks = {t}})), EncodingError);
}

TEST(EventTest, EqualityCoversEveryMember) {
  Event a = Event::makeTaskRemoved("t");
  Event b = a;
  // The notice would not be written for a taskRemoved event, yet it makes the two events unequal.
  b.notify = Notify::done("t", "a", "b");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace mobrel::protocol
