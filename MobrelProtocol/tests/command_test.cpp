/*
 * Checks the JSON form of Command in both directions: which input decodes, where a refusal is
 * reported, and what encoding writes. Most decoding tests start from envelope(), which holds the
 * routing members, add payloads from validPayload() and run the result through decodeObject(),
 * which turns a thrown DecodingError into plain fields to compare. The encoding tests build
 * commands with Command::make and then bend single members by hand. Decoding is strict about
 * payload contents, while encoding only insists that the payload matching the kind is there.
 */
#include "MobrelProtocol/command.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

namespace json = boost::json;

// Takes the kind as text rather than as CommandKind, so that tests can also send kinds that do not
// exist, such as "shutdown". It adds no payload, so an envelope by itself fails to decode with
// "payload for kind ... is missing".
json::object envelope(std::string_view kind) {
  return {{"id", "c1"}, {"createdAt", "2025-03-01T08:05:09Z"}, {"agentId", "agent-1"}, {"kind", kind}};
}

// A valid payload for every kind, as the phone sends it.
json::object validPayload(CommandKind kind) {
  // The last four labels share one return because a taskId is all those kinds need. A new kind
  // needs a payload here, or it falls out to the empty object below and the round trip test feeds
  // it that.
  switch (kind) {
    case CommandKind::startTask: return {{"source", "codex"}, {"projectPath", "/p"}, {"prompt", "go"}};
    case CommandKind::followUp: return {{"taskId", "codex:t"}, {"prompt", "more"}};
    case CommandKind::approve: return {{"taskId", "codex:t"}, {"requestId", "r"}, {"decision", "allow"}};
    case CommandKind::setConnectorEnabled: return {{"connector", "pi"}, {"enabled", false}};
    case CommandKind::fetchMessages: return {{"taskId", "codex:t"}, {"limit", 20}};
    case CommandKind::fetchFile: return {{"taskId", "codex:t"}, {"messageId", "m"}, {"path", "/p/a.txt"}};
    case CommandKind::remoteControl: return {{"enabled", true}};
    case CommandKind::removeProject: return {{"projectPath", "/p"}};
    case CommandKind::restartConnector: return {{"connector", "acp"}, {"connectorId", "gemini"}};
    case CommandKind::interrupt:
    case CommandKind::fetchChanges:
    case CommandKind::mergeWorktree:
    case CommandKind::deleteTask: return {{"taskId", "codex:t"}};
  }
  return {};
}

// Holds one of two results: a command with both texts empty, or no command with the path and
// description of the error.
struct Outcome {
  std::optional<Command> command;
  std::string path;
  std::string description;
};

// Only DecodingError is caught. An exception of another type leaves this function and makes the
// calling test fail, so it cannot pass for a refusal.
Outcome decodeObject(const json::object& o) {
  const json::value v(o);
  try {
    return {.command = Command::fromJSON(JSONReader(v))};
  } catch (const DecodingError& e) {
    return {.path = e.path(), .description = e.description()};
  }
}

// Relies on the payload member being named exactly like the kind's raw value, so that o[name]
// places the payload for "approve" under "approve".
TEST(CommandTest, EveryKindRoundTripsWithItsOwnPayloadOnly) {
  for (const CommandKind kind : allCases<CommandKind>()) {
    const std::string name(toRawValue(kind));
    json::object o = envelope(name);
    o[name] = validPayload(kind);
    const Outcome decoded = decodeObject(o);
    ASSERT_TRUE(decoded.command) << name << ": " << decoded.description;
    const Command& c = *decoded.command;
    EXPECT_EQ(c.kind, kind);
    EXPECT_TRUE(c.hasPayload()) << name;
    const std::string text = ProtocolJSON::encode(c);
    // Both sides go through the same encoder, so the member order of the input does not matter. A
    // payload member that was lost or added on the way would make the texts differ.
    EXPECT_EQ(text, ProtocolJSON::encode(json::value(o))) << name;
    EXPECT_EQ(ProtocolJSON::decode<Command>(text), c) << name;
    EXPECT_EQ(ProtocolJSON::decode<Command>(text).hashValue(), c.hashValue()) << name;
  }
}

// Compares whole vectors, so reordering, adding or renaming a kind fails here. The lookups at the
// end show that raw values match case by case: "DeleteTask" gives no kind.
TEST(CommandTest, KindsAreTheThirteenCaseNamesInOrder) {
  const std::vector<std::string_view> expected = {
      "startTask", "followUp", "approve", "interrupt", "setConnectorEnabled", "fetchMessages", "fetchFile",
      "fetchChanges", "remoteControl", "mergeWorktree", "deleteTask", "removeProject", "restartConnector"};
  std::vector<std::string_view> got;
  for (const auto kind : allCases<CommandKind>()) got.push_back(toRawValue(kind));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(fromRawValue<CommandKind>("DeleteTask"), std::nullopt);
  EXPECT_EQ(fromRawValue<CommandKind>("deleteTask"), CommandKind::deleteTask);
}

