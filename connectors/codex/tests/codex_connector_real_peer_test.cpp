// The connector end to end against the real, pinned Codex (offline: its model provider is
// the loopback fake), with the real task store and command dispatcher: phone commands in,
// task records out.
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/tests/codex_connector_support.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"

#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "testing/files_mcp_server.hpp"
#include "testing/hostile_strings_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::Awaitable;
using mobrel::testing::FakeModelServer;
using protocol::Command;
using protocol::TaskStatus;
using testing::eventually;
using namespace testing::peer;
namespace hostile = mobrel::testing::hostile;

class CodexConnectorRealPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codex = pinnedCodex();
    if (!codex) {
      GTEST_SKIP() << "the pinned Codex (@openai/codex@0.169.0) is not installed: run scripts/setup, or set "
                      "MOBREL_CODEX_BINARY";
    }
    home = dir.path() / "home";
    project = home / "project";
    fs::create_directories(project);
    store = testing::makeStore(io.get_executor(), clock, registry, home);
    dispatcher = kit::CommandDispatcher::create(kit::CommandDispatcher::Options{
        .store = store, .clock = clock, .executor = io.get_executor()});
  }

  void TearDown() override {
    if (toolService) toolService->stop();
    if (model) model->release();
    if (connector) run([this]() -> Awaitable<void> { co_await connector->stop(); });
    if (model) model->stop();
    connector.reset();
    dispatcher.reset();
    io.restart();
    io.run_for(mobrel::testing::kTestTimeout);
  }

  void startModel(FakeModelServer::Script script, CodexApprovals approvals = CodexApprovals::onRequest,
                  const std::string& tables = {}, const std::string& features = {}) {
    model = FakeModelServer::start(io.get_executor(), std::move(script));
    writeFakeModelConfig(home / ".codex", model->baseURL(), approvals, tables, features);
  }

  // A stand-in for the host's tool service, which lives above the connectors: it records what
  // the `mobrel` tools post and answers as the service does for a task without shares; a link
  // comes back as the share it would make. The task's tools are pointed at it.
  Awaitable<void> startToolService() {
    kit::LocalHookServer::Configuration configuration;
    configuration.supportDirectory = dir.path() / "support";
    configuration.errorResponder = [](int status, const std::string& message) {
      return kit::LocalHookServer::Response::text(status, message);
    };
    configuration.handler = [posts = toolPosts](kit::LocalHookServer::Request request) -> Awaitable<kit::LocalHookServer::Reply> {
      {
        std::lock_guard lock(posts->mutex);
        posts->paths.push_back(request.path);
      }
      if (request.path == "/v1/share/link") {
        const JSONValue body = JSONValue::parse(request.body);
        const JSONValue artifact = JSONValue::object({{"id", "link-1"},
                                                      {"kind", "link"},
                                                      {"title", *body["title"]},
                                                      {"url", *body["url"]},
                                                      {"createdAt", "2026-01-01T00:00:00Z"}});
        co_return kit::LocalHookServer::Reply::now(
            kit::LocalHookServer::Response::json(JSONValue::object({{"artifact", artifact}}).jsonText()));
      }
      co_return kit::LocalHookServer::Reply::now(kit::LocalHookServer::Response::json(R"({"artifacts":[]})"));
    };
    toolService = kit::LocalHookServer::create(io.get_executor(), std::move(configuration));
    const auto port = co_await toolService->start();
    tools = kit::AgentToolsConfiguration{.cliPath = MOBREL_CLI_EXECUTABLE, .toolsURL = "http://127.0.0.1:" + std::to_string(port)};
  }
  std::vector<std::string> toolPaths() {
    std::lock_guard lock(toolPosts->mutex);
    return toolPosts->paths;
  }

  // A new connector over a new `codex app-server`, registered with the dispatcher.
  Awaitable<void> startConnector() {
    std::map<std::string, std::string> environment = {
        {"HOME", home.string()},
        {"CODEX_HOME", (home / ".codex").string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
    };
    launcher = std::make_shared<RecordingLauncher>(
        CodexSubprocessLauncher(*codex, std::vector<std::string>{"app-server"}, environment, project));
    auto server = std::make_shared<CodexAppServer>(
        io.get_executor(), launcher,
        CodexAppServer::Configuration{.clientVersion = "0.0.1", .requestTimeout = 20, .restartDelay = 0.2, .exitGrace = 2},
        clock);
    connector = CodexConnector::create(CodexConnector::Options{
        .server = server,
        .store = store,
        .clock = connectorClock ? connectorClock : clock,
        .statusObserver =
            [this](const CodexConnector::Status& s) {
              if (s.phase != CodexConnector::Status::Phase::ready()) return;
              ++readyCount;
              readyGeneration = s.generation;
            },
        .tools = [this] { return tools; },
        .registry = contexts,
        .executor = io.get_executor(),
    });
    co_await dispatcher->registerConnector(connector);
    co_await connector->start();
    co_await eventually([this] { return readyCount > 0; }, "the app-server's handshake");
  }

  void run(std::function<Awaitable<void>()> body, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    mobrel::testing::runCo(io, std::move(body), {.timeout = timeout, .threads = 2});
  }

  Awaitable<protocol::CommandResult> dispatch(Command command) { co_return co_await dispatcher->dispatch(std::move(command)); }
  Command command(auto payload) {
    return Command::make(std::move(payload), "2026-01-01T00:00:00Z", "cmd-" + std::to_string(++commands), "agent-1");
  }
  Awaitable<std::string> startTask(std::string prompt) {
    Command::StartTask payload{};
    payload.source = protocol::TaskSource::codex;
    payload.projectPath = project.string();
    payload.prompt = std::move(prompt);
    auto command1 = command(std::move(payload));
    const auto result = co_await dispatch(std::move(command1));
    if (!result.ok || !result.taskId) throw std::runtime_error("startTask failed: " + result.error.value_or("?"));
    co_return *result.taskId;
  }
  // The phone's answer to a task's pending request.
  Awaitable<protocol::CommandResult> answer(std::string id, std::string requestId, Command::Approve::Decision decision) {
    Command::Approve approve{};
    approve.taskId = std::move(id);
    approve.requestId = std::move(requestId);
    approve.decision = decision;
    co_return co_await dispatch(command(std::move(approve)));
  }
  // Waits for the task to complete; whether it showed a pending request on the way.
  Awaitable<bool> completesAsking(std::string id, std::string what) {
    bool asked = false;
    co_await eventually([&] {
      const auto task = store->task(id);
      asked = asked || (task && task->pendingRequest);
      return task && task->status == TaskStatus::completed;
    }, what);
    co_return asked;
  }
  Awaitable<void> waitStatus(std::string id, TaskStatus status, std::string what) {
    auto reached = [this, &id, status] {
      auto t = store->task(id);
      return t && t->status == status;
    };
    co_await eventually(reached, what);
  }

  boost::asio::io_context io;
  std::optional<std::string> codex;
  testing::TempDirectory dir{"codex-connector-peer"};
  fs::path home, project;
  std::shared_ptr<kit::Clock> clock = kit::RealClock::shared();
  std::shared_ptr<kit::Clock> connectorClock;  // the connector's own, when not `clock`
  std::optional<kit::AgentToolsConfiguration> tools;
  std::shared_ptr<kit::ConnectorRegistry> registry = testing::codexRegistry();
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<kit::CommandDispatcher> dispatcher;
  std::shared_ptr<kit::TaskContextRegistry> contexts = kit::TaskContextRegistry::make(io.get_executor());
  std::shared_ptr<FakeModelServer> model;
  struct ToolPosts {
    std::mutex mutex;
    std::vector<std::string> paths;
  };
  std::shared_ptr<ToolPosts> toolPosts = std::make_shared<ToolPosts>();
  std::shared_ptr<kit::LocalHookServer> toolService;
  std::shared_ptr<CodexConnector> connector;
  std::shared_ptr<RecordingLauncher> launcher;
  std::atomic<int> readyCount{0};
  std::atomic<std::int64_t> readyGeneration{0};
  int commands = 0;
};

