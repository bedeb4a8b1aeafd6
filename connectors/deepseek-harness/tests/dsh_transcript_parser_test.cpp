/*
 * Feeds hand-built session records to the transcript parser and checks the entries it makes from
 * them. Small builders produce the user, assistant and tool records, all through one function that
 * fills in a fixed time. The first tests take a record at a time through `entry`; the later ones
 * pass a list to `messages`, where the window size, the has-more flag and the path candidates
 * depend on neighbouring records. The parser is called statically, so the tests share no state and
 * can run in any order.
 */
#include "connectors/deepseek-harness/dsh_transcript_parser.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include <gtest/gtest.h>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

using kit::JSONValue;
using protocol::Message;

// The default time is 2024-05-01T08:30:00Z in Unix seconds, the text the createdAt check expects.
// Without `op` the record is an append.
DshSessionEvent record(const std::string& type, std::int64_t seq, JSONValue data, std::optional<JSONValue> op = std::nullopt,
                       std::optional<DshTime> time = 1714552200.0) {
  return {type, seq, time, std::move(data), std::move(op)};
}

JSONValue parts(const std::string& text) {
  return JSONValue::array({JSONValue::object({{"type", "text"}, {"text", text}})});
}

// The id follows the sequence number, so seq 4 gives "u4"; the window test relies on that.
DshSessionEvent user(std::int64_t seq, const std::string& text, const char* kind = "user") {
  return record("user/message", seq,
                JSONValue::object({{"id", "u" + std::to_string(seq)}, {"content", parts(text)},
                                   {"source", JSONValue::object({{"kind", kind}})}}));
}

// A missing id leaves the key out altogether instead of writing a null, which is how the "seq-7"
// fallback is reached.
DshSessionEvent agent(std::int64_t seq, const std::optional<std::string>& id, const std::string& text,
                      std::optional<JSONValue> op = std::nullopt) {
  auto message = JSONValue::object({{"content", parts(text)}});
  if (id) message.set("id", *id);
  return record("assistant/message", seq, JSONValue::object({{"message", message}}), std::move(op));
}

DshSessionEvent tool(std::int64_t seq, JSONValue data) { return record("tool/call", seq, std::move(data)); }

TEST(DshTranscriptParserTest, EntriesPerRecordKind) {
  // A user record becomes an entry when its source kind is "user"; another kind or no source at
  // all gives none.
  EXPECT_FALSE(DshTranscriptParser::entry(user(1, "hi", "automation")));
  auto noSource = user(1, "hi");
  noSource.data.mutableObject()->erase("source");
  EXPECT_FALSE(DshTranscriptParser::entry(noSource));
  // An assistant record that carries an `op` gives no entry, whether the value is a string or an
  // empty object.
  EXPECT_FALSE(DshTranscriptParser::entry(agent(2, "m", "x", JSONValue("replace"))));
  EXPECT_FALSE(DshTranscriptParser::entry(agent(2, "m", "x", JSONValue::object())));
  EXPECT_EQ(DshTranscriptParser::entry(agent(7, std::nullopt, "x"))->message.id, "seq-7");
  const auto first = DshTranscriptParser::entry(user(1, "  hi  "));
  EXPECT_EQ(first->message.role, Message::Role::user);
  EXPECT_EQ(first->message.text, "hi");
  EXPECT_EQ(first->message.createdAt, "2024-05-01T08:30:00Z");
  EXPECT_EQ(DshTranscriptParser::entry(record("turn/start", 1, JSONValue::object(), std::nullopt, std::nullopt)), std::nullopt);
  auto undated = user(1, "x");
  undated.time.reset();
  // A record without a time still gets an entry, dated at the Unix epoch.
  EXPECT_EQ(DshTranscriptParser::entry(undated)->message.createdAt, "1970-01-01T00:00:00Z");
}