// Pins which error wins when several apply. Routing members are checked before the kind, a payload
// that is present is checked even if it belongs to another kind, and the absence of the kind's own
// payload is reported last, at path "kind".
TEST(CommandTest, DecodingRulesAndTheirOrder) {
  struct Case {
    std::string name;
    json::object object;
    std::string path;  // empty: decodes
    std::string description;
  };
  // Works on its own copy, so the shared base objects stay unchanged between cases. Assigning
  // through o[k] replaces an existing member, which is how the numeric createdAt case overwrites
  // the valid one.
  auto with = [](json::object o, std::initializer_list<std::pair<std::string_view, json::value>> members) {
    for (const auto& [k, v] : members) o[k] = v;
    return o;
  };
  auto withoutKey = [](json::object o, std::string_view key) {
    o.erase(key);
    return o;
  };
  const json::object interrupt = with(envelope("interrupt"), {{"interrupt", validPayload(CommandKind::interrupt)}});
  // In the case with two broken payloads the JSON names deleteTask first, yet followUp is the one
  // reported. The order of checking therefore comes from the decoder, not from the order of
  // members in the input.
  const std::vector<Case> cases = {
      {"interrupt with a valid follow-up", with(interrupt, {{"followUp", validPayload(CommandKind::followUp)}}), "", ""},
      {"interrupt with a broken start-task",
       with(interrupt, {{"startTask", json::object{{"source", "codex"}, {"projectPath", "/p"}, {"prompt", "x"}, {"model", "a b"}}}}),
       "startTask.model", "invalid model id"},
      {"a broken payload of another kind wins over a missing own payload",
       with(envelope("deleteTask"), {{"restartConnector", json::object{{"connector", "acp"}}}}),
       "restartConnector.connectorId", "connectorId is required for connector acp and only allowed there"},
      {"earlier payload member fails first",
       with(envelope("interrupt"), {{"deleteTask", json::object{{"taskId", ""}}}, {"followUp", json::object{{"taskId", "t"}}}}),
       "followUp.prompt", "missing member \"prompt\""},
      {"deleteTask missing", envelope("deleteTask"), "kind", "payload for kind deleteTask is missing"},
      {"deleteTask null", with(envelope("deleteTask"), {{"deleteTask", nullptr}}), "kind", "payload for kind deleteTask is missing"},
      {"deleteTask empty id", with(envelope("deleteTask"), {{"deleteTask", json::object{{"taskId", ""}}}}), "deleteTask.taskId",
       "taskId must not be empty"},
      {"payload of the wrong type", with(envelope("interrupt"), {{"interrupt", "codex:t"}}), "interrupt",
       "expected an object but found a string"},
      {"unknown kind", with(envelope("shutdown"), {{"interrupt", validPayload(CommandKind::interrupt)}}), "kind",
       "cannot initialize Command.Kind from invalid value \"shutdown\""},
      {"capitalised kind", with(envelope("Interrupt"), {{"interrupt", validPayload(CommandKind::interrupt)}}), "kind",
       "cannot initialize Command.Kind from invalid value \"Interrupt\""},
      {"unknown member ignored", with(interrupt, {{"priority", 3}}), "", ""},
      {"missing id", withoutKey(interrupt, "id"), "id", "missing member \"id\""},
      {"numeric createdAt", with(interrupt, {{"createdAt", 1700000000}}), "createdAt", "expected a string but found an integer"},
      {"missing agentId", withoutKey(interrupt, "agentId"), "agentId", "missing member \"agentId\""},
      {"routing fields before the kind", withoutKey(with(envelope("bogus"), {}), "id"), "id", "missing member \"id\""},
  };
  for (const auto& c : cases) {
    const Outcome got = decodeObject(c.object);
    // An empty path can stand for success because the refusals in this table all name a member;
    // even a missing payload is reported at "kind".
    EXPECT_EQ(got.command.has_value(), c.path.empty()) << c.name << ": " << got.description;
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.description, c.description) << c.name;
  }
}

// A valid payload of another kind is accepted but not kept, so decoding and encoding again can
// yield a shorter text than the input.
TEST(CommandTest, DecodedCommandDropsOtherPayloads) {
  json::object o = envelope("interrupt");
  o["interrupt"] = validPayload(CommandKind::interrupt);
  o["followUp"] = validPayload(CommandKind::followUp);
  const Outcome got = decodeObject(o);
  ASSERT_TRUE(got.command);
  EXPECT_TRUE(got.command->interrupt.has_value());
  EXPECT_FALSE(got.command->followUp.has_value());
  // Searches the whole text, so none of the envelope's values may contain "followUp".
  EXPECT_EQ(ProtocolJSON::encode(*got.command).find("followUp"), std::string::npos);
}