TEST_F(CodexConnectorRealPeerTest, APhoneTaskStreamsToCompletionAndAFollowUpResumesIt) {
  startModel([](const FakeModelServer::Request&, std::size_t index) {
    return FakeModelServer::textAnswer(index == 0 ? "Hello from the fake model" : "Second answer");
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Say hello");
    EXPECT_TRUE(id.starts_with("codex:"));
    co_await waitStatus(id, TaskStatus::completed, "the completed task");
    auto record = store->task(id);
    EXPECT_EQ(record->lastMessage, "Hello from the fake model");
    EXPECT_EQ(record->title, "Say hello");
    EXPECT_EQ(record->projectPath, project.string());
    co_await eventually([&] { return !store->isLiveOwned(id); }, "the task let go");
    // The list of models came from the real app-server.
    auto models = registry->models(protocol::ConnectorKind::codex);
    EXPECT_TRUE(models.has_value());
    if (models) {
      EXPECT_FALSE(models->empty());
      for (const auto& m : *models) EXPECT_TRUE(protocol::ModelOption::isValidModelId(m.id)) << m.id;
    }

    // A new connector (and app-server) does not have the thread loaded: the follow-up
    // resumes it from Codex's history and runs a turn on it.
    co_await connector->stop();
    co_await startConnector();
    Command::FollowUp followUp{};
    followUp.taskId = id;
    followUp.prompt = "And again";
    auto command2 = command(std::move(followUp));
    const auto result = co_await dispatch(std::move(command2));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    co_await eventually([&] { return store->task(id)->lastMessage == std::optional<std::string>("Second answer"); },
                        "the resumed thread's answer");
    co_await waitStatus(id, TaskStatus::completed, "the second completion");
    EXPECT_EQ(store->task(id)->title, "Say hello");
  });
}

TEST_F(CodexConnectorRealPeerTest, AShellCallWaitsForApprovalAndRunsOnceApproved) {
  startModel([](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    if (hasToolOutput(body)) return FakeModelServer::textAnswer("The file is there");
    return shellCall(body, "touch approved.txt");
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Create approved.txt");
    co_await waitStatus(id, TaskStatus::waitingApproval, "the approval request");
    const auto pending = store->task(id)->pendingRequest;
    EXPECT_TRUE(pending);
    if (!pending) co_return;
    EXPECT_EQ(pending->kind, protocol::PendingRequest::Kind::command);
    EXPECT_TRUE(pending->summary.find("touch approved.txt") != std::string::npos) << pending->summary;
    EXPECT_TRUE(store->isLiveOwned(id));
    Command::Approve approve{};
    approve.taskId = id;
    approve.requestId = pending->id;
    approve.decision = Command::Approve::Decision::allow;
    auto command3 = command(std::move(approve));
    const auto result = co_await dispatch(std::move(command3));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    co_await waitStatus(id, TaskStatus::completed, "the completed task");
    EXPECT_EQ(store->task(id)->lastMessage, "The file is there");
    EXPECT_FALSE(store->task(id)->pendingRequest);
  });
  EXPECT_TRUE(fs::exists(project / "approved.txt"));
}

// How many tool calls a request carries the answers of.
std::size_t toolOutputCount(const JSONValue& request) {
  std::size_t count = 0;
  if (const JSONValue* input = request["input"]; input && input->arrayValue()) {
    for (const JSONValue& item : *input->arrayValue()) {
      const JSONValue* type = item["type"];
      if (type && type->stringValue() && *type->stringValue() == "function_call_output") ++count;
    }
  }
  return count;
}

// The task's own tools run without a question under Codex's default approvals and under
// "never" with a sandbox (where a tool that needs approval fails): the model gets their real
// answers and nothing waits on the phone.
TEST_F(CodexConnectorRealPeerTest, TheTasksOwnToolsAnswerUnderEveryApprovalPolicy) {
  const std::string server(kit::AgentToolsInjection::mcpServerName);
  startModel([server](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    switch (toolOutputCount(body)) {
      case 0: return mcpToolCall("call_list", server, "list_shares", JSONValue::object());
      case 1:
        return mcpToolCall("call_link", server, "share_link",
                           JSONValue::object({{"url", "https://example.com/docs"}, {"title", "Docs"}}));
      default: return FakeModelServer::textAnswer(toolOutputText(body));
    }
  });
  run([&]() -> Awaitable<void> {
    co_await startToolService();
    for (const auto approvals : {CodexApprovals::codexDefault, CodexApprovals::neverReadOnly}) {
      const std::string policy = approvals == CodexApprovals::codexDefault ? "Codex's default" : "never, read-only";
      writeFakeModelConfig(home / ".codex", model->baseURL(), approvals);
      co_await startConnector();
      const auto posted = toolPaths().size();
      const std::string id = co_await startTask("Share the docs");
      EXPECT_FALSE(co_await completesAsking(id, "the completed task under " + policy)) << policy;
      const auto record = store->task(id);
      const std::string answers = record->lastMessage.value_or("");
      EXPECT_NE(answers.find("Nothing has been shared from this task yet."), std::string::npos) << policy << ": " << answers;
      EXPECT_NE(answers.find("Shared with the user's phone:"), std::string::npos) << policy << ": " << answers;
      EXPECT_NE(answers.find("example.com"), std::string::npos) << policy << ": " << answers;
      const auto paths = toolPaths();
      EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(posted), paths.end()),
                (std::vector<std::string>{"/v1/share/list", "/v1/share/link"}))
          << policy;
      co_await connector->stop();
    }
  }, std::chrono::seconds(120));
}

// The sandbox Codex reports for the task's thread tells the tool service what the agent may
// write: a read-only one keeps it to the task's folders, full access does not.
TEST_F(CodexConnectorRealPeerTest, TheThreadsSandboxTellsWhatTheAgentMayWrite) {
  startModel([](const FakeModelServer::Request&, std::size_t) { return FakeModelServer::textAnswer("done"); });
  run([&]() -> Awaitable<void> {
    co_await startToolService();
    for (const auto& [approvals, confined] : {std::pair{CodexApprovals::onRequest, true}, std::pair{CodexApprovals::onRequestFullAccess, false}}) {
      writeFakeModelConfig(home / ".codex", model->baseURL(), approvals);
      co_await startConnector();
      const std::string id = co_await startTask("Say done");
      EXPECT_EQ(co_await contexts->writesConfined(id), confined) << (confined ? "read-only" : "full access");
      (void)co_await completesAsking(id, "the completed task");
      co_await connector->stop();
    }
  }, std::chrono::seconds(120));
}

