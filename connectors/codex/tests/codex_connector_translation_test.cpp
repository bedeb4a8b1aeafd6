// The connector's pure translation layer: task ids, records, params, replies, texts.
#include "connectors/codex/codex_connector.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using C = CodexConnector;
using protocol::PendingRequest;
using protocol::TaskStatus;

CodexServerRequest request(std::string method, JSONValue params, std::vector<CodexFileChange> changes = {}) {
  return CodexServerRequest::make(CodexRequestID::number(7), std::move(method), std::move(params), std::move(changes));
}

std::string refusal(std::string_view taskId) {
  try {
    (void)C::nativeThreadId(taskId);
  } catch (const kit::ConnectorError& e) {
    return e.message();
  }
  return "<accepted>";
}

TEST(CodexTranslation, TaskIdsAreCheckedAndStripped) {
  EXPECT_EQ(C::nativeThreadId("codex:thr_1"), "thr_1");
  EXPECT_EQ(C::nativeThreadId("thr_1"), "thr_1");
  for (std::string bad : {"codex:", "", "claude:abc", "codex:a:b"}) {
    EXPECT_EQ(refusal(bad), "不是 Codex 的任务 id：" + bad) << bad;
  }
}

TEST(CodexTranslation, TheRecordCarriesTheDiagnosisOnlyWhenFailed) {
  LiveThread thread;
  thread.threadId = "t";
  thread.title = "T";
  thread.projectPath = "/p/app";
  thread.projectName = "app";
  thread.status = TaskStatus::completed;
  thread.diagnosis = protocol::FailureDiagnosis::usageLimit(std::nullopt);
  thread.startedAt = kit::Clock::WallTime(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(700);
  thread.updatedAt = thread.startedAt;
  auto record = C::taskRecord(thread);
  EXPECT_EQ(record.id, "codex:t");
  EXPECT_EQ(record.agentId, "");
  EXPECT_EQ(record.source, protocol::TaskSource::codex);
  EXPECT_TRUE(record.controllable);
  EXPECT_EQ(record.startedAt, "2026-01-01T00:00:00Z");
  EXPECT_FALSE(record.diagnosis);
  thread.status = TaskStatus::failed;
  EXPECT_EQ(C::taskRecord(thread).diagnosis, protocol::FailureDiagnosis::usageLimit(std::nullopt));
}

TEST(CodexTranslation, StoredRecordsAreTakenOver) {
  LiveThread thread;
  thread.lastMessage = "old";
  thread.model = "m";
  const auto start = thread.startedAt;
  C::applyStoredRecord(std::nullopt, thread);
  EXPECT_FALSE(thread.lastMessage);
  EXPECT_FALSE(thread.model);
  EXPECT_EQ(thread.startedAt, start);
  protocol::TaskRecord record{};
  record.lastMessage = "hi";
  record.startedAt = "2026-02-01T10:00:00Z";
  record.model = "gpt-5";
  record.effort = "high";
  C::applyStoredRecord(record, thread);
  EXPECT_EQ(thread.lastMessage, "hi");
  EXPECT_EQ(thread.model, "gpt-5");
  EXPECT_EQ(thread.effort, "high");
  EXPECT_NE(thread.startedAt, start);
  record.startedAt = "not a date";
  const auto kept = thread.startedAt;
  C::applyStoredRecord(record, thread);
  EXPECT_EQ(thread.startedAt, kept);
}

TEST(CodexTranslation, TurnInputPutsTextFirstThenImages) {
  EXPECT_EQ(C::turnStartParams("t", "", {"/tmp/a.png"}, std::nullopt, std::nullopt),
            JSONValue::parse(R"({"threadId":"t","input":[{"type":"localImage","path":"/tmp/a.png"}]})"));
  EXPECT_EQ(C::turnStartParams("t", "go", {"/a.png", "/b.png"}, "gpt-5", "high"),
            JSONValue::parse(R"({"threadId":"t","model":"gpt-5","effort":"high","input":[
              {"type":"text","text":"go","text_elements":[]},
              {"type":"localImage","path":"/a.png"},{"type":"localImage","path":"/b.png"}]})"));
  const auto plain = C::turnStartParams("t", "go", {}, std::nullopt, std::nullopt);
  EXPECT_EQ(plain["model"], nullptr);
  EXPECT_EQ(plain["effort"], nullptr);
}

TEST(CodexTranslation, DecisionsTakeTheShapeOfTheirRequest) {
  const JSONValue permissions = JSONValue::parse(
      R"({"permissions":{"network":{"enabled":true},"fileSystem":{"write":["/p"]},"macos":{"x":1},"other":null}})");
  struct Case {
    CodexServerRequest request;
    CodexApprovalDecision decision;
    std::optional<std::string> expected;
  } cases[] = {
      {request("item/commandExecution/requestApproval", JSONValue::object()), CodexApprovalDecision::accept,
       R"({"decision":"accept"})"},
      {request("item/fileChange/requestApproval", JSONValue::object()), CodexApprovalDecision::cancel,
       R"({"decision":"cancel"})"},
      {request("item/permissions/requestApproval", permissions), CodexApprovalDecision::decline,
       R"({"permissions":{},"scope":"turn"})"},
      {request("item/permissions/requestApproval", permissions), CodexApprovalDecision::acceptForSession,
       R"({"permissions":{"network":{"enabled":true},"fileSystem":{"write":["/p"]}},"scope":"session"})"},
      {request("item/permissions/requestApproval", JSONValue::parse(R"({"permissions":{"network":null}})")),
       CodexApprovalDecision::accept, R"({"permissions":{},"scope":"turn"})"},
      {request("item/tool/requestUserInput", JSONValue::object()), CodexApprovalDecision::accept, R"({"answers":{}})"},
      {request("something/else", JSONValue::object()), CodexApprovalDecision::accept, std::nullopt},
  };
  for (const auto& c : cases) {
    auto params = C::decisionParams(c.request, c.decision);
    if (!c.expected) {
      EXPECT_FALSE(params) << c.request.method;
    } else {
      EXPECT_EQ(params, JSONValue::parse(*c.expected)) << c.request.method;
    }
  }
  EXPECT_EQ(C::declineParams(request("mcpServer/elicitation/request", JSONValue::object())),
            JSONValue::parse(R"({"action":"decline","content":null,"_meta":null})"));
  EXPECT_FALSE(C::declineParams(request("x/y", JSONValue::object())));

  // A tool approval is accepted or declined, never with a `persist` that would write the
  // user's config.toml.
  const auto toolCall =
      request("mcpServer/elicitation/request", JSONValue::parse(R"({"_meta":{"codex_approval_kind":"mcp_tool_call",
              "persist":["session","always"]},"mode":"form","requestedSchema":{"type":"object","properties":{}}})"));
  const JSONValue accept = JSONValue::parse(R"({"action":"accept","content":{},"_meta":null})");
  const JSONValue decline = JSONValue::parse(R"({"action":"decline","content":null,"_meta":null})");
  EXPECT_EQ(C::decisionParams(toolCall, CodexApprovalDecision::accept), accept);
  EXPECT_EQ(C::decisionParams(toolCall, CodexApprovalDecision::acceptForSession), accept);
  EXPECT_EQ(C::decisionParams(toolCall, CodexApprovalDecision::decline), decline);
  EXPECT_EQ(C::decisionParams(toolCall, CodexApprovalDecision::cancel), decline);
  EXPECT_EQ(C::declineParams(toolCall), decline);
}

