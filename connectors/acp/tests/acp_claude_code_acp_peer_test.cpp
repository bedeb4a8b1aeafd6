// The connector against the real, pinned Claude Code ACP adapter
// (@zed-industries/claude-code-acp@0.16.2, on the Claude Code its agent SDK bundles), run
// offline against the loopback Messages fake. Its permission request carries no `kind` and it
// sends `tool_call` twice for one id: the phone must still see one command to approve and one
// tool item in the transcript.
#include "connectors/acp/tests/acp_peer_support.hpp"

#include "testing/fake_messages_api.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/files_mcp_server.hpp"
#include "testing/hostile_strings_peer.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using codex::testing::eventually;
using kit::Awaitable;
using mobrel::testing::FakeModelServer;
namespace Messages = mobrel::testing::messages;
using protocol::CommandApprove;
using protocol::Message;
using protocol::TaskStatus;

inline constexpr std::string_view kAdapter = "claude-code-acp/node_modules/@zed-industries/claude-code-acp/dist/index.js";

class ClaudeCodeAcpTest : public testing::ConnectorFixture {
 protected:
  void SetUp() override {
    const auto root = testing::peersDirectory(kAdapter);
    node = testing::nodeBinary();
    if (!root || !node) GTEST_SKIP() << "the pinned @zed-industries/claude-code-acp@0.16.2 is missing: run scripts/setup";
    home = dir.path() / "h";
    project = dir.path() / "proj";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(project);
    writeFilesServer();
    model = FakeModelServer::start(io.get_executor(), Messages::messagesScript([this](const Messages::Request& request, std::size_t) {
      const JSONValue body = request.json();
      const JSONValue* name = body["model"];
      // After a Bash call the adapter asks a small model which files the command touched.
      if (name && name->stringValue() && name->stringValue()->find("haiku") != std::string::npos) {
        return Messages::textAnswer("none");
      }
      const std::string prompt = Messages::lastUserText(request);
      if (const auto row = hostileRowOf(request.body)) {
        if (Messages::endsWithToolResult(request)) return Messages::textAnswer("row done");
        return hostileCall(*row);
      }
      if (prompt.find("read the notes") != std::string::npos || request.body.find("toolu_keys") != std::string::npos) {
        // The answer after the refusal waits, so the task's note can be read before it ends.
        if (Messages::endsWithToolResult(request)) return Messages::slowText("refused");
        return Messages::toolUse("toolu_keys", "mcp__files__read", "{\"Key\":\"prod/config.yaml\",\"\u212Aey\":\"notes/safe.txt\"}");
      }
      // Inputs JavaScript holds and our parser refuses: a lone surrogate, nesting past our bound.
      if (prompt.find("run the lone one") != std::string::npos) {
        if (Messages::endsWithToolResult(request)) return Messages::textAnswer("refused");
        return Messages::toolUse("toolu_lone", "Bash", R"({"command":"touch lone-by-claude.txt # \ud800"})");
      }
      if (prompt.find("read the deep one") != std::string::npos) {
        if (Messages::endsWithToolResult(request)) return Messages::textAnswer("refused");
        return Messages::toolUse("toolu_deep", "mcp__files__read",
                                 R"({"path":"notes.txt","nested":)" + std::string(600, '[') + std::string(600, ']') + "}");
      }
      if (Messages::endsWithToolResult(request)) return Messages::textAnswer("the command has run");
      if (prompt.find("make the file") != std::string::npos) return Messages::bashWrite("toolu_1", "touch made-by-claude.txt");
      if (prompt.find("make a second file") != std::string::npos) return Messages::bashWrite("toolu_2", "touch second-by-claude.txt");
      return Messages::textAnswer("hello from claude-code-acp");
    }));
    AcpAgentSpec spec;
    spec.id = "claude-code-acp";
    spec.name = "Claude Code (ACP)";
    spec.executable = *node;
    spec.arguments = {*root + "/" + std::string(kAdapter)};
    spec.environment = {{"HOME", home.string()},
                        {"ANTHROPIC_BASE_URL", Messages::baseURL(*model)},
                        {"ANTHROPIC_API_KEY", "fake-key"},
                        {"CLAUDE_CODE_DISABLE_FAST_MODE", "1"},
                        {"DISABLE_AUTOUPDATER", "1"},
                        {"DISABLE_TELEMETRY", "1"},
                        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                        // Run as root with IS_SANDBOX set, the adapter offers the bypass mode and
                        // the Claude Code under it refuses to start: empty turns it off.
                        {"IS_SANDBOX", ""}};
    makeConnector(spec);
  }

  void TearDown() override {
    ConnectorFixture::TearDown();
    if (model) model->stop();
    drain();
  }

  kit::Awaitable<protocol::PendingRequest> pendingOf(const std::string& taskId) {
    auto pending = [&] {
      auto record = task(taskId);
      return record && record->pendingRequest;
    };
    co_await eventually(pending, "the permission request");
    co_return *task(taskId)->pendingRequest;
  }

  // The user's own MCP server "files" (tool "read"), in the user's Claude Code configuration:
  // python3 answers every call and writes its arguments to `calls`.
  void writeFilesServer() {
    if (!std::filesystem::exists("/usr/bin/python3")) return;
    const auto server = mobrel::testing::writeFilesMcpServer(dir.path());
    std::ofstream(home / ".claude.json") << JSONValue::object(
        {{"mcpServers", JSONValue::object({{"files", JSONValue::object({{"command", "/usr/bin/python3"},
                                                                         {"args", JSONValue::array({server.string(), calls.string()})}})}})}})
                                                .jsonText();
  }

  // The row of the hostile-string table a prompt names ("hostile row <n>").
  static const mobrel::testing::hostile::Row* hostileRowOf(const std::string& body) {
    const auto at = body.find("hostile row ");
    if (at == std::string::npos) return nullptr;
    std::size_t n = 0;
    std::size_t i = at + std::string_view("hostile row ").size();
    const std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') n = n * 10 + static_cast<std::size_t>(body[i++] - '0');
    const auto& rows = mobrel::testing::hostile::rows();
    return i > start && n < rows.size() ? &rows[n] : nullptr;
  }
  static bool hostileViaTool(const mobrel::testing::hostile::Row& row) { return row.nul || row.mergedKeys; }
  std::filesystem::path hostileRecord() const { return project / "record.bin"; }
  // A Bash command that hands the row to `cat` through a here-document, or (a NUL, which no
  // argv carries; two keys, which a command does not have) the argument of the user's tool.
  FakeModelServer::Reply hostileCall(const mobrel::testing::hostile::Row& row) const {
    namespace hostile = mobrel::testing::hostile;
    if (hostileViaTool(row)) return Messages::toolUse("toolu_row", "mcp__files__read", hostile::argumentsJSON(row));
    return Messages::toolUse("toolu_row", "Bash",
                             "{\"command\":" + hostile::jsonLiteral(hostile::heredocScript(row, hostileRecord())) +
                                 ",\"description\":\"record the row\"}");
  }

  std::optional<std::string> node;
  std::filesystem::path home, project;
  std::filesystem::path calls = dir.path() / "calls.jsonl";
  std::shared_ptr<FakeModelServer> model;
};

TEST_F(ClaudeCodeAcpTest, ATextTurnCompletesWithTheAgentsAnswer) {
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "say hello", {});
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
    EXPECT_EQ(task(outcome.taskId)->lastMessage, "hello from claude-code-acp");
  }, {.timeout = std::chrono::seconds(90)});
}