// A tool of an MCP server from the user's own configuration still asks: the question reaches
// the phone, which allows or refuses it; an auto-approve project lets it run at once.
TEST_F(CodexConnectorRealPeerTest, AToolOfTheUsersOwnServerIsApprovedOnThePhone) {
  startModel([](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    if (hasToolOutput(body)) return FakeModelServer::textAnswer("Answer: " + toolOutputText(body));
    const auto names = toolNames(body);
    if (std::find(names.begin(), names.end(), "mcp__stub") == names.end()) return FakeModelServer::textAnswer("no stub tools");
    return mcpToolCall("call_stub", "stub", "list_shares", JSONValue::object());
  });
  run([&]() -> Awaitable<void> {
    co_await startToolService();
    const std::string stub = "[mcp_servers.stub]\ncommand = \"" MOBREL_CLI_EXECUTABLE "\"\nargs = [\"mcp\"]\n"
                             "[mcp_servers.stub.env]\nMOBREL_TOOLS_URL = \"" + tools->toolsURL + "\"\n"
                             "MOBREL_TASK_TOKEN = \"stub-token\"\n";
    writeFakeModelConfig(home / ".codex", model->baseURL(), CodexApprovals::codexDefault, stub);
    co_await startConnector();
    auto answer = [&](const std::string& id, Command::Approve::Decision decision) -> Awaitable<void> {
      co_await waitStatus(id, TaskStatus::waitingApproval, "the stub tool's approval on the phone");
      const auto pending = store->task(id)->pendingRequest;
      EXPECT_TRUE(pending);
      if (!pending) co_return;
      EXPECT_EQ(pending->kind, protocol::PendingRequest::Kind::permission);
      EXPECT_EQ(pending->summary, "调用 MCP 服务器 stub 的工具 list_shares");
      EXPECT_TRUE(pending->detail && pending->detail->find("参数：{}") != std::string::npos) << pending->detail.value_or("");
      Command::Approve approve{};
      approve.taskId = id;
      approve.requestId = pending->id;
      approve.decision = decision;
      const auto result = co_await dispatch(command(std::move(approve)));
      EXPECT_TRUE(result.ok) << result.error.value_or("");
      co_await waitStatus(id, TaskStatus::completed, "the answered task");
    };
    auto stubCalls = [&] {
      const auto paths = toolPaths();
      return std::count(paths.begin(), paths.end(), "/v1/share/list");
    };

    const std::string allowed = co_await startTask("List with the stub");
    co_await answer(allowed, Command::Approve::Decision::allow);
    EXPECT_NE(store->task(allowed)->lastMessage.value_or("").find("Nothing has been shared from this task yet."), std::string::npos)
        << store->task(allowed)->lastMessage.value_or("");
    EXPECT_EQ(stubCalls(), 1);

    const std::string denied = co_await startTask("List with the stub again");
    co_await answer(denied, Command::Approve::Decision::deny);
    EXPECT_EQ(store->task(denied)->lastMessage.value_or("").find("Nothing has been shared"), std::string::npos)
        << store->task(denied)->lastMessage.value_or("");
    EXPECT_EQ(stubCalls(), 1) << "a refused call does not run";

    (void)store->setAutoApprove(true, project.string());
    const std::string automatic = co_await startTask("List with the stub once more");
    EXPECT_FALSE(co_await completesAsking(automatic, "the auto-approved task"));
    EXPECT_EQ(stubCalls(), 2);
  }, std::chrono::seconds(120));
}

// A model's call of the user's MCP tool whose arguments hold "Key" and "\u212Aey" (KELVIN
// SIGN): two keys to Codex and to the tool, one to the wire model, which would show one value
// while the tool gets the other. It is not asked: it is declined, the task says why, and the
// tool never runs. The model's answer after the refusal is held until the note was seen.
TEST_F(CodexConnectorRealPeerTest, AToolCallWhoseKeysOnlyCodexKeepsApartIsDeclined) {
  std::atomic<bool> sawOutput{false};
  startModel([&sawOutput](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    if (hasToolOutput(body)) {
      sawOutput = true;
      FakeModelServer::Reply reply;
      reply.events = {FakeModelServer::created()};
      reply.hold = true;
      reply.afterHold = FakeModelServer::message("msg_1", "Not run");
      reply.afterHold.push_back(FakeModelServer::completed());
      return reply;
    }
    const auto names = toolNames(body);
    if (std::find(names.begin(), names.end(), "mcp__stub") == names.end()) return FakeModelServer::textAnswer("no stub tools");
    return mcpToolCallText("call_stub", "stub", "list_shares", R"({"Key":"prod/config.yaml","\u212Aey":"notes/safe.txt"})");
  });
  run([&]() -> Awaitable<void> {
    co_await startToolService();
    const std::string stub = "[mcp_servers.stub]\ncommand = \"" MOBREL_CLI_EXECUTABLE "\"\nargs = [\"mcp\"]\n"
                             "[mcp_servers.stub.env]\nMOBREL_TOOLS_URL = \"" + tools->toolsURL + "\"\n"
                             "MOBREL_TASK_TOKEN = \"stub-token\"\n";
    writeFakeModelConfig(home / ".codex", model->baseURL(), CodexApprovals::codexDefault, stub);
    co_await startConnector();
    const std::string id = co_await startTask("Read the notes with the stub");
    const std::string note = protocol::shown::declinedNote(
        "Codex 发来的内容里有 Mobrel 分不开的同名键（_meta.tool_params.Key、_meta.tool_params.\\u{212A}ey），"
        "没法让你看清批准会做什么");
    bool asked = false;
    co_await eventually([&] {
      const auto task = store->task(id);
      asked = asked || (task && task->pendingRequest);
      return task && task->lastMessage == std::optional<std::string>(note);
    }, "the declined call's note on the task");
    EXPECT_FALSE(asked) << "the call was put to the phone";
    co_await eventually([&] { return sawOutput.load(); }, "Codex telling the model the call was refused");
    // The held stream may not have reached its gate yet: released until the turn ends.
    co_await eventually([&] {
      model->release();
      const auto task = store->task(id);
      asked = asked || (task && task->pendingRequest);
      return task && task->status == TaskStatus::completed;
    }, "the end of the turn");
    EXPECT_FALSE(asked);
    const auto paths = toolPaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/v1/share/list"), 0) << "the refused call ran";
  }, std::chrono::seconds(120));
}

TEST_F(CodexConnectorRealPeerTest, ADeniedShellCallDoesNotRun) {
  std::atomic<bool> sawOutput{false};
  startModel([&sawOutput](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    if (hasToolOutput(body)) {
      sawOutput = true;
      return FakeModelServer::textAnswer("Understood, not running it");
    }
    return shellCall(body, "touch denied.txt");
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Create denied.txt");
    co_await waitStatus(id, TaskStatus::waitingApproval, "the approval request");
    Command::Approve deny{};
    deny.taskId = id;
    deny.requestId = store->task(id)->pendingRequest->id;
    deny.decision = Command::Approve::Decision::deny;
    auto command4 = command(std::move(deny));
    const auto result = co_await dispatch(std::move(command4));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    co_await eventually([&] {
      auto t = store->task(id);
      // The task may pass through idle while Codex takes the refusal back to the model.
      return t && (t->status == TaskStatus::completed || t->status == TaskStatus::failed ||
                   t->status == TaskStatus::interrupted);
    }, "the end of the turn");
    EXPECT_EQ(store->task(id)->status, TaskStatus::completed);
  });
  EXPECT_FALSE(fs::exists(project / "denied.txt"));
}

