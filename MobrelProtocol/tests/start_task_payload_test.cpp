/*
 * Pins the rules for the payloads that start a task or follow one up, and for new project names.
 * Table cases are built as JSON objects and decoded directly, and the resulting path and message
 * are compared with the expected ones. Since decoding stops at the first broken rule, cases that
 * break two rules at once fix the order of the checks. The remaining tests cover the written text,
 * the gap between what can be written and what can be read, and the name check, which works on a
 * plain string.
 */
#include "MobrelProtocol/start_task_payload.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

namespace json = boost::json;

// On success path and description stay empty, which lets the tables below use an empty path to
// mean "decodes".
struct Outcome {
  bool ok = false;
  std::string path;
  std::string description;
};

// Skips the text stage and hands the object to fromJSON, so a failure comes from the payload rules
// and not from parsing. Only DecodingError becomes an Outcome; another exception type escapes and
// fails the whole test.
template <class T>
Outcome decodeObject(const json::object& o) {
  try {
    // The temporary JSON value lives until the end of this statement, so nothing that refers to it
    // may be kept beyond it.
    T::fromJSON(JSONReader(json::value(o)));
    return {.ok = true};
  } catch (const DecodingError& e) {
    return {.ok = false, .path = e.path(), .description = e.description()};
  }
}

// Starts from a payload that decodes and applies the extras on top. An extra with an existing key
// replaces it, so {"source", "acp"} turns the codex task into an acp one, while a new key is
// added. A nullptr stores a JSON null; it does not remove the key.
json::object startTask(std::initializer_list<std::pair<std::string_view, json::value>> extra = {}) {
  json::object o{{"source", "codex"}, {"projectPath", "/Users/me/app"}, {"prompt", "Fix the build"}};
  for (const auto& [k, v] : extra) o[k] = v;
  return o;
}

// These messages are compared word for word, so a change of wording in the decoder has to be
// repeated here. One message can cover several causes, as with the parent and worktree rules; the
// case name tells which one is meant.
constexpr const char* kParent = "newProjectParent must be a non-empty path and only appear with newProject";
constexpr const char* kModel = "invalid model id";
constexpr const char* kEffort = "invalid effort";
constexpr const char* kConnector = "connectorId is required for source acp and only allowed there";
constexpr const char* kWorktree = "worktree must be true, with a non-empty projectPath, without newProject, not for openclaw";