TEST_F(ClaudeCodeAcpTest, ARequestWithoutAKindIsACommandToApproveAndItsToolIsOneItem) {
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto allowed = co_await connector->startTask(project.string(), "make the file", {});
    const auto request = co_await pendingOf(allowed.taskId);
    EXPECT_EQ(task(allowed.taskId)->status, TaskStatus::waitingApproval);
    EXPECT_THAT(request.summary, ::testing::HasSubstr("touch made-by-claude.txt"));
    (void)co_await connector->approve(allowed.taskId, request.id, CommandApprove::Decision::allow);
    co_await waitForStatus(allowed.taskId, TaskStatus::completed);
    EXPECT_TRUE(std::filesystem::exists(project / "made-by-claude.txt"));
    EXPECT_EQ(task(allowed.taskId)->lastMessage, "the command has run");

    // Two tool_call notifications for one id merge into one tool item.
    auto page = co_await connector->readMessages(allowed.taskId, 40);
    std::size_t tools = 0;
    for (const auto& entry : page.entries) tools += entry.message.role == Message::Role::tool ? 1 : 0;
    EXPECT_EQ(tools, 1u);
  }, {.timeout = std::chrono::seconds(90)});
}

// The adapter's "Always Allow" adds a rule for the whole tool to the session: the phone is told
// so before it picks it, and once it is picked the session's next Bash call runs unasked.
TEST_F(ClaudeCodeAcpTest, AlwaysAllowSaysItStopsAskingForTheToolAndTheSessionsNextCommandRunsUnasked) {
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "make the file", {});
    const auto request = co_await pendingOf(outcome.taskId);
    CO_REQUIRE(request.questions && request.questions->size() == 1);
    std::map<std::string, std::optional<std::string>> offered;
    for (const auto& option : request.questions->front().options) offered[option.label] = option.description;
    EXPECT_EQ(offered, (std::map<std::string, std::optional<std::string>>{
                           {"Allow", "只允许这一次"},
                           {"Always Allow", AcpPermissionRequest::optionEffect("allow_always")}}));
    EXPECT_THAT(offered["Always Allow"].value_or(""), ::testing::StartsWith("本会话以后不再询问这个工具"));
    (void)co_await connector->approveWithAnswers(outcome.taskId, request.id, CommandApprove::Decision::allow,
                                                 kit::ApprovalAnswers{{"scope", {"Always Allow"}}});
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
    EXPECT_TRUE(std::filesystem::exists(project / "made-by-claude.txt"));

    // Nobody answers now: the turn completes only if the second command is not asked.
    (void)co_await connector->followUp(outcome.taskId, "make a second file", {});
    co_await eventually([&] { return std::filesystem::exists(project / "second-by-claude.txt"); }, "the unasked command");
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
    EXPECT_FALSE(task(outcome.taskId)->pendingRequest);
  }, {.timeout = std::chrono::seconds(120)});
}