TEST(CommandTest, EncodingWritesOnlyTheKindsPayload) {
  Command c = Command::make(Command::Approve{.taskId = "t", .requestId = "r", .decision = Command::Approve::Decision::allow},
                            "2025-03-01T08:05:09Z", "c1", "agent-1");
  // Set by hand because make fills only the payload it is given. The expected text has no
  // startTask, and its members are in alphabetical order at both levels.
  c.startTask = Command::StartTask{.source = TaskSource::codex, .projectPath = "/p", .prompt = "x"};
  EXPECT_EQ(ProtocolJSON::encode(c),
            R"({"agentId":"agent-1","approve":{"decision":"allow","requestId":"r","taskId":"t"},)"
            R"("createdAt":"2025-03-01T08:05:09Z","id":"c1","kind":"approve"})");
}

TEST(CommandTest, EncodingWithoutTheKindsPayloadFails) {
  Command c = Command::make(Command::Interrupt{.taskId = "t"}, "2025-03-01T08:05:09Z", "c1", "agent-1");
  // Changing the kind leaves the interrupt payload in place. hasPayload() then turns false, as it
  // looks for the payload of the current kind and not for just any payload.
  c.kind = CommandKind::fetchFile;
  EXPECT_FALSE(c.hasPayload());
  try {
    ProtocolJSON::encode(c);
    ADD_FAILURE() << "encoded";
  } catch (const EncodingError& e) {
    EXPECT_EQ(e.description(), "payload for kind fetchFile is missing");
    // The error belongs to the command as a whole, hence the empty path; decoding reports the same
    // description at "kind".
    EXPECT_EQ(e.path(), "");
  }
}

// The empty taskId is written as it stands, and the resulting text is then refused by decoding.
// Successful encoding is thus no proof that a command can be read back.
TEST(CommandTest, EncodingDoesNotValidatePayloads) {
  const Command c = Command::make(Command::DeleteTask{.taskId = ""}, "t", "c1", "agent-1");
  const std::string text = ProtocolJSON::encode(c);
  EXPECT_EQ(text, R"({"agentId":"agent-1","createdAt":"t","deleteTask":{"taskId":""},"id":"c1","kind":"deleteTask"})");
  EXPECT_THROW(ProtocolJSON::decode<Command>(text), DecodingError);
}

TEST(CommandTest, MakeSetsKindAndOnlyThatPayload) {
  const Command c = Command::make(Command::RemoveProject{.projectPath = "/Users/me/app"}, "2025-03-01T08:05:09Z", "c9", "agent-2");
  EXPECT_EQ(c.kind, CommandKind::removeProject);
  EXPECT_EQ(c.id, "c9");
  EXPECT_EQ(c.createdAt, "2025-03-01T08:05:09Z");
  EXPECT_EQ(c.agentId, "agent-2");
  ASSERT_TRUE(c.removeProject);
  EXPECT_EQ(c.removeProject->projectPath, "/Users/me/app");
  // Built without make, so that the comparison shows make left the other payloads unset.
  Command onlyPayload{.id = "c9", .createdAt = "2025-03-01T08:05:09Z", .agentId = "agent-2", .kind = CommandKind::removeProject};
  onlyPayload.removeProject = c.removeProject;
  EXPECT_EQ(c, onlyPayload);

  // The payloads are default constructed, which shows that the kind follows from the payload's
  // type and not from its contents.
  EXPECT_EQ(Command::make(Command::StartTask{}, "", "", "").kind, CommandKind::startTask);
  EXPECT_EQ(Command::make(Command::RestartConnector{}, "", "", "").kind, CommandKind::restartConnector);
  EXPECT_EQ(Command::make(Command::FetchChanges{}, "", "", "").kind, CommandKind::fetchChanges);
  EXPECT_EQ(Command::make(Command::MergeWorktree{}, "", "", "").kind, CommandKind::mergeWorktree);
}

// Two commands that would encode to the same text can still be unequal: followUp is not written
// for an interrupt, yet it counts in the comparison until it is reset.
TEST(CommandTest, EqualityCoversPayloadsOfOtherKinds) {
  Command a = Command::make(Command::Interrupt{.taskId = "t"}, "c", "i", "a");
  Command b = a;
  b.followUp = Command::FollowUp{.taskId = "t", .prompt = "p"};
  EXPECT_NE(a, b);
  b.followUp.reset();
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace mobrel::protocol