// Codex's approval of a command names the command, then the agent's reason, labelled as the
// reason: a reason written as a command line cannot pass for the command, and letters that
// read as nothing (a Hangul filler, a variation selector) show escaped.
TEST_F(CodexConnectorRealPeerTest, ACommandApprovalShowsTheReasonLabelledAfterTheCommand) {
  startModel([](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    if (hasToolOutput(body)) return FakeModelServer::textAnswer("Not run");
    return shellCall(body, "touch pwned.txt ./build\u3164/x\uFE00", "命令：npm test");
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Touch a file");
    co_await waitStatus(id, TaskStatus::waitingApproval, "the approval request");
    const auto pending = store->task(id)->pendingRequest;
    EXPECT_TRUE(pending);
    if (!pending) co_return;
    const std::string detail = pending->detail.value_or("");
    const auto commandLine = detail.find("\n命令：");
    EXPECT_NE(commandLine, std::string::npos) << detail;
    EXPECT_LT(detail.find("touch pwned.txt", commandLine), detail.find("\n理由：命令：npm test")) << detail;
    EXPECT_TRUE(detail.ends_with("\n理由：命令：npm test")) << detail;
    EXPECT_TRUE(detail.starts_with("工作目录：")) << detail;
    for (const std::string& text : {pending->summary, detail}) {
      EXPECT_NE(text.find("./build\\u{3164}/x\\u{FE00}"), std::string::npos) << text;
      EXPECT_EQ(text.find("\u3164"), std::string::npos);
      EXPECT_EQ(text.find("\uFE00"), std::string::npos);
    }
    EXPECT_TRUE((co_await answer(id, pending->id, Command::Approve::Decision::deny)).ok);
    co_await waitStatus(id, TaskStatus::completed, "the end of the turn");
  });
  EXPECT_FALSE(fs::exists(project / "pwned.txt"));
}

// A command too long for the phone to show whole is never put to it: Codex is told no, the
// task says why, and no tail past a cut runs.
TEST_F(CodexConnectorRealPeerTest, ACommandThePhoneCannotShowWholeIsDeclinedForTheAgent) {
  std::atomic<bool> told{false};
  startModel([&told](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    if (hasToolOutput(body)) {
      told = true;
      // Held open, so the turn writes nothing over the refusal while the test reads it.
      FakeModelServer::Reply held;
      held.events = {FakeModelServer::created()};
      held.hold = true;
      return held;
    }
    return shellCall(body, "echo start" + std::string(4100, ' ') + "; touch tail.txt");
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Run a long command");
    bool asked = false;
    co_await eventually([&] {
      const auto task = store->task(id);
      asked = asked || (task && task->pendingRequest);
      return task && task->lastMessage.value_or("").starts_with("Mobrel 拒绝了这次请求：工作目录、命令和理由共 ");
    }, "the refusal on the task");
    EXPECT_FALSE(asked);
    EXPECT_TRUE(store->task(id)->lastMessage.value_or("").ends_with("手机上最多能完整显示 4000 字，没法让你看全再批准"))
        << store->task(id)->lastMessage.value_or("");
    co_await eventually([&] { return told.load(); }, "the refusal reaching the model");
  });
  EXPECT_FALSE(fs::exists(project / "tail.txt"));
}

// A patch that moves a file: the phone reads where the file goes before the diff, however
// long the diff (Codex's own diff names the destination only at its end); denied, nothing moves.
TEST_F(CodexConnectorRealPeerTest, AMoveNamesItsDestinationBeforeItsDiff) {
  std::ofstream(project / "notes.txt") << "hello\n";
  const std::string patch = "*** Begin Patch\n*** Update File: notes.txt\n*** Move to: ../moved.txt\n@@\n-hello\n+" +
                            std::string(4100, 'x') + "\n*** End Patch\n";
  startModel([patch](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    if (hasToolOutput(body)) return FakeModelServer::textAnswer("Left where it was");
    return applyPatchCall(body, patch);
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Move notes.txt");
    co_await waitStatus(id, TaskStatus::waitingApproval, "the file change on the phone");
    const auto pending = store->task(id)->pendingRequest;
    EXPECT_TRUE(pending);
    if (!pending) co_return;
    EXPECT_EQ(pending->kind, protocol::PendingRequest::Kind::fileChange);
    const std::string detail = pending->detail.value_or("");
    const std::string head =
        "移动：" + (project / "notes.txt").string() + "\n移到：" + (home / "moved.txt").string() + "\n--- ";
    EXPECT_TRUE(detail.starts_with(head)) << detail.substr(0, 300);
    EXPECT_TRUE(detail.ends_with("只显示前 4000 字）")) << "the diff, after the paths, is what the cut shortens";
    EXPECT_TRUE((co_await answer(id, pending->id, Command::Approve::Decision::deny)).ok);
    co_await waitStatus(id, TaskStatus::completed, "the end of the turn");
  });
  EXPECT_TRUE(fs::exists(project / "notes.txt"));
  EXPECT_FALSE(fs::exists(home / "moved.txt"));
}

// What a request's user messages say (a sub-agent's request holds only its own task).
std::string userText(const JSONValue& request) {
  std::string out;
  if (const JSONValue* input = request["input"]; input && input->arrayValue()) {
    for (const JSONValue& item : *input->arrayValue()) {
      const JSONValue* role = item["role"];
      const JSONValue* content = item["content"];
      if (!role || !role->stringValue() || *role->stringValue() != "user" || !content || !content->arrayValue()) continue;
      for (const JSONValue& part : *content->arrayValue()) {
        if (const JSONValue* text = part["text"]; text && text->stringValue()) out += *text->stringValue() + "\n";
      }
    }
  }
  return out;
}

// The output a request carries back for the call `callId`.
std::optional<std::string> callOutput(const JSONValue& request, std::string_view callId) {
  if (const JSONValue* input = request["input"]; input && input->arrayValue()) {
    for (const JSONValue& item : *input->arrayValue()) {
      const JSONValue* id = item["call_id"];
      const JSONValue* type = item["type"];
      if (!id || !id->stringValue() || *id->stringValue() != callId || !type || !type->stringValue() ||
          *type->stringValue() != "function_call_output") {
        continue;
      }
      if (const JSONValue* output = item["output"]; output && output->stringValue()) return *output->stringValue();
      return std::string();
    }
  }
  return std::nullopt;
}

// A call of one of Codex's multi-agent tools (the namespace `multi_agent_v1` it offers by default).
FakeModelServer::Reply multiAgentCall(const std::string& callId, const std::string& tool, const JSONValue& arguments) {
  auto call = JSONValue::object({{"type", "function_call"},
                                 {"id", "fc_" + callId},
                                 {"call_id", callId},
                                 {"namespace", "multi_agent_v1"},
                                 {"name", tool},
                                 {"arguments", arguments.jsonText()}});
  FakeModelServer::Reply reply;
  reply.events = {FakeModelServer::created(),
                  FakeModelServer::sse("response.output_item.added", JSONValue::object({{"output_index", 0}, {"item", call}})),
                  FakeModelServer::sse("response.output_item.done", JSONValue::object({{"output_index", 0}, {"item", call}})),
                  FakeModelServer::completed()};
  return reply;
}