// n counts units, not bytes: repeat("e\xCC\x81", 1024) gives 3072 bytes but 1024 characters, which
// is how the limits are tested against character counts.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The double failures fix this order: parent before model, model and effort before connector,
// connector before worktree. A new check placed elsewhere in the decoder can change which path is
// reported for a payload with two errors.
TEST(StartTaskPayloadTest, Rules) {
  struct Case {
    std::string name;
    json::object payload;
    std::string path;  // empty: decodes
    std::string description;
  };
  // Presence and content are judged differently per member. An empty newProject still counts as
  // present and permits a parent, and an empty connectorId is still refused for codex. A parent of
  // three spaces passes because it is not trimmed, while a projectPath of "  \n" counts as empty,
  // but only when worktree is set. A leading hyphen is refused in model and effort yet allowed in
  // connectorId.
  const std::vector<Case> cases = {
      {"plain", startTask(), "", ""},
      {"parent 1024 characters", startTask({{"newProject", "x"}, {"newProjectParent", json::string(repeat("a", 1024))}}), "", ""},
      {"parent 1024 characters of two scalars each",
       startTask({{"newProject", "x"}, {"newProjectParent", json::string(repeat("e\xCC\x81", 1024))}}), "", ""},
      {"parent 1025 characters", startTask({{"newProject", "x"}, {"newProjectParent", json::string(repeat("a", 1025))}}),
       "newProjectParent", kParent},
      {"parent empty", startTask({{"newProject", "x"}, {"newProjectParent", ""}}), "newProjectParent", kParent},
      {"parent spaces", startTask({{"newProject", "x"}, {"newProjectParent", "   "}}), "", ""},
      {"parent without newProject", startTask({{"newProjectParent", "/Users/me"}}), "newProjectParent", kParent},
      {"parent with empty newProject", startTask({{"newProject", ""}, {"newProjectParent", "/Users/me"}}), "", ""},
      {"parent null is absent", startTask({{"newProjectParent", nullptr}}), "", ""},
      {"model 64", startTask({{"model", json::string(repeat("m", 64))}}), "", ""},
      {"model 65", startTask({{"model", json::string(repeat("m", 65))}}), "model", kModel},
      {"model empty", startTask({{"model", ""}}), "model", kModel},
      {"model leading hyphen", startTask({{"model", "-gpt"}}), "model", kModel},
      {"model slash and colon", startTask({{"model", "openai/gpt-5.1:high_x"}}), "", ""},
      {"model space", startTask({{"model", "gpt 5"}}), "model", kModel},
      {"invalid model before misplaced connector", startTask({{"model", "bad model"}, {"connectorId", "x"}}), "model", kModel},
      {"invalid parent before invalid model", startTask({{"model", "bad model"}, {"newProjectParent", "/x"}}),
       "newProjectParent", kParent},
      {"effort word", startTask({{"effort", "high"}}), "", ""},
      {"effort hyphenated", startTask({{"effort", "extra-high"}}), "", ""},
      {"effort capitalised", startTask({{"effort", "High"}}), "effort", kEffort},
      {"effort 17", startTask({{"effort", json::string(repeat("e", 17))}}), "effort", kEffort},
      {"effort leading hyphen", startTask({{"effort", "-high"}}), "effort", kEffort},
      {"invalid effort before connector", startTask({{"effort", "-high"}, {"source", "acp"}}), "effort", kEffort},
      {"acp without connector", startTask({{"source", "acp"}}), "connectorId", kConnector},
      {"acp underscore", startTask({{"source", "acp"}, {"connectorId", "my_agent"}}), "connectorId", kConnector},
      {"acp upper case", startTask({{"source", "acp"}, {"connectorId", "Agent"}}), "connectorId", kConnector},
      {"acp 33", startTask({{"source", "acp"}, {"connectorId", json::string(repeat("a", 33))}}), "connectorId", kConnector},
      {"acp valid", startTask({{"source", "acp"}, {"connectorId", "gemini-2"}}), "", ""},
      {"acp leading hyphen", startTask({{"source", "acp"}, {"connectorId", "-x"}}), "", ""},
      {"codex with connector", startTask({{"connectorId", "gemini"}}), "connectorId", kConnector},
      {"codex with empty connector", startTask({{"connectorId", ""}}), "connectorId", kConnector},
      {"worktree true", startTask({{"worktree", true}}), "", ""},
      {"worktree false", startTask({{"worktree", false}}), "worktree", kWorktree},
      {"worktree with newProject", startTask({{"worktree", true}, {"newProject", "n"}}), "worktree", kWorktree},
      {"worktree openclaw", startTask({{"worktree", true}, {"source", "openclaw"}}), "worktree", kWorktree},
      {"worktree blank path", startTask({{"worktree", true}, {"projectPath", "  \n"}}), "worktree", kWorktree},
      {"blank path without worktree", startTask({{"projectPath", "  \n"}, {"source", "openclaw"}}), "", ""},
      {"connector before worktree", startTask({{"worktree", false}, {"connectorId", "x"}}), "connectorId", kConnector},
      {"unknown source", startTask({{"source", "Codex"}}), "source", "cannot initialize TaskSource from invalid value \"Codex\""},
      {"bad attachment", startTask({{"attachments", json::array{json::object{{"artifactId", "a"}, {"contentType", "image/png"}}}}}),
       "attachments[0].size", "missing member \"size\""},
      {"worktree string", startTask({{"worktree", "true"}}), "worktree", "expected a boolean but found a string"},
  };
  for (const auto& c : cases) {
    const Outcome got = decodeObject<CommandStartTask>(c.payload);
    // These are EXPECT checks, so one bad case does not hide the ones after it. The description is
    // printed to show which rule fired unexpectedly.
    EXPECT_EQ(got.ok, c.path.empty()) << c.name << ": " << got.description;
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.description, c.description) << c.name;
  }
}

TEST(StartTaskPayloadTest, FollowUpRules) {
  struct Case {
    std::string name;
    json::object payload;
    std::string path;
    std::string description;
  };
  // Task id and prompt must be present but may be empty. In the case with two errors effort stands
  // before model in the object, yet model is reported: the decoder's order decides, not the order
  // of keys.
  const std::vector<Case> cases = {
      {"empty task id and prompt", {{"taskId", ""}, {"prompt", ""}}, "", ""},
      {"effort leading hyphen", {{"taskId", "t"}, {"prompt", "p"}, {"effort", "-low"}}, "effort", kEffort},
      {"model before effort", {{"taskId", "t"}, {"prompt", "p"}, {"effort", "-low"}, {"model", ""}}, "model", kModel},
      {"valid", {{"taskId", "t"}, {"prompt", "p"}, {"effort", "low"}, {"model", "o3"}, {"autoApprove", false}}, "", ""},
      {"no prompt", {{"taskId", "t"}}, "prompt", "missing member \"prompt\""},
  };
  for (const auto& c : cases) {
    const Outcome got = decodeObject<CommandFollowUp>(c.payload);
    EXPECT_EQ(got.ok, c.path.empty()) << c.name << ": " << got.description;
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.description, c.description) << c.name;
  }
}