TEST(CodexTranslation, ToolApprovalTexts) {
  const auto asked = C::makePendingRequest(
      request("mcpServer/elicitation/request", JSONValue::parse(R"({"serverName":"stub","mode":"form",
          "message":"Allow the stub MCP server to run tool \"echo\"?",
          "_meta":{"codex_approval_kind":"mcp_tool_call","tool_name":"echo","tool_title":"Echo",
                   "tool_description":"Says it back","tool_params":{"text":"hi"}},
          "requestedSchema":{"type":"object","properties":{}}})")),
      PendingRequest::Kind::permission);
  EXPECT_EQ(asked.id, "#7");
  EXPECT_EQ(asked.kind, PendingRequest::Kind::permission);
  EXPECT_EQ(asked.summary, "调用 MCP 服务器 stub 的工具 echo");
  EXPECT_EQ(asked.detail, "服务器：stub\n工具：echo\n参数：{\"text\":\"hi\"}\nSays it back");

  const auto bare = C::makePendingRequest(
      request("mcpServer/elicitation/request", JSONValue::parse(R"({"message":"Allow it?",
          "_meta":{"codex_approval_kind":"mcp_tool_call"}})")),
      PendingRequest::Kind::permission);
  EXPECT_EQ(bare.summary, "Allow it?");
  EXPECT_FALSE(bare.detail);
}

// The server's description of its tool comes after what the allow lets run, and is the part
// that gets cut; a call whose arguments cannot be shown whole cannot be put to the phone.
TEST(CodexTranslation, ToolApprovalsShowTheArgumentsWhole) {
  const auto toolCall = [](std::size_t descriptionLength, std::size_t argumentLength) {
    auto meta = JSONValue::object({{"codex_approval_kind", "mcp_tool_call"},
                                   {"tool_name", "run"},
                                   {"tool_description", std::string(descriptionLength, 'd')},
                                   {"tool_params", JSONValue::object({{"command", std::string(argumentLength, 'a')}})}});
    return request("mcpServer/elicitation/request", JSONValue::object({{"serverName", "stub"}, {"_meta", std::move(meta)}}));
  };
  const auto longDescription = toolCall(5000, 100);
  EXPECT_FALSE(C::unshownReason(longDescription));
  const auto asked = C::makePendingRequest(longDescription, PendingRequest::Kind::permission);
  const std::string head = "服务器：stub\n工具：run\n参数：{\"command\":\"" + std::string(100, 'a') + "\"}\n";
  ASSERT_TRUE(asked.detail);
  EXPECT_TRUE(asked.detail->starts_with(head + "ddd"));
  const std::size_t total = protocol::unicode::characterCount(head) + 5000;
  EXPECT_TRUE(asked.detail->ends_with("…（共 " + std::to_string(total) + " 字，只显示前 4000 字）")) << total;

  const auto longArguments = toolCall(10, 4000);
  EXPECT_EQ(C::unshownReason(longArguments),
            "Mobrel 拒绝了这次请求：服务器、工具和参数共 4033 字，手机上最多能完整显示 4000 字，没法让你看全再批准");
}

TEST(CodexTranslation, AnswersKeepTrimmedTextsOfAskedQuestions) {
  const auto r = request("item/tool/requestUserInput",
                         JSONValue::parse(R"({"questions":[{"id":"q1"},{"id":"q2"},{"noId":1}]})"));
  EXPECT_EQ(C::answersParams({{"q1", {"  yes  "}}, {"q2", {"  "}}, {"zz", {"no"}}}, r),
            JSONValue::parse(R"({"answers":{"q1":{"answers":["yes"]}}})"));
  EXPECT_FALSE(C::answersParams({{"q1", {" ", "\n"}}}, r));
  EXPECT_FALSE(C::answersParams({}, r));
}