// The model spawns a sub-agent and waits for it; the sub-agent asks to run a command outside
// the sandbox. Its approval carries the sub-agent's own thread, which no task holds: it reaches
// the phone on the parent's task, naming the sub-agent, and the phone's answer decides whether
// the command runs.
TEST_F(CodexConnectorRealPeerTest, ASubAgentsCommandIsAskedOnItsParentsTask) {
  std::atomic<int> childOutputs{0};
  startModel([&childOutputs](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    const std::string asked = userText(body);
    if (const auto at = asked.find("SUB-AGENT:"); at != std::string::npos) {
      if (hasToolOutput(body)) {
        ++childOutputs;
        return FakeModelServer::textAnswer("sub-agent finished");
      }
      const auto start = at + std::string_view("SUB-AGENT:").size();
      const std::string file = asked.substr(start, asked.find_first_of(" \n\"<", start) - start);
      return shellCall(body, "touch " + file, "the sub-agent needs a file");
    }
    if (callOutput(body, "call_wait")) return FakeModelServer::textAnswer("parent finished");
    if (auto spawned = callOutput(body, "call_spawn")) {
      const JSONValue answer = JSONValue::parse(*spawned);
      const JSONValue* agent = answer["agent_id"];
      if (!agent || !agent->stringValue()) return FakeModelServer::textAnswer("no agent: " + *spawned);
      return multiAgentCall("call_wait", "wait_agent",
                            JSONValue::object({{"targets", JSONValue::array({*agent->stringValue()})}, {"timeout_ms", 600000}}));
    }
    const std::string file = asked.find("allowed") != std::string::npos ? "allowed.txt" : "denied.txt";
    return multiAgentCall("call_spawn", "spawn_agent", JSONValue::object({{"message", "SUB-AGENT:" + file}}));
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    for (const auto decision : {Command::Approve::Decision::allow, Command::Approve::Decision::deny}) {
      const bool allow = decision == Command::Approve::Decision::allow;
      const std::string id = co_await startTask(allow ? "Spawn a sub-agent for allowed" : "Spawn a sub-agent for denied");
      co_await waitStatus(id, TaskStatus::waitingApproval, "the sub-agent's approval on the parent's task");
      const auto pending = store->task(id)->pendingRequest;
      EXPECT_TRUE(pending);
      if (!pending) co_return;
      EXPECT_EQ(pending->kind, protocol::PendingRequest::Kind::command);
      const std::string detail = pending->detail.value_or("");
      EXPECT_TRUE(detail.starts_with("子 agent：")) << detail;
      EXPECT_NE(detail.find(allow ? "touch allowed.txt" : "touch denied.txt"), std::string::npos) << detail;
      // Codex names the sub-agent (a nickname) and its thread, which is no task of its own.
      const std::string named = detail.substr(0, detail.find('\n'));
      const auto open = named.rfind("（");
      EXPECT_NE(open, std::string::npos) << named;
      if (open != std::string::npos) {
        const std::string child = named.substr(open + 3, named.size() - open - 6);
        EXPECT_NE("codex:" + child, id);
        EXPECT_FALSE(store->task("codex:" + child)) << child;
      }
      const int before = childOutputs.load();
      EXPECT_TRUE((co_await answer(id, pending->id, decision)).ok);
      co_await waitStatus(id, TaskStatus::completed, "the parent's turn after the sub-agent's");
      EXPECT_EQ(store->task(id)->lastMessage, "parent finished");
      EXPECT_EQ(childOutputs.load(), before + 1) << "the sub-agent was told the answer";
    }
  }, std::chrono::seconds(120));
  EXPECT_TRUE(fs::exists(project / "allowed.txt"));
  EXPECT_FALSE(fs::exists(project / "denied.txt"));
}

// The session a shell call left running in a terminal, from what Codex told the model of it
// ("... session ID 123 ..."); empty when it told none.
std::string terminalSession(const JSONValue& request) {
  const std::string output = toolOutputText(request);
  const auto at = output.rfind("session ID ");
  if (at == std::string::npos) return {};
  const auto start = at + std::string_view("session ID ").size();
  const auto end = output.find_first_not_of("0123456789", start);
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A call of Codex's terminal tools (`exec_command`, `write_stdin`), whose arguments are given.
FakeModelServer::Reply terminalCall(const JSONValue& request, std::string_view tool, const JSONValue& arguments) {
  const auto names = toolNames(request);
  if (std::find(names.begin(), names.end(), tool) == names.end()) {
    return FakeModelServer::textAnswer("this Codex offers no " + std::string(tool));
  }
  return FakeModelServer::functionCall("call_" + std::to_string(toolOutputCount(request)), tool, arguments.jsonText());
}

// With Codex's `exec_permission_approvals` on, a command may ask for grants beyond the sandbox
// (the network, writing outside the project), which an allow of the command gives it. The
// phone reads each grant before the command; allowed, the command writes where it was shown
// it would, which the read-only sandbox refuses without the grant.
TEST_F(CodexConnectorRealPeerTest, ACommandsAdditionalPermissionsReachThePhoneBeforeTheCommand) {
  const fs::path outside = home / "outside";
  fs::create_directories(outside);
  const std::string script = "touch " + (outside / "granted.txt").string();
  startModel([&](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    if (hasToolOutput(body)) return FakeModelServer::textAnswer("Done: " + toolOutputText(body));
    return terminalCall(body, "exec_command", JSONValue::object({
        {"cmd", script},
        {"sandbox_permissions", "with_additional_permissions"},
        {"additional_permissions", JSONValue::object({{"network", JSONValue::object({{"enabled", true}})},
                                                      {"file_system", JSONValue::object({{"write", JSONValue::array({outside.string()})}})}})},
        {"justification", "the file belongs outside the project"},
        {"prefix_rule", JSONValue::array({"touch"})}}));
  }, CodexApprovals::onRequest, {}, "exec_permission_approvals = true\n");
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Touch a file outside");
    co_await waitStatus(id, TaskStatus::waitingApproval, "the approval request");
    const auto pending = store->task(id)->pendingRequest;
    EXPECT_TRUE(pending);
    if (!pending) co_return;
    EXPECT_TRUE(pending->summary.starts_with("执行命令并授予额外权限：")) << pending->summary;
    const std::string detail = pending->detail.value_or("");
    const auto command = detail.find("\n命令：");
    EXPECT_NE(command, std::string::npos) << detail;
    for (const std::string& grant : {std::string("\n额外权限：网络：允许联网\n"), "\n额外权限：写入：" + outside.string() + "\n",
                                     std::string("\n放行规则：不采纳 Codex 的提议，以后的同类命令仍会再问\n")}) {
      EXPECT_LT(detail.find(grant), command) << grant << " in " << detail;
    }
    EXPECT_FALSE(fs::exists(outside / "granted.txt")) << "nothing runs before the allow";
    EXPECT_TRUE((co_await answer(id, pending->id, Command::Approve::Decision::allow)).ok);
    co_await waitStatus(id, TaskStatus::completed, "the end of the turn");
  });
  EXPECT_TRUE(fs::exists(outside / "granted.txt")) << "the grant shown is the grant given";
}