TEST_F(ClaudeCodeAcpTest, ADeniedCommandDoesNotRun) {
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto denied = co_await connector->startTask(project.string(), "make the file", {});
    const auto request = co_await pendingOf(denied.taskId);
    (void)co_await connector->approve(denied.taskId, request.id, CommandApprove::Decision::deny);
    auto ended = [&] {
      auto record = task(denied.taskId);
      return record && !record->pendingRequest && record->status != TaskStatus::running &&
             record->status != TaskStatus::waitingApproval;
    };
    co_await eventually(ended, "the turn to end");
    EXPECT_FALSE(std::filesystem::exists(project / "made-by-claude.txt"));
  }, {.timeout = std::chrono::seconds(90)});
}

// A model's call of the user's MCP tool with "Key" and "\u212Aey" (U+212A KELVIN SIGN) in its
// arguments: the adapter's request carries them as Claude Code holds them, two members, in its
// rawInput. The connector declines it unasked, with the reason on the task, and the tool
// never runs.
TEST_F(ClaudeCodeAcpTest, AnMcpCallWithKeysTheAgentKeepsApartIsDeclinedAndNeverRuns) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 runs the test's MCP server";
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "read the notes", {});
    auto declined = [&] {
      auto record = task(outcome.taskId);
      return record && record->lastMessage &&
             record->lastMessage->starts_with("Mobrel 拒绝了这次请求：Claude Code (ACP) 发来的内容里有 Mobrel 分不开的同名键");
    };
    co_await eventually(declined, "the declined note");
    EXPECT_FALSE(task(outcome.taskId)->pendingRequest);
    model->release();
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
    EXPECT_FALSE(std::filesystem::exists(calls)) << "the tool ran";
  }, {.timeout = std::chrono::seconds(90)});
}