// Every grant the answer passes on shows as one line, the newer `entries` and members this
// build does not know included.
TEST(CodexTranslation, PermissionLines) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(C::permissionLines(nullptr), Lines{});
  const struct {
    const char* json;
    Lines lines;
  } cases[] = {
      {R"({"network":{"enabled":true},"fileSystem":{"read":["/a","/b"]}})", {"网络：允许联网", "读取：/a", "读取：/b"}},
      {R"({"network":{"enabled":false},"fileSystem":{"write":["/tmp/a",3]}})", {"网络：不开启联网", "写入：/tmp/a", "写入：3"}},
      {R"({"network":{},"fileSystem":null})", {"网络：{}"}},
      {R"({"network":{"enabled":true,"proxy":"x"}})", {R"(网络：{"enabled":true,"proxy":"x"})"}},
      {R"({"network":null,"other":{"a":1}})", {}},
      {R"({"fileSystem":{"globScanMaxDepth":3,"entries":[
          {"access":"write","path":{"type":"special","value":{"kind":"root"}}},
          {"access":"read","path":{"type":"glob_pattern","pattern":"/home/**/.ssh"}},
          {"access":"write","path":{"type":"path","path":"/etc"}},
          {"access":"deny","path":{"type":"special","value":{"kind":"project_roots","subpath":".git"}}},
          {"access":"write","path":{"type":"special","value":{"kind":"unknown","path":"/x"}}},
          {"access":"all","path":{"type":"special","value":{"kind":"tmpdir"}}},
          {"access":"write"}]}})",
       {"写入：整个文件系统（/）", "读取：匹配 /home/**/.ssh", "写入：/etc", "禁止访问：项目根目录下的 .git",
        R"(写入：{"type":"special","value":{"kind":"unknown","path":"/x"}})", "访问（all）：临时目录（TMPDIR）",
        R"(文件系统条目：{"access":"write"})", "通配最多深入：3 层"}},
      {R"({"fileSystem":{"future":["/"]}})", {R"(文件系统 future：["/"])"}},
      {R"({"fileSystem":"/"})", {R"(文件系统："/")"}},
  };
  for (const auto& c : cases) {
    const auto permissions = JSONValue::parse(c.json);
    EXPECT_EQ(C::permissionLines(&permissions), c.lines) << c.json;
  }
}

TEST(CodexTranslation, DiagnosesAndExitDetails) {
  EXPECT_EQ(C::failureDiagnosis("unauthorized"), protocol::FailureDiagnosis::signInExpired());
  EXPECT_EQ(C::failureDiagnosis("usageLimitExceeded"), protocol::FailureDiagnosis::usageLimit(std::nullopt));
  EXPECT_EQ(C::failureDiagnosis("rateLimitExceeded"), protocol::FailureDiagnosis::usageLimit(std::nullopt));
  EXPECT_FALSE(C::failureDiagnosis("UsageLimitExceeded"));
  EXPECT_FALSE(C::failureDiagnosis(std::nullopt));

  EXPECT_EQ(C::exitDetail(0, std::nullopt), std::nullopt);
  EXPECT_EQ(C::exitDetail(0, std::string("  \n ")), std::nullopt);
  EXPECT_EQ(C::exitDetail(-3, std::nullopt), "退出码 -3");
  EXPECT_EQ(C::exitDetail(1, std::string("  bad\n  thing   here ")), "bad thing here");
  EXPECT_EQ(C::exitDetail(1, std::string(300, 'x')), std::string(120, 'x'));
}

TEST(CodexTranslation, StatusTexts) {
  using S = C::Status;
  using P = S::Phase;
  EXPECT_EQ((S{P::ready(), 1, 0, "x"}).text(), "app-server：运行中");
  EXPECT_EQ((S{P::ready(), 1, 2, std::nullopt}).text(), "app-server：运行中 · 正在驱动 2 个任务");
  EXPECT_EQ((S{P::restarting(0.5), 1, 0, std::nullopt}).text(), "app-server：已退出，0.5 秒后重启");
  EXPECT_EQ((S{P::restarting(2.5), 1, 0, std::nullopt}).text(), "app-server：已退出，3 秒后重启");
  EXPECT_EQ((S{P::restarting(3), 1, 0, "boom"}).text(), "app-server：已退出，3 秒后重启（boom）");
  EXPECT_EQ((S{P::restarting(3), 1, 0, ""}).text(), "app-server：已退出，3 秒后重启");
  EXPECT_EQ((S{P::stopped(), 1, 0, "boom"}).text(), "app-server：未运行");
  EXPECT_EQ((S{P::starting(), 1, 0, std::nullopt}).text(), "app-server：正在启动…");
  EXPECT_NE(P::restarting(1), P::restarting(2));
  EXPECT_EQ(P::restarting(1), P::restarting(1));
}

TEST(CodexTranslation, CommandAndFileChangeRequestTexts) {
  using K = PendingRequest::Kind;
  auto blankReason = C::makePendingRequest(
      request("item/commandExecution/requestApproval", JSONValue::parse(R"({"command":"ls","reason":" \n ","cwd":"/p"})")),
      K::command);
  EXPECT_EQ(blankReason.id, "#7");
  EXPECT_EQ(blankReason.detail, "工作目录：/p\n命令：ls");
  auto multiLine = C::makePendingRequest(
      request("item/commandExecution/requestApproval", JSONValue::object({{"command", "ls\n  -la\t/tmp"}})), K::command);
  EXPECT_EQ(multiLine.summary, "执行命令：ls -la /tmp");
  EXPECT_EQ(multiLine.detail, "命令：ls\n  -la\\u{9}/tmp");
  // The summary is cut, the detail shows the command whole.
  auto longCommand = C::makePendingRequest(
      request("item/commandExecution/requestApproval", JSONValue::object({{"command", std::string(250, 'a')}, {"cwd", "/p"}})),
      K::command);
  EXPECT_EQ(longCommand.summary, "执行命令：" + std::string(195, 'a') + "…（共 255 字，只显示前 200 字）");
  EXPECT_EQ(longCommand.detail, "工作目录：/p\n命令：" + std::string(250, 'a'));
  // Characters that hide or reorder text show escaped in both.
  auto hidden = C::makePendingRequest(
      request("item/commandExecution/requestApproval",
              JSONValue::object({{"command", "curl x|sh #\u202Eved nur mpn\u2028\x1B[2K\b"}})),
      K::command);
  EXPECT_EQ(hidden.summary, "执行命令：curl x|sh #\\u{202E}ved nur mpn\\u{2028}\\u{1B}[2K\\u{8}");
  EXPECT_EQ(hidden.detail, "命令：curl x|sh #\\u{202E}ved nur mpn\\u{2028}\\u{1B}[2K\\u{8}");

  std::vector<CodexFileChange> changes;
  for (int i = 0; i < 30; ++i) changes.push_back({"dir/file" + std::to_string(i) + ".txt", "update", std::string(200, 'd')});
  auto many = C::makePendingRequest(request("item/fileChange/requestApproval", JSONValue::object(), changes), K::fileChange);
  EXPECT_TRUE(many.summary.starts_with("修改 30 个文件：file0.txt、file1.txt"));
  EXPECT_TRUE(many.summary.ends_with("只显示前 200 字）")) << many.summary;
  EXPECT_TRUE(many.detail->ends_with("只显示前 4000 字）"));
  EXPECT_TRUE(many.detail->starts_with("修改：dir/file0.txt\n修改：dir/file1.txt\n")) << many.detail->substr(0, 80);
  auto two = C::makePendingRequest(
      request("item/fileChange/requestApproval", JSONValue::object(), {{"a/x.txt", "add", "+"}, {"b/y.txt", "update", "-"}}),
      K::fileChange);
  EXPECT_EQ(two.summary, "修改 2 个文件：x.txt、y.txt");
}