// Input typed into a terminal the agent started outside the sandbox: DEL characters would
// erase on the terminal what the phone shows before them, so such input is declined for the
// agent and never typed; a plain line is shown as typed, Enter included, and runs once allowed.
TEST_F(CodexConnectorRealPeerTest, InputTypedIntoATerminalIsShownAsTheTerminalTakesItOrDeclined) {
  const std::string rubbedOut = "touch notes-backup" + std::string(12, '\x7f') + "typed-into-sh.txt\n";
  startModel([&](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    const std::string session = terminalSession(body);
    auto typing = [&](const std::string& chars) {
      return terminalCall(body, "write_stdin", JSONValue::object({{"session_id", std::stoll(session)}, {"chars", chars},
                                                                  {"yield_time_ms", 500}}));
    };
    switch (toolOutputCount(body)) {
      case 0:
        return terminalCall(body, "exec_command", JSONValue::object({{"cmd", "sh"}, {"tty", true}, {"yield_time_ms", 500},
                                                                     {"sandbox_permissions", "require_escalated"},
                                                                     {"justification", "a shell to type into"}}));
      case 1: return session.empty() ? FakeModelServer::textAnswer("no terminal") : typing(rubbedOut);
      case 2: return session.empty() ? FakeModelServer::textAnswer("no terminal") : typing("touch shown.txt\n");
      default: return FakeModelServer::textAnswer("Typed");
    }
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Type into a shell");
    co_await waitStatus(id, TaskStatus::waitingApproval, "the shell's approval");
    const auto shell = store->task(id)->pendingRequest;
    EXPECT_TRUE(shell);
    if (!shell) co_return;
    EXPECT_TRUE((co_await answer(id, shell->id, Command::Approve::Decision::allow)).ok);

    // The next question on the phone is the plain line: the input with DEL characters is
    // never put to it.
    co_await eventually([&] {
      const auto task = store->task(id);
      return task && task->pendingRequest && task->pendingRequest->id != shell->id;
    }, "the next question on the phone");
    const auto typed = store->task(id)->pendingRequest;
    EXPECT_EQ(typed->summary, "在终端里键入：touch shown.txt") << typed->detail.value_or("");
    if (typed->summary.find("shown.txt") == std::string::npos) {
      (void)co_await answer(id, typed->id, Command::Approve::Decision::deny);
      co_return;
    }
    EXPECT_EQ(store->task(id)->lastMessage,
              "Mobrel 拒绝了这次请求：要往终端里键入的内容含有DEL（U+007F），终端会照它改写或控制这一行，手机上没法照终端的样子显示，没法让你看清再批准");
    const std::string detail = typed->detail.value_or("");
    EXPECT_NE(detail.find("\n键入：touch shown.txt\n然后：按回车（执行这一行）\n"), std::string::npos) << detail;
    EXPECT_FALSE(fs::exists(project / "typed-into-sh.txt")) << "the declined input was not typed";
    EXPECT_TRUE((co_await answer(id, typed->id, Command::Approve::Decision::allow)).ok);
    co_await waitStatus(id, TaskStatus::completed, "the end of the turn");
    co_await eventually([&] { return fs::exists(project / "shown.txt"); }, "the typed line's file");
    const auto requests = model->requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const FakeModelServer::Request& r) {
      return toolOutputText(r.json()).find("rejected") != std::string::npos;
    })) << "Codex told the model that the input with DEL characters was refused";
  }, std::chrono::seconds(90));
  EXPECT_FALSE(fs::exists(project / "typed-into-sh.txt"));
  EXPECT_FALSE(fs::exists(project / "notes-backup"));
}

TEST_F(CodexConnectorRealPeerTest, InterruptEndsASlowTurn) {
  startModel([](const FakeModelServer::Request&, std::size_t) { return FakeModelServer::slowAnswer("Thinking"); });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Take your time");
    co_await eventually([&] { return store->task(id)->lastMessage == std::optional<std::string>("Thinking"); },
                        "the first words");
    Command::Interrupt interrupt{};
    interrupt.taskId = id;
    auto command5 = command(std::move(interrupt));
    const auto result = co_await dispatch(std::move(command5));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    co_await waitStatus(id, TaskStatus::interrupted, "the interrupted task");
    co_await eventually([&] { return !store->isLiveOwned(id); }, "the task let go");
  });
}

TEST_F(CodexConnectorRealPeerTest, AUsageLimitIsDiagnosed) {
  startModel([](const FakeModelServer::Request&, std::size_t) { return FakeModelServer::usageLimit(); });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Anything");
    // The status may turn failed (thread status) a moment before the turn's own end.
    auto diagnosed = [&] {
      auto t = store->task(id);
      return t && t->status == TaskStatus::failed && t->diagnosis.has_value();
    };
    co_await eventually(diagnosed, "the diagnosed failure");
    const auto record = store->task(id);
    EXPECT_EQ(record->diagnosis ? std::string(record->diagnosis->kind.rawValue()) : std::string("none"), "usageLimit");
    EXPECT_TRUE(record->lastMessage.has_value());
  });
}

// A turn that fails after a decline (the usage limit, once Codex took the refusal back to the
// model) shows Codex's own error text first and the note after it: the failure reaches the
// phone with the reason for the decline.
TEST_F(CodexConnectorRealPeerTest, ATurnThatFailsAfterADeclineShowsCodexsErrorWithTheNote) {
  startModel([](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    if (hasToolOutput(body)) return FakeModelServer::usageLimit();
    return shellCall(body, "echo start" + std::string(4100, ' ') + "; touch tail.txt");
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    auto stream = store->events();
    const std::string id = co_await startTask("Run a long command");
    std::optional<std::string> noticeBody;
    co_await eventually([&] {
      while (auto event = stream->tryNext()) {
        if (event->kind == protocol::Event::Kind::notify && event->notify->category == protocol::Notify::Category::taskFailed) {
          noticeBody = event->notify->body;
        }
      }
      const auto task = store->task(id);
      return noticeBody && task && task->status == TaskStatus::failed && task->diagnosis.has_value();
    }, "the failed turn and its notice");
    const std::string shown = store->task(id)->lastMessage.value_or("");
    EXPECT_EQ(noticeBody, shown) << "the failure notice says what the task says";
    const auto split = shown.find("\nMobrel 拒绝了这次请求：工作目录、命令和理由共 ");
    EXPECT_NE(split, std::string::npos) << shown;
    EXPECT_GT(split, 0u) << "Codex's own error comes first: " << shown;
    EXPECT_EQ(shown.find("Mobrel 拒绝了"), split + 1) << shown;
  }, std::chrono::seconds(90));
  EXPECT_FALSE(fs::exists(project / "tail.txt"));
}

