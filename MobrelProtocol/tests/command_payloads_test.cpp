/*
 * Pins which command payloads decode, what error the others give, and the exact text each one is
 * written as. Decoding cases of different payload types are put into one list as callables that
 * return a plain outcome, so a single loop can run and compare them. Round trips go the other way,
 * from a value to fixed text and back. The connector rules are shared by two payloads and are
 * therefore generated from one set of rows.
 */
#include "MobrelProtocol/command_payloads.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

// Turns success or failure into values that can be compared. On success the path and description
// stay empty, which is why passing cases expect two empty strings.
struct Outcome {
  bool ok = false;
  std::string path;
  std::string description;
};

// Catches DecodingError only, so an exception of another type is not taken for a refusal and goes
// on to the test itself.
template <class T>
Outcome decodeOutcome(std::string_view text) {
  try {
    ProtocolJSON::decode<T>(text);
    return {.ok = true};
  } catch (const DecodingError& e) {
    return {.ok = false, .path = e.path(), .description = e.description()};
  }
}

// The std::function hides the payload type, so cases for different types fit in one vector.
// Nothing is decoded until the loop calls it.
struct DecodeCase {
  std::string name;
  std::function<Outcome()> decode;
  bool ok;
  std::string path;
  std::string description;
};

constexpr const char* kConnectorIdRule = "connectorId is required for connector acp and only allowed there";

// Turns every row into two cases, one for each payload that names a connector, so 12 rows give 24
// cases and both payloads are held to the same rule and text.
std::vector<DecodeCase> connectorCases() {
  std::vector<DecodeCase> out;
  const std::string id33(33, 'a');
  const std::string id32(32, 'a');
  struct Row {
    std::string members;
    bool ok;
  };
  // For acp the id is required: 32 characters pass, 33 fail, and so do uppercase letters, an
  // underscore and the empty string, while a leading hyphen is allowed. For other kinds an id is
  // refused even when empty, but null counts as absent.
  const std::vector<Row> rows = {
      {R"("connector":"acp")", false},
      {R"("connector":"acp","connectorId":null)", false},
      {R"("connector":"acp","connectorId":")" + id33 + "\"", false},
      {R"("connector":"acp","connectorId":")" + id32 + "\"", true},
      {R"("connector":"acp","connectorId":"My-agent")", false},
      {R"("connector":"acp","connectorId":"my_agent")", false},
      {R"("connector":"acp","connectorId":"")", false},
      {R"("connector":"acp","connectorId":"-my-agent2")", true},
      {R"("connector":"codex","connectorId":"x")", false},
      {R"("connector":"codex","connectorId":"")", false},
      {R"("connector":"codex","connectorId":null)", true},
      {R"("connector":"dsh")", true},
  };
  for (const auto& row : rows) {
    // CommandSetConnectorEnabled needs enabled as well. Without it the row would fail on the
    // missing member and not on the id rule.
    const std::string set = "{" + row.members + R"(,"enabled":true})";
    const std::string restart = "{" + row.members + "}";
    const std::string path = row.ok ? "" : "connectorId";
    const std::string text = row.ok ? "" : kConnectorIdRule;
    // The lambda captures the text by value because it runs after this function has returned; a
    // reference to the loop's local string would dangle by then.
    out.push_back({"setConnectorEnabled " + row.members, [set] { return decodeOutcome<CommandSetConnectorEnabled>(set); },
                   row.ok, path, text});
    out.push_back({"restartConnector " + row.members, [restart] { return decodeOutcome<CommandRestartConnector>(restart); },
                   row.ok, path, text});
  }
  return out;
}