TEST(StartTaskPayloadTest, RoundTripKeepsEverythingAsRead) {
  // The outer spaces in projectPath and newProject are deliberate. They must come back unchanged,
  // so trimming may happen while a rule is checked but not in the stored value.
  const CommandStartTask full{
      .source = TaskSource::acp,
      .projectPath = "  /Users/me/app ",
      .prompt = "Build it",
      .newProject = "  New App  ",
      .attachments = std::vector<MessageAttachment>{{.artifactId = "a", .contentType = "image/png", .size = 10}},
      .connectorId = "gemini",
      .model = "gemini-2.5-pro",
      .effort = "high",
      .autoApprove = false,
      .newProjectParent = "/Users/me/Projects",
  };
  const std::string text = ProtocolJSON::encode(full);
  // The unset worktree leaves no key behind, whereas autoApprove = false is written.
  EXPECT_EQ(text,
            R"({"attachments":[{"artifactId":"a","contentType":"image/png","size":10}],"autoApprove":false,)"
            R"("connectorId":"gemini","effort":"high","model":"gemini-2.5-pro","newProject":"  New App  ",)"
            R"("newProjectParent":"/Users/me/Projects","projectPath":"  /Users/me/app ","prompt":"Build it","source":"acp"})");
  const auto back = ProtocolJSON::decode<CommandStartTask>(text);
  EXPECT_EQ(back, full);
  // Equal values must have equal hashes, or the type could not serve as a key in a hashed
  // container.
  EXPECT_EQ(back.hashValue(), full.hashValue());

  const CommandFollowUp follow{.taskId = "codex:t", .prompt = "more", .autoApprove = true};
  EXPECT_EQ(ProtocolJSON::decode<CommandFollowUp>(ProtocolJSON::encode(follow)), follow);
  EXPECT_EQ(ProtocolJSON::encode(follow), R"({"autoApprove":true,"prompt":"more","taskId":"codex:t"})");
}

TEST(StartTaskPayloadTest, EncoderWritesWhatTheDecoderRefuses) {
  // Encoding applies no payload rules, so worktree = false is written as it stands and then
  // refused on reading. Code that wants no worktree has to leave the member unset.
  CommandStartTask s{.source = TaskSource::codex, .projectPath = "/p", .prompt = "x", .worktree = false};
  EXPECT_EQ(ProtocolJSON::encode(s), R"({"projectPath":"/p","prompt":"x","source":"codex","worktree":false})");
  EXPECT_THROW(ProtocolJSON::decode<CommandStartTask>(ProtocolJSON::encode(s)), DecodingError);
}

TEST(StartTaskPayloadTest, NewProjectNames) {
  // Exactly the longest name allowed; one more character is refused.
  const std::string eighty = repeat("a", 80);
  struct Case {
    std::string name;
    bool valid;
  };
  // Length is measured after trimming: the padded name has 87 characters in all but 80 once the
  // spaces, line breaks and U+2028 are gone. Whitespace is harmless only at the ends, so an inner
  // tab is still refused as a control. Characters are counted as a reader sees them: 80 flags are
  // 160 scalars and 640 bytes, and pass. The joiner literal is split in two because a hex escape
  // takes in following hex digits, and the b would otherwise become part of it.
  const std::vector<Case> cases = {
      {"  My App  ", true},
      {"", false},
      {" \t\n\u3000", false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a\tb", false},
      {eighty, true},
      {eighty + "a", false},
      {" \r\n " + eighty + "\u2028 \n", true},
      {repeat("e\xCC\x81", 80), true},        // e + combining acute: 80 characters
      {repeat("e\xCC\x81", 81), false},
      {repeat("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 80), false},  // woman technologist: holds a ZWJ (Cf)
      {repeat("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 80), true},  // flags: 80 characters of two scalars
      {repeat("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 81), false},
      {".\xCC\x81name", true},  // a full stop with a combining mark is another character
      {"a\xE2\x80\x8D" "b", false},  // zero-width joiner
      {"a\x7F", false},          // DEL is a control
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", true},
      {"a.b", true},
      {"..", false},
  };
  for (const auto& c : cases) {
    // The quotes around the printed name make blank and padded names visible in a failure message.
    EXPECT_EQ(CommandStartTask::isValidNewProjectName(c.name), c.valid) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace mobrel::protocol