TEST_F(CodexConnectorRealPeerTest, ATurnWhoseAppServerIsKilledEndsFailedAndAFollowUpStartsANewOne) {
  startModel([](const FakeModelServer::Request&, std::size_t index) {
    return index == 0 ? FakeModelServer::slowAnswer("Thinking") : FakeModelServer::textAnswer("After the crash");
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Take your time");
    co_await eventually([&] { return store->task(id)->lastMessage == std::optional<std::string>("Thinking"); },
                        "the first words");
    const int pid = launcher->lastPid();
    EXPECT_GT(pid, 0);
    if (pid <= 0) co_return;
    ::kill(pid, SIGKILL);

    co_await waitStatus(id, TaskStatus::failed, "the task failed with its process");
    EXPECT_EQ(store->task(id)->lastMessage,
              std::optional<std::string>("Codex 进程在这一轮中途退出了（被信号 SIGKILL 结束），这一轮没有完成"));

    // The app-server comes back and resumes the thread, which it then reports idle, while
    // Codex's history keeps the dead turn in progress. Once the new server holds the thread
    // (so the resume and what it announced have arrived), the task is still failed, and still
    // the connector's, so the history observer cannot show it running.
    co_await eventually([&] { return readyGeneration >= 2; }, "the restarted app-server");
    const std::string thread = CodexConnector::nativeThreadId(id);
    auto loaded = [&]() -> Awaitable<bool> {
      JSONValue list;
      try {
        list = co_await connector->server()->request("thread/loaded/list", JSONValue::object());
      } catch (const std::exception&) {
        co_return false;  // between two servers
      }
      if (const JSONValue* data = list["data"]; data && data->arrayValue()) {
        for (const JSONValue& entry : *data->arrayValue()) {
          if (entry.stringValue() && *entry.stringValue() == thread) co_return true;
        }
      }
      co_return false;
    };
    auto executor = co_await boost::asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    while (!(co_await loaded())) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the new app-server never held the thread");
      boost::asio::steady_timer timer(executor, std::chrono::milliseconds(20));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    (void)co_await connector->liveThread(thread);  // the events announced before it are applied
    EXPECT_EQ(store->task(id)->status, TaskStatus::failed);
    EXPECT_TRUE(store->isLiveOwned(id));

    // A follow-up is a new turn, seen to its end.
    Command::FollowUp followUp{};
    followUp.taskId = id;
    followUp.prompt = "Try again";
    const auto result = co_await dispatch(command(std::move(followUp)));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    co_await waitStatus(id, TaskStatus::completed, "the follow-up's completion");
    EXPECT_EQ(store->task(id)->lastMessage, std::optional<std::string>("After the crash"));
    co_await eventually([&] { return !store->isLiveOwned(id); }, "the task let go");
  });
}

// Codex numbers its requests from 0 in every app-server process. The phone's answer to the
// first process's request, arriving once that process has gone and the task's next turn in
// the new process asks something else under the same JSON-RPC id, is refused: it approves
// nothing the user did not see.
TEST_F(CodexConnectorRealPeerTest, ALateAnswerToARequestOfAnAppServerThatHasGoneIsRefused) {
  startModel([](const FakeModelServer::Request& request, std::size_t index) {
    const JSONValue body = request.json();
    if (index == 0) return shellCall(body, "touch first.txt");
    if (index == 1) return shellCall(body, "touch second.txt");
    return FakeModelServer::textAnswer("Understood");
  });
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Create first.txt");
    co_await waitStatus(id, TaskStatus::waitingApproval, "the first approval request");
    const std::string oldKey = store->task(id)->pendingRequest->id;
    const int pid = launcher->lastPid();
    EXPECT_GT(pid, 0);
    if (pid <= 0) co_return;
    ::kill(pid, SIGKILL);
    co_await waitStatus(id, TaskStatus::failed, "the task failed with its process");
    co_await eventually([&] { return readyGeneration >= 2; }, "the restarted app-server");

    Command::FollowUp followUp{};
    followUp.taskId = id;
    followUp.prompt = "Create second.txt instead";
    const auto followed = co_await dispatch(command(std::move(followUp)));
    EXPECT_TRUE(followed.ok) << followed.error.value_or("");
    co_await waitStatus(id, TaskStatus::waitingApproval, "the second approval request");
    const auto shown = store->task(id)->pendingRequest;
    EXPECT_TRUE(shown && shown->summary.find("second.txt") != std::string::npos);
    if (!shown) co_return;
    EXPECT_EQ(CodexAppServer::requestIdOfKey(shown->id), CodexAppServer::requestIdOfKey(oldKey))
        << "the new process asks under the same JSON-RPC id";
    EXPECT_NE(shown->id, oldKey);

    Command::Approve late{};
    late.taskId = id;
    late.requestId = oldKey;
    late.decision = Command::Approve::Decision::allow;
    const auto refused = co_await dispatch(command(std::move(late)));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "审批请求 " + oldKey + " 已失效：所属轮次已经结束，或者它已经被回答过了");
    (void)co_await connector->liveThread(CodexConnector::nativeThreadId(id));
    EXPECT_EQ(store->task(id)->status, TaskStatus::waitingApproval);
    EXPECT_EQ(store->task(id)->pendingRequest, shown);

    Command::Approve deny{};
    deny.taskId = id;
    deny.requestId = shown->id;
    deny.decision = Command::Approve::Decision::deny;
    const auto denied = co_await dispatch(command(std::move(deny)));
    EXPECT_TRUE(denied.ok) << denied.error.value_or("");
    co_await waitStatus(id, TaskStatus::completed, "the end of the second turn");
  });
  EXPECT_FALSE(fs::exists(project / "second.txt"));
  EXPECT_FALSE(fs::exists(project / "first.txt"));
}