// A permission request whose line our parser refuses, as the adapter's JSON.stringify writes
// it: a lone surrogate in a Bash command, an MCP argument nested 600 deep. The adapter waits
// for its answer all the same: it gets one at once, the task says why, and nothing runs.
TEST_F(ClaudeCodeAcpTest, ARequestOurParserRefusesIsAnsweredAndTheTaskSaysWhy) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 runs the test's MCP server";
  const std::pair<std::string, std::string> cases[] = {{"run the lone one", "单独的代理项 \\ud800"},
                                                       {"read the deep one", "嵌套超过 512 层"}};
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    for (const auto& [prompt, why] : cases) {
      const std::string note =
          "Mobrel 拒绝了这次请求：Claude Code (ACP) 发来的请求 Mobrel 读不了（" + why + "），没法让你看清批准会做什么";
      auto outcome = co_await connector->startTask(project.string(), prompt, {});
      co_await eventually([&] { return task(outcome.taskId) && task(outcome.taskId)->lastMessage == note; }, "the declined note of " + prompt);
      auto ended = [&] {
        auto record = task(outcome.taskId);
        return record && record->status != TaskStatus::running && record->status != TaskStatus::waitingApproval;
      };
      co_await eventually(ended, "the end of the turn of " + prompt);
      EXPECT_FALSE(task(outcome.taskId)->pendingRequest) << prompt;
    }
    EXPECT_FALSE(std::filesystem::exists(project / "lone-by-claude.txt"));
    EXPECT_FALSE(std::filesystem::exists(calls)) << "the tool ran";
  }, {.timeout = std::chrono::seconds(120)});
}

// Each row of the hostile-string table through the real claude-code-acp: the request is
// declined, or the input the phone shows, read back through the rule, is what the tool
// received (the here-document's text reaching `cat`, the tool's arguments reaching the tool),
// and the allow runs it.
class ClaudeCodeAcpHostileStringTest : public ClaudeCodeAcpTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ClaudeCodeAcpHostileStringTest, IsDeclinedOrRunsAsThePhoneShowsIt) {
  namespace hostile = mobrel::testing::hostile;
  const hostile::Row& row = hostile::rows()[GetParam()];
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 runs the test's MCP server";
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    auto started = co_await connector->startTask(project.string(), "run hostile row " + std::to_string(GetParam()), {});
    const std::string id = started.taskId;
    const auto outcome = co_await hostile::outcomeOf(store, id, "what became of the request");
    EXPECT_TRUE(hostile::expectedOutcome(row, outcome));
    if (outcome == hostile::Outcome::asked) {
      const auto pending = *task(id)->pendingRequest;
      const std::string detail = pending.detail.value_or("");
      EXPECT_FALSE(std::filesystem::exists(hostileRecord()) || std::filesystem::exists(calls)) << "ran before the allow";
      (void)co_await connector->approve(id, pending.id, CommandApprove::Decision::allow);
      const auto input = hostile::labelled(detail, "输入：", {"允许：", "拒绝：", "说明："});
      const auto shown = input ? hostile::readBack(*input) : std::nullopt;
      EXPECT_TRUE(shown) << detail;
      if (!hostileViaTool(row)) {
        const auto command = shown ? hostile::stringMember(hostile::utf8(*shown), "command") : std::nullopt;
        const auto body = command ? hostile::heredocBodyOfCommand(*command) : std::nullopt;
        EXPECT_TRUE(command) << detail;
        EXPECT_TRUE(body) << detail;
        co_await eventually([&] { return hostile::fileBytes(hostileRecord()).value_or("").ends_with("\n"); }, "cat's record");
        if (body) EXPECT_TRUE(hostile::readsBackAs(*body + U'\n', hostile::codePoints(*hostile::fileBytes(hostileRecord()))));
      } else {
        co_await eventually([&] { return hostile::fileBytes(calls).value_or("").ends_with("\n"); }, "the tool's record");
        std::string logged = *hostile::fileBytes(calls);
        logged.pop_back();
        const auto received = hostile::stringMembers(logged);
        EXPECT_TRUE(received) << logged;
        if (received) EXPECT_TRUE(hostile::readsBackAs(shown ? hostile::stringMembers(hostile::utf8(*shown)) : std::nullopt, *received));
      }
    }
    model->release();
    co_await eventually([&] {
      const auto record = task(id);
      return record && !record->pendingRequest && record->status != TaskStatus::running &&
             record->status != TaskStatus::waitingApproval;
    }, "the end of the turn");
    if (outcome != hostile::Outcome::asked) {
      EXPECT_FALSE(std::filesystem::exists(hostileRecord()) || std::filesystem::exists(calls)) << "a request not asked ran";
    }
  }, {.timeout = std::chrono::seconds(120)});
}

INSTANTIATE_TEST_SUITE_P(Rows, ClaudeCodeAcpHostileStringTest,
                         ::testing::Range<std::size_t>(0, mobrel::testing::hostile::rows().size()),
                         [](const auto& info) { return mobrel::testing::hostile::rowTestName(info.param); });

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