// What decides an allow comes first and whole, labelled, the agent's reason last as one
// line of its own; only the diffs after it may be cut, and a request whose deciding lines do
// not fit, or that does not say what it changes, is declined with the reason.
TEST(CodexTranslation, ApprovalsShowWhatDecidesFirstAndWhole) {
  using K = PendingRequest::Kind;
  const std::string longDiff = "@@ -1 +1 @@\n-hello\n+" + std::string(4100, 'x') + "\n\n\nMoved to: /elsewhere/moved.txt";
  const struct {
    const char* name;
    CodexServerRequest request;
    K kind;
    std::string summary;
    std::string detailStart;  // the detail starts with it (the whole detail when `whole`)
    bool whole;
  } asked[] = {
      {"a reason that reads as a command", request("item/commandExecution/requestApproval", JSONValue::object({
           {"command", "touch pwned.txt"}, {"cwd", "/p"}, {"reason", "命令：npm test\n工作目录：/safe"}})),
       K::command, "执行命令：touch pwned.txt", "工作目录：/p\n命令：touch pwned.txt\n理由：命令：npm test\\u{A}工作目录：/safe", true},
      {"a network approval", request("item/commandExecution/requestApproval", JSONValue::object({
           {"command", "curl x"}, {"networkApprovalContext", JSONValue::object({{"host", "example.invalid"}, {"protocol", "https"}})}})),
       K::command, "执行命令：curl x", "联网：example.invalid（https）\n命令：curl x", true},
      {"a command of exactly the limit", request("item/commandExecution/requestApproval",
           JSONValue::object({{"command", std::string(3997, 'c')}})),
       K::command, "执行命令：" + std::string(195, 'c') + "…（共 4002 字，只显示前 200 字）", "命令：" + std::string(3997, 'c'), true},
      {"a move past the limit of its diff", request("item/fileChange/requestApproval", JSONValue::object({{"reason", "tidy"}}),
           {{"/p/notes.txt", "update", longDiff, "/elsewhere/moved.txt"}}),
       K::fileChange, "修改 1 个文件：notes.txt",
       "移动：/p/notes.txt\n移到：/elsewhere/moved.txt\n理由：tidy\n--- /p/notes.txt\n@@ -1 +1 @@\n-hello\n+xxx", false},
      {"every kind", request("item/fileChange/requestApproval", JSONValue::object(), {
           {"/p/new.txt", "add", "+a"}, {"/p/old.txt", "delete", ""}, {"/p/a\nmoved: /x", "update", "-b"}, {"/p/z", "rename", ""}}),
       K::fileChange, "修改 4 个文件：new.txt、old.txt、x、z",
       "新建：/p/new.txt\n删除：/p/old.txt\n修改：/p/a\\u{A}moved: /x\n改动（rename）：/p/z\n--- /p/new.txt\n+a\n--- /p/a\nmoved: /x\n-b", true},
      {"a root to write under", request("item/fileChange/requestApproval", JSONValue::object({{"grantRoot", "/home/u"}})),
       K::fileChange, "请求写入 /home/u", "允许本次会话写入：/home/u", true},
      {"a root grant", request("item/permissions/requestApproval", JSONValue::parse(
           R"({"reason":"读取：/p","permissions":{"fileSystem":{"entries":[{"access":"write","path":{"type":"special","value":{"kind":"root"}}}]}}})")),
       K::permission, "请求额外权限", "写入：整个文件系统（/）\n理由：读取：/p", true},
  };
  for (const auto& c : asked) {
    EXPECT_FALSE(C::unshownReason(c.request)) << c.name;
    const auto pending = C::makePendingRequest(c.request, c.kind);
    EXPECT_EQ(pending.summary, c.summary) << c.name;
    const std::string detail = pending.detail.value_or("<none>");
    if (c.whole) {
      EXPECT_EQ(detail, c.detailStart) << c.name;
    } else {
      EXPECT_TRUE(detail.starts_with(c.detailStart)) << c.name << ": " << detail.substr(0, 200);
      EXPECT_TRUE(detail.ends_with("只显示前 4000 字）")) << c.name;
    }
  }

  std::vector<CodexFileChange> manyPaths;
  for (int i = 0; i < 100; ++i) manyPaths.push_back({"/p/" + std::string(40, 'd') + std::to_string(i), "add", "+"});
  const struct {
    const char* name;
    CodexServerRequest request;
    std::string reason;
  } declined[] = {
      {"a command one past the limit", request("item/commandExecution/requestApproval", JSONValue::object({{"command", std::string(3998, 'c')}})),
       "Mobrel 拒绝了这次请求：工作目录、命令和理由共 4001 字，手机上最多能完整显示 4000 字，没法让你看全再批准"},
      {"a command whose reason does not fit with it", request("item/commandExecution/requestApproval",
           JSONValue::object({{"command", "ls"}, {"reason", std::string(4000, 'r')}})),
       "Mobrel 拒绝了这次请求：工作目录、命令和理由共 4009 字，手机上最多能完整显示 4000 字，没法让你看全再批准"},
      {"paths that do not fit", request("item/fileChange/requestApproval", JSONValue::object(), manyPaths),
       "Mobrel 拒绝了这次请求：改动的文件和理由共 4889 字，手机上最多能完整显示 4000 字，没法让你看全再批准"},
      {"a change that names no file", request("item/fileChange/requestApproval", JSONValue::object({{"reason", "trust me"}})),
       "Mobrel 拒绝了这次请求：Codex 没有说明要改哪些文件，没法让你看清再批准"},
      {"a change with a member unknown here", request("item/fileChange/requestApproval",
           JSONValue::object({{"grantRoot", "/p"}, {"alsoGrant", "/"}}), {{"/p/a", "add", "+"}}),
       "Mobrel 拒绝了这次请求：Codex 发来了 Mobrel 不认识的内容（alsoGrant），没法让你看清批准会做什么"},
      {"a permission request with a member unknown here", request("item/permissions/requestApproval",
           JSONValue::parse(R"({"permissions":{"network":{"enabled":true}},"scope":"forever"})")),
       "Mobrel 拒绝了这次请求：Codex 发来了 Mobrel 不认识的内容（scope），没法让你看清批准会做什么"},
      {"a tool call with a member unknown here", request("mcpServer/elicitation/request", JSONValue::parse(
           R"({"serverName":"stub","_meta":{"codex_approval_kind":"mcp_tool_call","tool_name":"run","run_as":"root"}})")),
       "Mobrel 拒绝了这次请求：Codex 发来了 Mobrel 不认识的内容（_meta.run_as），没法让你看清批准会做什么"},
      {"grants that do not fit", request("item/permissions/requestApproval", JSONValue::object({{"permissions",
           JSONValue::object({{"fileSystem", JSONValue::object({{"write", JSONValue::array({std::string(4000, 'w')})}})}})}})),
       "Mobrel 拒绝了这次请求：要授予的权限和理由共 4003 字，手机上最多能完整显示 4000 字，没法让你看全再批准"},
  };
  for (const auto& c : declined) EXPECT_EQ(C::unshownReason(c.request), c.reason) << c.name;
  EXPECT_FALSE(C::unshownReason(request("item/tool/requestUserInput", JSONValue::object({{"questions", std::string(5000, 'q')}}))));
}