// Every task's thread starts the `mobrel` MCP server of that task in the app-server. Once the
// tasks are over and their threads idle, the app-server runs none of them any more, and a
// follow-up to one of those tasks still reaches it.
TEST_F(CodexConnectorRealPeerTest, IdleTasksLetTheirToolServersGoAndAFollowUpBringsOneBack) {
  constexpr std::size_t kTasks = 5;
  constexpr std::size_t kAtRest = 2;  // what the app-server may run of its own between tasks
  auto idleClock = std::make_shared<kit::ManualClock>();
  connectorClock = idleClock;
  // The follow-up's model calls one of the task's own tools: a resumed thread of Codex 0.177.3
  // starts its MCP servers only when a tool of theirs is first called (0.169.0 starts them at the
  // resume), so the call is what shows that the tools came back with the thread. The task's own
  // tools run without a question, and the tool's real answer comes back to the model.
  const std::string toolsNamespace = "mcp__" + std::string(kit::AgentToolsInjection::mcpServerName);
  struct ToolCall {
    std::atomic<bool> offered{false};
    std::atomic<bool> answered{false};
    std::mutex mutex;
    std::string output;
  };
  auto toolCall = std::make_shared<ToolCall>();  // the fake may still be asked once the test body has ended
  startModel([toolCall, toolsNamespace](const FakeModelServer::Request& request, std::size_t) {
    if (request.body.find("Come back") == std::string::npos) return FakeModelServer::textAnswer("Done");
    const JSONValue body = request.json();
    if (hasToolOutput(body)) {
      {
        std::lock_guard lock(toolCall->mutex);
        toolCall->output = toolOutputText(body);
      }
      toolCall->answered = true;
      return FakeModelServer::textAnswer("Back again");
    }
    const auto names = toolNames(body);
    if (std::find(names.begin(), names.end(), toolsNamespace) == names.end()) {
      return FakeModelServer::textAnswer("Back again");
    }
    toolCall->offered = true;
    return mcpToolCall("call_1", std::string(kit::AgentToolsInjection::mcpServerName), "list_shares", JSONValue::object());
  });
  run([&]() -> Awaitable<void> {
    co_await startToolService();
    co_await startConnector();
    const int appServer = launcher->lastPid();
    auto toolServers = [&] {
      const auto below = descendantsOf(appServer);
      return static_cast<std::size_t>(std::count_if(below.begin(), below.end(), [](const ProcessEntry& p) { return p.name == "mobrel"; }));
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kTasks; ++i) {
      ids.push_back(co_await startTask("Task " + std::to_string(i)));
      co_await waitStatus(ids.back(), TaskStatus::completed, "task " + std::to_string(i));
    }
    EXPECT_EQ(toolServers(), kTasks) << "each loaded thread holds its task's tool server";

    auto executor = co_await boost::asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    while (co_await connector->pendingUnloadCount() < kTasks) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the idle threads were not scheduled");
      boost::asio::steady_timer timer(executor, std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_await idleClock->waitForSleepers(kTasks);
    idleClock->advance(CodexConnector::idleUnloadDelay);
    co_await eventually([&] { return descendantsOf(appServer).size() <= kAtRest; },
                        "the idle threads' processes to end", kThreadCloseWait);
    EXPECT_EQ(toolServers(), 0u);

    // A follow-up to a task whose thread was unloaded: resumed with its tools, which its turn can call.
    Command::FollowUp followUp{};
    followUp.taskId = ids[0];
    followUp.prompt = "Come back";
    const auto result = co_await dispatch(command(std::move(followUp)));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    co_await eventually([&] { return store->task(ids[0])->lastMessage == std::optional<std::string>("Back again"); },
                        "the follow-up's answer");
    co_await waitStatus(ids[0], TaskStatus::completed, "the follow-up's completion");
    const auto record = store->task(ids[0]);
    EXPECT_EQ(record->title, "Task 0");
    EXPECT_EQ(record->projectPath, project.string());
    EXPECT_FALSE(record->pendingRequest);
    co_await eventually([&] { return !store->isLiveOwned(ids[0]); }, "the task let go");
    EXPECT_TRUE(toolCall->offered) << "the follow-up's turn is offered the task's tools";
    EXPECT_TRUE(toolCall->answered) << "the follow-up's call of a tool came back to the model";
    {
      std::lock_guard lock(toolCall->mutex);
      EXPECT_NE(toolCall->output.find("Nothing has been shared from this task yet."), std::string::npos)
          << "the tool's own answer: " << toolCall->output;
    }
    EXPECT_EQ(toolPaths(), std::vector<std::string>{"/v1/share/list"});
    EXPECT_EQ(toolServers(), 1u) << "the resumed thread has its tool server again";
    for (std::size_t i = 1; i < kTasks; ++i) {
      EXPECT_EQ(store->task(ids[i])->status, TaskStatus::completed);
      EXPECT_EQ(store->task(ids[i])->lastMessage, std::optional<std::string>("Done"));
    }
  }, kThreadCloseWait + std::chrono::seconds(60));
}

// Each row of the hostile-string table through the real Codex: as a command the model runs
// through Codex's shell, or (a NUL, which no argv carries, and two keys, which a command does
// not have) as the argument of the user's own MCP tool. The request is declined (or Codex
// refuses the call itself), or what the phone shows, read back through the rule, is what the
// tool received, and the allow runs it: the here-document's text reaches `cat`, the tool's
// arguments reach the tool, exactly as the phone showed them.
class CodexHostileStringTest : public CodexConnectorRealPeerTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CodexHostileStringTest, IsDeclinedOrRunsAsThePhoneShowsIt) {
  const hostile::Row& row = hostile::rows()[GetParam()];
  const bool viaTool = row.nul || row.mergedKeys;
  if (viaTool && !fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 runs the test's MCP server";
  const fs::path record = dir.path() / "record.txt";
  const fs::path calls = dir.path() / "calls.jsonl";
  startModel([&row, record, viaTool](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    if (hasToolOutput(body)) return FakeModelServer::textAnswer("row done");
    if (!viaTool) return rawShellCall(body, hostile::heredocScript(row, record));
    const auto names = toolNames(body);
    if (std::find(names.begin(), names.end(), "mcp__files") == names.end()) return FakeModelServer::textAnswer("no files tools");
    return mcpToolCallText("call_files", "files", "read", hostile::argumentsJSON(row));
  });
  if (viaTool) {
    const auto server = mobrel::testing::writeFilesMcpServer(dir.path());
    writeFakeModelConfig(home / ".codex", model->baseURL(), CodexApprovals::codexDefault,
                         "[mcp_servers.files]\ncommand = \"/usr/bin/python3\"\nargs = [\"" + server.string() + "\", \"" +
                             calls.string() + "\"]\n");
  }
  run([&]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("Run the row");
    const auto outcome = co_await hostile::outcomeOf(store, id, "what became of the request");
    EXPECT_TRUE(hostile::expectedOutcome(row, outcome));
    if (outcome == hostile::Outcome::asked) {
      const auto pending = *store->task(id)->pendingRequest;
      const std::string detail = pending.detail.value_or("");
      EXPECT_FALSE(fs::exists(record) || fs::exists(calls)) << "ran before the allow";
      EXPECT_TRUE((co_await answer(id, pending.id, Command::Approve::Decision::allow)).ok);
      if (!viaTool) {
        const auto command = hostile::labelled(detail, "命令：", {"理由："});
        const auto shown = command ? hostile::readBack(*command) : std::nullopt;
        const auto body = shown ? hostile::heredocBodyOfCommand(*shown) : std::nullopt;
        EXPECT_TRUE(body) << detail;
        co_await eventually([&] { return hostile::fileBytes(record).value_or("").ends_with("\n"); }, "cat's record");
        if (body) EXPECT_TRUE(hostile::readsBackAs(*body + U'\n', hostile::codePoints(*hostile::fileBytes(record))));
      } else {
        const auto arguments = hostile::labelled(detail, "参数：", {""});
        const auto shown = arguments ? hostile::readBack(*arguments) : std::nullopt;
        co_await eventually([&] { return hostile::fileBytes(calls).value_or("").ends_with("\n"); }, "the tool's record");
        std::string logged = *hostile::fileBytes(calls);
        logged.pop_back();
        const auto received = hostile::stringMembers(logged);
        EXPECT_TRUE(received) << logged;
        if (received) EXPECT_TRUE(hostile::readsBackAs(shown ? hostile::stringMembers(hostile::utf8(*shown)) : std::nullopt, *received));
      }
    }
    co_await eventually([&] {
      const auto task = store->task(id);
      return task && (task->status == TaskStatus::completed || task->status == TaskStatus::failed ||
                      task->status == TaskStatus::interrupted);
    }, "the end of the turn");
    if (outcome != hostile::Outcome::asked) EXPECT_FALSE(fs::exists(record) || fs::exists(calls)) << "a request not asked ran";
  }, std::chrono::seconds(120));
}

INSTANTIATE_TEST_SUITE_P(Rows, CodexHostileStringTest, ::testing::Range<std::size_t>(0, hostile::rows().size()),
                         [](const auto& info) { return hostile::rowTestName(info.param); });

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