TEST(DshTranscriptParserTest, ToolSummaries) {
  struct Case {
    JSONValue data;
    std::optional<std::string> expected;
  };
  // `arguments` is normally JSON held in a string. A command wins the summary and its runs of
  // whitespace shrink to one space, so the two newlines between the git commands become one; a
  // file path follows the tool's name. Arguments that are an object or do not parse leave the bare
  // name, and a missing name gives "tool".
  const std::vector<Case> cases = {
      {JSONValue::object({{"name", "Bash"}}), std::nullopt},  // no call id: no entry
      {JSONValue::object({{"callId", ""}, {"name", "Bash"}}), std::nullopt},
      {JSONValue::object({{"callId", "c"}}), "tool"},
      {JSONValue::object({{"callId", "c"}, {"name", "Bash"}, {"arguments", R"({"command":"git status\n\ngit diff"})"}}),
       "$ git status git diff"},
      {JSONValue::object({{"callId", "c"}, {"name", "Edit"},
                          {"arguments", R"({"description":"d","file_path":"/src/a.cpp"})"}}),
       "Edit /src/a.cpp"},
      {JSONValue::object({{"callId", "c"}, {"name", "Edit"}, {"arguments", JSONValue::object({{"path", "/x"}})}}), "Edit"},
      {JSONValue::object({{"callId", "c"}, {"name", "Edit"}, {"arguments", "not json"}}), "Edit"},
  };
  for (const auto& c : cases) {
    const auto made = DshTranscriptParser::entry(tool(1, c.data));
    if (!c.expected) {
      EXPECT_FALSE(made) << c.data.jsonText();
      continue;
    }
    ASSERT_TRUE(made) << c.data.jsonText();
    EXPECT_EQ(made->message.text, *c.expected);
    EXPECT_EQ(made->message.id, "tool-c");
    EXPECT_EQ(made->message.role, Message::Role::tool);
  }
  const auto longCommand = DshTranscriptParser::entry(
      tool(1, JSONValue::object({{"callId", "c"}, {"arguments", JSONValue::object({{"command", std::string(300, 'x')}}).jsonText()}})));
  // The cut counts the leading "$ ": 2 + 198 characters make 200, and the ellipsis comes on top.
  EXPECT_EQ(longCommand->message.text, "$ " + std::string(198, 'x') + "…");
}

TEST(DshTranscriptParserTest, WindowAndHasMore) {
  std::vector<DshSessionEvent> records = {user(1, "one"), agent(2, "a2", "two"), tool(3, JSONValue::object({{"callId", "t3"}})),
                                          user(4, "three"), tool(5, JSONValue::object({{"callId", "t5"}})),
                                          agent(6, "a6", "four"), user(7, "five")};
  const auto cut = DshTranscriptParser::messages(records, 2, false);
  std::vector<std::string> ids;
  for (const auto& e : cut.entries) ids.push_back(e.message.id);
  // Tool entries do not use up the limit. Counting back two messages gives u7 and a6, and tool-t5
  // stays because it lies between a6 and u4, the first message left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"tool-t5", "a6", "u7"}));
  EXPECT_TRUE(cut.hasMore);
  // With room for everything, has-more repeats the third argument, by which the caller says that
  // older records exist beyond the list.
  EXPECT_FALSE(DshTranscriptParser::messages(records, 40, false).hasMore);
  EXPECT_TRUE(DshTranscriptParser::messages(records, 40, true).hasMore);
}

TEST(DshTranscriptParserTest, PathCandidatesComeFromTheNewestAppendOfAnId) {
  std::vector<DshSessionEvent> records = {agent(1, "m", "see /tmp/old.png"), agent(2, "m", "now /srv/new.png"),
                                          agent(3, "m", "ignored /etc/x.png", JSONValue("replace"))};
  const auto result = DshTranscriptParser::messages(records, 40, false);
  // The replace record adds no entry, and the two appends of "m" both stay. They share one
  // candidate list, taken from seq 2, so the older entry also offers /srv/new.png.
  ASSERT_EQ(result.entries.size(), 2u);
  for (const auto& e : result.entries) {
    EXPECT_EQ(e.message.id, "m");
    EXPECT_EQ(e.pathCandidates, result.entries.back().pathCandidates);
    EXPECT_NE(std::find(e.pathCandidates.begin(), e.pathCandidates.end(), "/srv/new.png"), e.pathCandidates.end());
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