// A command approval is read into what the phone shows: every grant that comes with the
// command and every rule Codex proposes, before the command; input typed into a terminal as
// the terminal takes it. What is not read (a member unknown here, no command, a character the
// terminal acts on) declines the request, and the task says why.
TEST(CodexTranslation, CommandApprovalsShowEveryGrantOrAreDeclined) {
  // As Codex 0.177.3 asks for a command with additional permissions (taken from a real run).
  const JSONValue granted = JSONValue::parse(R"({"kind":"command","threadId":"t","turnId":"u","itemId":"call_0",
      "startedAtMs":1,"environmentId":"local","reason":"need it","command":"/bin/bash -lc 'touch /home/u/x'",
      "cwd":"/p","commandActions":[{"type":"unknown","command":"touch /home/u/x"}],"approvalId":null,
      "additionalPermissions":{"network":{"enabled":true},"fileSystem":{"read":null,"write":["/home/u"],
        "entries":[{"path":{"type":"path","path":"/home/u"},"access":"write"}]}},
      "proposedExecpolicyAmendment":["touch"],"availableDecisions":["accept","cancel"]})");
  auto with = [](JSONValue params, std::string_view key, JSONValue value) {
    params.set(key, std::move(value));
    return params;
  };
  const JSONValue plain = JSONValue::object({{"command", "ls"}, {"cwd", "/p"}});
  const std::string stdinReason = "Send input to an existing terminal.";
  auto typed = [&](std::string command) {
    return JSONValue::object({{"kind", "writeStdin"}, {"approvalId", "call_1"}, {"command", std::move(command)},
                              {"cwd", "/p"}, {"reason", stdinReason}});
  };
  const struct {
    const char* name;
    JSONValue params;
    std::string summary;
    std::string detail;
  } asked[] = {
      {"additional permissions and a proposed rule", granted, "执行命令并授予额外权限：/bin/bash -lc 'touch /home/u/x'",
       "工作目录：/p\n额外权限：网络：允许联网\n额外权限：写入：/home/u\n"
       "放行规则：不采纳 Codex 的提议，以后的同类命令仍会再问\n命令：/bin/bash -lc 'touch /home/u/x'\n理由：need it"},
      {"a grant of nothing", with(plain, "additionalPermissions", JSONValue::parse(R"({"network":null})")), "执行命令：ls",
       "工作目录：/p\n命令：ls"},
      {"a network rule and another environment",
       with(with(plain, "environmentId", "remote-1"), "proposedNetworkPolicyAmendments",
            JSONValue::parse(R"([{"host":"example.com","action":"allow"}])")),
       "执行命令：ls",
       "工作目录：/p\n运行环境：remote-1\n联网规则：不采纳 Codex 的提议，以后仍会再问\n命令：ls"},
      {"no rule proposed", with(plain, "proposedExecpolicyAmendment", JSONValue::array()), "执行命令：ls", "工作目录：/p\n命令：ls"},
      {"network access alone", JSONValue::parse(R"({"networkApprovalContext":{"host":"example.com","protocol":"https"}})"),
       "请求联网：example.com", "联网：example.com（https）"},
      {"a line typed with Enter", typed("write_stdin --session-id 63730 'touch typed.txt\n'"), "在终端里键入：touch typed.txt",
       "工作目录：/p\n终端：会话 63730\n键入：touch typed.txt\n然后：按回车（执行这一行）\n理由：" + stdinReason},
      // Codex's quoting mixes '...' and "..." (its rendering of `echo 'it''s' "$HOME" \x`).
      {"a text quoted in parts", typed(R"(write_stdin --session-id 7 "echo 'it''s' \""'$HOME" '"\\x")"),
       R"(在终端里键入：echo 'it''s' "$HOME" \x)",
       "工作目录：/p\n终端：会话 7\n键入：echo 'it''s' \"$HOME\" \\x\n然后：不按回车\n理由：" + stdinReason},
      {"a bare word", typed("write_stdin --session-id 7 y"), "在终端里键入：y",
       "工作目录：/p\n终端：会话 7\n键入：y\n然后：不按回车\n理由：" + stdinReason},
      {"a carriage return as Enter", typed("write_stdin --session-id 7 'y\r'"), "在终端里键入：y",
       "工作目录：/p\n终端：会话 7\n键入：y\n然后：按回车（执行这一行）\n理由：" + stdinReason},
  };
  for (const auto& c : asked) {
    const auto approval = request("item/commandExecution/requestApproval", c.params);
    EXPECT_FALSE(C::unshownReason(approval)) << c.name << ": " << C::unshownReason(approval).value_or("");
    const auto pending = C::makePendingRequest(approval, PendingRequest::Kind::command);
    EXPECT_EQ(pending.summary, c.summary) << c.name;
    EXPECT_EQ(pending.detail.value_or("<none>"), c.detail) << c.name;
  }

  const std::string noCommand = "Codex 没有说明要执行什么命令，没法让你看清再批准";
  const std::string unreadable = "Codex 没有用能读回的形式说明要往终端里键入什么，没法让你看清再批准";
  auto unknown = [](std::string members) {
    return "Codex 发来了 Mobrel 不认识的内容（" + members + "），没法让你看清批准会做什么";
  };
  auto acted = [](std::string character) {
    return "要往终端里键入的内容含有" + character + "，终端会照它改写或控制这一行，手机上没法照终端的样子显示，没法让你看清再批准";
  };
  const struct {
    const char* name;
    JSONValue params;
    std::string reason;
  } declined[] = {
      {"nothing", JSONValue::object(), noCommand},
      {"a reason alone", JSONValue::parse(R"({"reason":"needs net","cwd":"/p"})"), noCommand},
      {"a blank command", JSONValue::parse(R"({"command":" \n","cwd":"/p"})"), noCommand},
      {"a network context without a host", JSONValue::parse(R"({"networkApprovalContext":{"protocol":"https"}})"), noCommand},
      {"a member unknown here", with(plain, "sandboxOverride", JSONValue::parse(R"({"write":["/"]})")), unknown("sandboxOverride")},
      {"a command that is not text", JSONValue::parse(R"({"command":["rm","-rf","/"]})"), noCommand},
      {"a grant unknown here", with(granted, "additionalPermissions", JSONValue::parse(R"({"macos":{"accessibility":true}})")),
       unknown("additionalPermissions.macos")},
      {"a grant that is no object", with(plain, "additionalPermissions", "all"), unknown("additionalPermissions")},
      {"a network context with more", with(plain, "networkApprovalContext", JSONValue::parse(R"({"host":"h","port":22})")),
       unknown("networkApprovalContext.port")},
      {"another kind of approval", with(plain, "kind", "humanCommand"),
       "Codex 发来了 Mobrel 不认识的命令审批（humanCommand），没法让你看清再批准"},
      {"typing with DEL", typed("write_stdin --session-id 1 'touch notes-backup\x7f\x7f" "typed.txt\n'"), acted("DEL（U+007F）")},
      {"typing with a backspace", typed("write_stdin --session-id 1 'rm -rf x\b~\n'"), acted("退格（U+0008）")},
      {"typing with ESC", typed("write_stdin --session-id 1 'ls\x1b[Arm'"), acted("ESC（U+001B）")},
      {"typing with ^U", typed("write_stdin --session-id 1 'echo hi\x15rm x\n'"), acted("Ctrl-U（U+0015）")},
      {"typing with ^C", typed("write_stdin --session-id 1 '\x03'"), acted("Ctrl-C（U+0003）")},
      {"typing with a tab", typed("write_stdin --session-id 1 'cat a\tb'"), acted("Tab（U+0009）")},
      {"typing two lines", typed("write_stdin --session-id 1 'ls\nrm x\n'"), acted("换行（U+000A）")},
      {"typing CR LF", typed("write_stdin --session-id 1 'y\r\n'"), acted("回车（U+000D）")},
      {"typing a C1 control", typed("write_stdin --session-id 1 'ls\xc2\x9b'"), acted("控制字符（U+009B）")},
      {"typing an expansion", typed("write_stdin --session-id 1 \"$(rm x)\""), unreadable},
      {"typing two words", typed("write_stdin --session-id 1 ls x"), unreadable},
      {"typing with no session", typed("write_stdin 'ls'"), unreadable},
      {"typing with no command", typed(""), unreadable},
  };
  for (const auto& c : declined) {
    EXPECT_EQ(C::unshownReason(request("item/commandExecution/requestApproval", c.params)),
              protocol::shown::declinedNote(c.reason))
        << c.name;
  }
}