TEST(CommandPayloadsTest, DecodingRules) {
  std::vector<DecodeCase> cases = connectorCases();
  // Only deleteTask and removeProject refuse an empty string, and a single space passes, so
  // nothing is trimmed. The other payloads accept empty ids, but a member that is missing
  // altogether still fails, as path does in fetchFile. A limit may be negative, yet 5.0 is refused
  // because it is not written as an integer.
  const std::vector<DecodeCase> more = {
      {"deleteTask empty", [] { return decodeOutcome<CommandDeleteTask>(R"({"taskId":""})"); }, false, "taskId",
       "taskId must not be empty"},
      {"deleteTask space", [] { return decodeOutcome<CommandDeleteTask>(R"({"taskId":" "})"); }, true, "", ""},
      {"removeProject empty", [] { return decodeOutcome<CommandRemoveProject>(R"({"projectPath":""})"); }, false,
       "projectPath", "projectPath must not be empty"},
      {"removeProject space", [] { return decodeOutcome<CommandRemoveProject>(R"({"projectPath":" "})"); }, true, "", ""},
      {"interrupt empty", [] { return decodeOutcome<CommandInterrupt>(R"({"taskId":""})"); }, true, "", ""},
      {"fetchChanges empty", [] { return decodeOutcome<CommandFetchChanges>(R"({"taskId":""})"); }, true, "", ""},
      {"mergeWorktree empty", [] { return decodeOutcome<CommandMergeWorktree>(R"({"taskId":""})"); }, true, "", ""},
      {"fetchFile empty", [] { return decodeOutcome<CommandFetchFile>(R"({"taskId":"","messageId":"","path":""})"); },
       true, "", ""},
      {"fetchFile no path", [] { return decodeOutcome<CommandFetchFile>(R"({"taskId":"","messageId":""})"); }, false,
       "path", "missing member \"path\""},
      {"fetchMessages negative", [] { return decodeOutcome<CommandFetchMessages>(R"({"taskId":"t","limit":-5})"); }, true,
       "", ""},
      {"fetchMessages fractional",
       [] { return decodeOutcome<CommandFetchMessages>(R"({"taskId":"t","limit":5.0})"); }, false, "limit",
       "expected an integer but found a number"},
      {"approve bad decision",
       [] { return decodeOutcome<CommandApprove>(R"({"taskId":"t","requestId":"r","decision":"Allow"})"); }, false,
       "decision", "cannot initialize Command.Approve.Decision from invalid value \"Allow\""},
      {"approve answers not strings",
       [] {
         // The path goes through the map key and then the list index, so the number 1 under "q" is
         // reported at answers.q[0].
         return decodeOutcome<CommandApprove>(R"({"taskId":"t","requestId":"r","decision":"allow","answers":{"q":[1]}})");
       },
       false, "answers.q[0]", "expected a string but found an integer"},
      {"setConnectorEnabled unknown kind",
       [] { return decodeOutcome<CommandSetConnectorEnabled>(R"({"connector":"Codex","enabled":true})"); }, false,
       "connector", "cannot initialize ConnectorKind from invalid value \"Codex\""},
      {"setConnectorEnabled enabled missing",
       [] { return decodeOutcome<CommandSetConnectorEnabled>(R"({"connector":"codex"})"); }, false, "enabled",
       "missing member \"enabled\""},
      {"remoteControl string",
       [] { return decodeOutcome<CommandRemoteControl>(R"({"enabled":"true"})"); }, false, "enabled",
       "expected a boolean but found a string"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  // EXPECT checks do not stop the loop, so one run shows every case that differs, and the name
  // tells which one it is.
  for (const auto& c : cases) {
    const Outcome got = c.decode();
    EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.description;
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.description, c.description) << c.name;
  }
}

// Compares the exact text first, then checks that decoding it gives an equal value with an equal
// hash. The expected text must list members alphabetically, whatever order the struct declares
// them in.
template <class T>
void expectRoundTrip(const T& value, std::string_view expected) {
  const std::string text = ProtocolJSON::encode(value);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(ProtocolJSON::decode<T>(text), value) << text;
  EXPECT_EQ(ProtocolJSON::decode<T>(text).hashValue(), value.hashValue()) << text;
}

TEST(CommandPayloadsTest, RoundTrips) {
  expectRoundTrip(CommandApprove{.taskId = "codex:t", .requestId = "r1", .decision = CommandApprove::Decision::allow},
                  R"({"decision":"allow","requestId":"r1","taskId":"codex:t"})");
  // q2 is given first but q1 is written first, because std::map keeps its keys sorted. The empty
  // list of q2 must stay as [] and not vanish.
  expectRoundTrip(CommandApprove{.taskId = "t",
                                 .requestId = "r",
                                 .decision = CommandApprove::Decision::deny,
                                 .answers = std::map<std::string, std::vector<std::string>>{{"q2", {}}, {"q1", {"Yes", "No"}}}},
                  R"({"answers":{"q1":["Yes","No"],"q2":[]},"decision":"deny","requestId":"r","taskId":"t"})");
  // No decision is set, and the text shows deny: an approval has to be given explicitly. An empty
  // answers map is still written, as {}.
  expectRoundTrip(CommandApprove{.taskId = "t", .requestId = "r", .answers = std::map<std::string, std::vector<std::string>>{}},
                  R"({"answers":{},"decision":"deny","requestId":"r","taskId":"t"})");
  expectRoundTrip(CommandSetConnectorEnabled{.connector = ConnectorKind::codex, .enabled = false},
                  R"({"connector":"codex","enabled":false})");
  // The id is written only when it is present, so the codex case above has no connectorId member
  // at all.
  expectRoundTrip(CommandSetConnectorEnabled{.connector = ConnectorKind::acp, .enabled = true, .connectorId = "gemini"},
                  R"({"connector":"acp","connectorId":"gemini","enabled":true})");
  expectRoundTrip(CommandRestartConnector{.connector = ConnectorKind::acp, .connectorId = "gemini"},
                  R"({"connector":"acp","connectorId":"gemini"})");
  expectRoundTrip(CommandFetchMessages{.taskId = "t"}, R"({"taskId":"t"})");
  // A negative limit goes through both ways unchanged; the payload itself sets no range.
  expectRoundTrip(CommandFetchMessages{.taskId = "t", .limit = -3}, R"({"limit":-3,"taskId":"t"})");
  expectRoundTrip(CommandFetchFile{.taskId = "t", .messageId = "m", .path = "/Users/me/a b.txt"},
                  R"({"messageId":"m","path":"/Users/me/a b.txt","taskId":"t"})");
  expectRoundTrip(CommandInterrupt{.taskId = "t"}, R"({"taskId":"t"})");
  expectRoundTrip(CommandFetchChanges{.taskId = "t"}, R"({"taskId":"t"})");
  expectRoundTrip(CommandMergeWorktree{.taskId = "t"}, R"({"taskId":"t"})");
  expectRoundTrip(CommandDeleteTask{.taskId = "t"}, R"({"taskId":"t"})");
  expectRoundTrip(CommandRemoveProject{.projectPath = "/Users/me/app"}, R"({"projectPath":"/Users/me/app"})");
  expectRoundTrip(CommandRemoteControl{.enabled = false}, R"({"enabled":false})");
}

TEST(CommandPayloadsTest, AbsentAnswersDifferFromEmptyAnswers) {
  const auto absent = ProtocolJSON::decode<CommandApprove>(R"({"taskId":"t","requestId":"r","decision":"allow"})");
  const auto nulled = ProtocolJSON::decode<CommandApprove>(R"({"taskId":"t","requestId":"r","decision":"allow","answers":null})");
  const auto empty = ProtocolJSON::decode<CommandApprove>(R"({"taskId":"t","requestId":"r","decision":"allow","answers":{}})");
  EXPECT_FALSE(absent.answers.has_value());
  // Null and a missing member give the same value, while an empty object counts as answers that
  // were given but hold nothing.
  EXPECT_EQ(absent, nulled);
  EXPECT_NE(absent, empty);
}

TEST(CommandPayloadsTest, EncodingChecksNothing) {
  // A producer can write what a decoder would refuse; the phone is the one to judge.
  EXPECT_EQ(ProtocolJSON::encode(CommandDeleteTask{}), R"({"taskId":""})");
  // The same text is refused by the decoder, since acp without an id breaks kConnectorIdRule.
  EXPECT_EQ(ProtocolJSON::encode(CommandSetConnectorEnabled{.connector = ConnectorKind::acp, .enabled = true}),
            R"({"connector":"acp","enabled":true})");
}

TEST(CommandPayloadsTest, ConnectorRefKeepsTheIdForAcpOnly) {
  // Built directly, because the decoder would refuse a codex connector with an id. connectorRef
  // drops the "x", so the reference equals one made from the kind alone.
  const CommandSetConnectorEnabled codex{.connector = ConnectorKind::codex, .enabled = true, .connectorId = "x"};
  EXPECT_EQ(codex.connectorRef(), ConnectorRef(ConnectorKind::codex));
  EXPECT_FALSE(codex.connectorRef().id().has_value());
  const CommandRestartConnector acp{.connector = ConnectorKind::acp, .connectorId = "gemini"};
  EXPECT_EQ(acp.connectorRef(), ConnectorRef::acp("gemini"));
}

}  // namespace
}  // namespace mobrel::protocol