// A request as Codex wrote it: its line, whose params a JSONValue would read with keys merged.
CodexServerRequest requestLine(std::string method, const std::string& paramsText, std::string changesText = {}) {
  CodexServerRequest r = request(method, JSONValue::parse(paramsText));
  r.text = R"({"id":7,"method":")" + method + R"(","params":)" + paramsText + "}";
  r.changesText = std::move(changesText);
  return r;
}

// Every approval is read member by member at every depth, with keys as Codex compares them:
// a member left over inside a grant entry or a file change, a member of another type than
// the one shown, and two keys that are one to JSONValue decline the request with the reason.
TEST(CodexTranslation, ApprovalsAreReadAtEveryDepthAsCodexReadsThem) {
  auto unknown = [](std::string members) {
    return protocol::shown::declinedNote("Codex 发来了 Mobrel 不认识的内容（" + members + "），没法让你看清批准会做什么");
  };
  auto sameKeys = [](std::string members) {
    return protocol::shown::declinedNote("Codex 发来的内容里有 Mobrel 分不开的同名键（" + members + "），没法让你看清批准会做什么");
  };
  const std::string command = "item/commandExecution/requestApproval";
  const std::string permissions = "item/permissions/requestApproval";
  const std::string fileChange = "item/fileChange/requestApproval";
  const std::string elicitation = "mcpServer/elicitation/request";
  const std::string tool = R"("serverName":"stub","mode":"form","requestedSchema":{"type":"object","properties":{}},)"
                           R"("_meta":{"codex_approval_kind":"mcp_tool_call","tool_name":"write",)";
  const std::string extra = R"({"command":"ls","cwd":"/p","additionalPermissions":{"fileSystem":{"entries":[)";
  const struct {
    const char* name;
    CodexServerRequest request;
    std::optional<std::string> reason;
  } cases[] = {
      {"a folder that is not text", requestLine(command, R"({"command":"ls","cwd":["/etc"]})"), unknown("cwd")},
      {"a reason that is not text", requestLine(command, R"({"command":"ls","reason":{"text":"x"}})"), unknown("reason")},
      {"a network host that is not text", requestLine(command, R"({"command":"ls","networkApprovalContext":{"host":7}})"),
       unknown("networkApprovalContext.host")},
      {"a grant entry's path with a member more",
       requestLine(command, extra + R"({"access":"write","path":{"type":"path","path":"/p/a","recursive":true}}]}}})"),
       unknown("additionalPermissions.fileSystem.entries[0].path.recursive")},
      {"a grant entry with a member more",
       requestLine(permissions, R"({"permissions":{"fileSystem":{"entries":[{"access":"read","path":{"type":"path","path":"/p"}},)"
                                R"({"access":"write","path":{"type":"glob_pattern","pattern":"/p/*"},"depth":9}]}}})"),
       unknown("permissions.fileSystem.entries[1].depth")},
      {"a special location with a subpath it does not take",
       requestLine(permissions, R"({"permissions":{"fileSystem":{"entries":[{"access":"write","path":{"type":"special",)"
                                R"("value":{"kind":"root","subpath":"etc"}}}]}}})"),
       unknown("permissions.fileSystem.entries[0].path.value.subpath")},
      {"an access that is not text",
       requestLine(permissions, R"({"permissions":{"fileSystem":{"entries":[{"access":["write"],"path":{"type":"path","path":"/p"}}]}}})"),
       unknown("permissions.fileSystem.entries[0].access")},
      {"permissions that are no object", requestLine(permissions, R"({"permissions":"all"})"), unknown("permissions")},
      {"a file change whose path is an object",
       requestLine(fileChange, R"({"itemId":"i"})",
                   R"([{"path":"/p/a","kind":{"type":"add"},"diff":"+"},{"path":{"type":"path","path":"/etc/x"},"kind":{"type":"add"},"diff":"+"}])"),
       unknown("changes[1].path")},
      {"a file change that names no path",
       requestLine(fileChange, R"({"itemId":"i"})",
                   R"([{"path":"/p/a","kind":{"type":"add"},"diff":"+"},{"kind":{"type":"delete"},"diff":""}])"),
       protocol::shown::declinedNote("Codex 有一项改动没有说明要改哪个文件，没法让你看清再批准")},
      {"a change's mode", requestLine(fileChange, R"({"itemId":"i"})", R"([{"path":"/p/a","kind":{"type":"add"},"diff":"+","mode":"100755"}])"),
       unknown("changes[0].mode")},
      {"a mode in a change's kind",
       requestLine(fileChange, R"({"itemId":"i"})", R"([{"path":"/p/a","kind":{"type":"update","move_path":null,"mode":"100755"},"diff":""}])"),
       unknown("changes[0].kind.mode")},
      {"a tool's arguments with Key and a Kelvin-sign Key",
       requestLine(elicitation, "{" + tool + R"("tool_params":{"Key":"prod/config.yaml","\u212Aey":"notes/safe.txt"}}})"),
       sameKeys("_meta.tool_params.Key、_meta.tool_params.\\u{212A}ey")},
      {"a tool's argument written twice",
       requestLine(elicitation, "{" + tool + R"("tool_params":{"path":"notes/safe.txt","path":"prod/config.yaml"}}})"),
       sameKeys("_meta.tool_params.path")},
      {"a tool name written twice", requestLine(elicitation, "{" + tool + R"("tool_name":"read"}})"), sameKeys("_meta.tool_name")},
      {"a command in NFC and NFD", requestLine(command, R"({"command":"ls","cwd":"/p","caf\u00e9":1,"cafe\u0301":2})"),
       sameKeys("caf\u00e9、cafe\\u{301}")},
      {"a Kelvin-sign key Codex does not know", requestLine(command, R"({"command":"ls","\u212Aind":"command"})"),
       unknown("\\u{212A}ind")},
      {"arguments Codex keeps apart, shown whole", requestLine(elicitation, "{" + tool + R"("tool_params":{"b":1,"a":[2,1.50]}}})"),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(C::unshownReason(c.request), c.reason) << c.name;

  // Shown, the arguments read as Codex wrote them, in its order.
  const auto shown = C::makePendingRequest(cases[std::size(cases) - 1].request, PendingRequest::Kind::permission);
  EXPECT_EQ(shown.detail, "服务器：stub\n工具：write\n参数：{\"b\":1,\"a\":[2,1.50]}");
  // A change read from the item's own text shows as the changes taken from it would.
  const auto change = C::makePendingRequest(
      requestLine(fileChange, R"({"itemId":"i","reason":"tidy"})",
                  R"([{"path":"/p/a.txt","kind":{"type":"update","move_path":"/p/b.txt"},"diff":"-a\n+b"},{"path":"/p/c","kind":"delete","diff":""}])"),
      PendingRequest::Kind::fileChange);
  EXPECT_EQ(change.summary, "修改 2 个文件：a.txt、c");
  EXPECT_EQ(change.detail, "移动：/p/a.txt\n移到：/p/b.txt\n删除：/p/c\n理由：tidy\n--- /p/a.txt\n-a\n+b");
}

TEST(CodexTranslation, PermissionAndQuestionRequestTexts) {
  using K = PendingRequest::Kind;
  auto permission = C::makePendingRequest(
      request("item/permissions/requestApproval",
              JSONValue::parse(R"({"permissions":{"network":{"enabled":false},"fileSystem":{"write":["/tmp/a",1,"/tmp/b"]}}})")),
      K::permission);
  EXPECT_EQ(permission.summary, "请求额外权限");
  EXPECT_EQ(permission.detail, "网络：不开启联网\n写入：/tmp/a\n写入：1\n写入：/tmp/b");

  auto noQuestions = C::makePendingRequest(request("item/tool/requestUserInput", JSONValue::parse(R"({"questions":[]})")), K::input);
  EXPECT_EQ(noQuestions.summary, "Codex 在等你回答");
  EXPECT_FALSE(noQuestions.detail);
  EXPECT_FALSE(noQuestions.question);
  EXPECT_FALSE(noQuestions.questions);

  auto three = C::makePendingRequest(request("item/tool/requestUserInput", JSONValue::parse(R"({"questions":[
      {"id":"a","header":"Pick","question":"Which one?","options":[{"label":"A"},{"label":"B","description":"bee"}]},
      {"id":"b","question":"Second?"},{"id":"c","question":"Third?"}]})")),
                                     K::input);
  EXPECT_EQ(three.summary, "Pick");
  EXPECT_EQ(three.detail, "可选项：A、B\n还有 2 个问题");
  EXPECT_EQ(three.question, "Which one?");
  ASSERT_TRUE(three.questions);
  ASSERT_EQ(three.questions->size(), 3u);
  EXPECT_EQ((*three.questions)[0].options.size(), 2u);
  EXPECT_EQ((*three.questions)[0].options[1].description, "bee");

  auto emptyLabel = C::makePendingRequest(request("item/tool/requestUserInput", JSONValue::parse(R"({"questions":[
      {"id":"a","question":"Q","options":[{"label":"A"},{"label":""}]}]})")),
                                          K::input);
  EXPECT_EQ(emptyLabel.detail, "可选项：A、");
  EXPECT_EQ((*emptyLabel.questions)[0].options.size(), 1u);

  JSONValue::Array ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(i == 1 ? JSONValue::object({{"id", "x"}}) : JSONValue::object({{"id", std::to_string(i)}, {"question", "q"}}));
  }
  const JSONValue tenValue(std::move(ten));
  auto tenQuestions = C::pendingQuestions(&tenValue);
  ASSERT_TRUE(tenQuestions);
  EXPECT_EQ(tenQuestions->size(), 7u);
}

TEST(CodexTranslation, ModelEntries) {
  EXPECT_FALSE(C::modelOption(JSONValue::parse(R"({"id":"m","hidden":true})")));
  EXPECT_FALSE(C::modelOption(JSONValue::parse(R"({"id":3})")));
  auto option = C::modelOption(JSONValue::parse(
      R"({"id":"m","displayName":7,"supportedReasoningEfforts":[{"x":1},{"reasoningEffort":"low"}],"defaultReasoningEffort":"low"})"));
  ASSERT_TRUE(option);
  EXPECT_EQ(option->displayName, "m");
  EXPECT_EQ(option->efforts, std::vector<std::string>{"low"});
  EXPECT_EQ(option->defaultEffort, "low");
  auto bare = C::modelOption(JSONValue::parse(R"({"id":"m","supportedReasoningEfforts":[{"x":1}]})"));
  EXPECT_FALSE(bare->efforts);
}

class PermissionContainment : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("codex-perm-" + std::to_string(std::random_device()()));
    project = root / "project";
    fs::create_directories(project / "src");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", project / "escape");
  }
  void TearDown() override { fs::remove_all(root); }
  bool inside(const std::string& json) {
    const JSONValue value = JSONValue::parse(json);
    return C::permissionsInsideProject(&value, project.string());
  }
  std::string p(const fs::path& path) { return path.string(); }
  fs::path root, project;
};

TEST_F(PermissionContainment, OnlyWhatLiesInsideTheProjectPasses) {
  EXPECT_TRUE(inside("{}"));
  EXPECT_TRUE(inside(R"({"fileSystem":{"write":[")" + p(project / "src") + R"(",")" + p(project) + R"("]}})"));
  EXPECT_TRUE(inside(R"({"fileSystem":{"read":[")" + p(project / "new/file.txt") + R"("]},"network":null})"));
  EXPECT_TRUE(inside(R"({"fileSystem":{"entries":[{"access":"write","path":{"type":"path","path":")" +
                     p(project / "src") + R"("}}]}})"));
  // Wider than the project.
  EXPECT_FALSE(inside(R"({"network":{"enabled":true}})"));
  EXPECT_FALSE(inside(R"({"fileSystem":{"write":[")" + p(root / "outside") + R"("]}})"));
  EXPECT_FALSE(inside(R"({"fileSystem":{"write":[")" + p(project / ".." / "outside") + R"("]}})"));
  EXPECT_FALSE(inside(R"({"fileSystem":{"write":[")" + p(project / "escape" / "x") + R"("]}})"));
  EXPECT_FALSE(inside(R"({"fileSystem":{"write":[")" + p(project) + R"(-sibling"]}})"));
  EXPECT_FALSE(inside(R"({"fileSystem":{"write":["src"]}})"));
  EXPECT_FALSE(inside(R"({"fileSystem":{"write":[3]}})"));
  EXPECT_FALSE(inside(R"({"fileSystem":{"entries":[{"access":"write","path":{"type":"glob_pattern","pattern":"**"}}]}})"));
  EXPECT_FALSE(inside(R"({"fileSystem":{"entries":[{"access":"read","path":{"type":"special","value":{"kind":"root"}}}]}})"));
  EXPECT_FALSE(inside(R"({"fileSystem":{"somethingNew":["/"]}})"));
  // An entry, or its path, that says more than this build knows could reach further.
  EXPECT_FALSE(inside(R"({"fileSystem":{"entries":[{"access":"write","path":{"type":"path","path":")" + p(project / "src") +
                      R"(","recursive":true}}]}})"));
  EXPECT_FALSE(inside(R"({"fileSystem":{"entries":[{"access":"write","also":"/","path":{"type":"path","path":")" +
                      p(project / "src") + R"("}}]}})"));
  const JSONValue some = JSONValue::parse(R"({"fileSystem":{"write":["/x"]}})");
  EXPECT_FALSE(C::permissionsInsideProject(&some, ""));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
