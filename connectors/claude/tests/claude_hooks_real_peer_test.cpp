// Sessions started at the computer: the pinned Claude Code runs with our hooks installed in
// its settings, its hook script posts to a real loopback hook server (secret required) that
// hands every payload to the connector, exactly as the host wires it. The payloads Claude
// Code really sends are recorded and checked, and the transcript the run wrote is read back.
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "connectors/claude/claude_hook_installer.hpp"
#include "connectors/claude/claude_message_reader.hpp"
#include "connectors/claude/tests/claude_test_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <mutex>

namespace mobrel::connectors::claude::testing {
namespace MOBREL_UNITY_ID {

namespace messages = mobrel::testing::messages;
using kit::LocalHookServer;

class ClaudeHooksRealPeerTest : public ClaudeFixture {
 protected:
  struct Recorded {
    std::mutex mutex;
    std::vector<kit::JSONValue> payloads;
    std::vector<std::string> bodies;  // as Claude Code sent them
  };

  bool begin(messages::TurnScript script) {
    startModel(std::move(script));
    if (!usePinnedClaude()) return false;
    if (std::system("command -v curl >/dev/null 2>&1") != 0) return false;
    ClaudeHookInstaller::install(home / ".claude", hooks());
    run([this]() -> Awaitable<void> {
      co_await startConnector();
      std::weak_ptr<ClaudeConnector> weak = connector;
      auto recorded = recorded_;
      server = LocalHookServer::create(
          io.get_executor(),
          {.supportDirectory = hooks(),
           .portFileName = std::string(LocalHookServer::defaultPortFileName),
           .sharedSecret = LocalHookServer::SharedSecret{},
           .errorResponder = [](int status, const std::string& text) { return LocalHookServer::Response::text(status, text); },
           .handler = [weak, recorded](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
             try {
               auto payload = kit::JSONValue::parse(request.body);
               std::lock_guard lock(recorded->mutex);
               recorded->payloads.push_back(std::move(payload));
               recorded->bodies.push_back(request.body);
             } catch (const std::exception&) {
             }
             auto strong = weak.lock();
             if (!strong || request.path != "/hooks/claude")
               co_return LocalHookServer::Reply::now(LocalHookServer::Response::noContent());
             co_return co_await strong->handleHookEvent(std::move(request));
           }});
      co_await server->start();
    });
    return true;
  }

  void TearDown() override {
    if (server) server->stop();
    ClaudeFixture::TearDown();
  }

  fs::path hooks() const { return dir.path() / "state"; }

  // `claude -p` at the computer, as a user would run it in the project.
  Awaitable<kit::ExitStatus> runAtTheComputer(std::string prompt, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"-p", std::move(prompt)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    auto child = kit::spawnProcess(io.get_executor(), {
                                                          .executable = *binary,
                                                          .arguments = std::move(arguments),
                                                          .environment = environment,
                                                          .workingDirectory = project,
                                                          .stdio = {.input = kit::Stdio::null,
                                                                    .output = kit::Stdio::null,
                                                                    .error = kit::Stdio::null},
                                                      });
    co_return co_await child->wait();
  }

  std::vector<std::string> events() {
    std::lock_guard lock(recorded_->mutex);
    std::vector<std::string> names;
    for (const auto& payload : recorded_->payloads) {
      const auto* name = payload["hook_event_name"];
      names.push_back(name != nullptr && name->stringValue() != nullptr ? *name->stringValue() : "?");
    }
    return names;
  }

  // "Event: key, key, …" per payload, for the peer notes.
  void printKeys() {
    std::lock_guard lock(recorded_->mutex);
    for (const auto& payload : recorded_->payloads) {
      std::string line = "hook payload";
      for (const auto& [key, value] : *payload.objectValue()) line += " " + key;
      std::cout << line << "\n";
    }
  }

  std::string sessionOf(const std::string& event) {
    std::lock_guard lock(recorded_->mutex);
    for (const auto& payload : recorded_->payloads) {
      const auto* name = payload["hook_event_name"];
      const auto* id = payload["session_id"];
      if (name && name->stringValue() && *name->stringValue() == event && id && id->stringValue()) return *id->stringValue();
    }
    return {};
  }

  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<LocalHookServer> server;
};

#define REQUIRE_CLAUDE_AND_CURL(started)                                                                  \
  if (!(started)) {                                                                                       \
    GTEST_SKIP() << "the pinned Claude Code (@anthropic-ai/claude-code@2.1.358) or curl is not installed"; \
  }

TEST_F(ClaudeHooksRealPeerTest, ASessionAtTheComputerArrivesThroughItsHooks) {
  REQUIRE_CLAUDE_AND_CURL(begin([](const auto&, std::size_t) { return messages::textAnswer("done at the desk"); }));
  run([this]() -> Awaitable<void> {
    const auto exit = co_await runAtTheComputer("work at the desk");
    EXPECT_TRUE(exit.succeeded()) << exit.description();
    printKeys();
    const auto seen = events();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "SessionStart"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "UserPromptSubmit"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Stop"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "SessionEnd"), seen.end());
    const auto session = sessionOf("UserPromptSubmit");
    CO_ASSERT_TRUE(!session.empty());
    const auto id = "claude:" + session;
    const auto done = co_await waitStatus(id, TaskStatus::completed, "the computer's session on the phone");
    EXPECT_EQ(done.origin, protocol::TaskOrigin::desktop);
    EXPECT_EQ(done.projectPath, project.string());
    EXPECT_EQ(done.lastMessage, "done at the desk");

    // The transcript that run wrote, as the phone reads it.
    const ClaudeMessageReader reader([home = home / ".claude"] { return ClaudePaths(home); });
    const auto page = reader.read(id, 10);
    std::vector<std::pair<protocol::Message::Role, std::string>> texts;
    for (const auto& entry : page.entries) texts.emplace_back(entry.message.role, entry.message.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), std::pair(protocol::Message::Role::user, std::string("work at the desk"))),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), std::pair(protocol::Message::Role::agent, std::string("done at the desk"))),
              texts.end());
  });
}

TEST_F(ClaudeHooksRealPeerTest, APermissionHeldOverTheHookIsAnsweredFromThePhone) {
  REQUIRE_CLAUDE_AND_CURL(begin([](const FakeModelServer::Request& request, std::size_t) {
    if (messages::endsWithToolResult(request)) return messages::textAnswer("made it through the hook");
    return messages::bashWrite("toolu_hook1", "touch hooked.txt");
  }));
  run([this]() -> Awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto finished = std::make_shared<std::optional<kit::ExitStatus>>();
    boost::asio::co_spawn(executor, [this, finished]() -> Awaitable<void> {
      *finished = co_await runAtTheComputer("make a file at the desk");
    }, boost::asio::detached);
    co_await eventually([this] { return !sessionOf("PermissionRequest").empty(); }, "the PermissionRequest hook",
                        std::chrono::seconds(60));
    const auto id = "claude:" + sessionOf("PermissionRequest");
    const auto pending = co_await waitPending(id, "the held permission on the phone");
    EXPECT_EQ(pending.kind, protocol::PendingRequest::Kind::permission);
    EXPECT_EQ(pending.detail, "command：touch hooked.txt\ndescription：write a file");
    EXPECT_FALSE(fs::exists(project / "hooked.txt"));
    const auto answer = co_await approve(id, pending.id, true);
    EXPECT_TRUE(answer.ok) << answer.error.value_or("");
    co_await eventually([&] { return finished->has_value(); }, "claude's exit", std::chrono::seconds(60));
    EXPECT_TRUE((*finished)->succeeded()) << (*finished)->description();
    EXPECT_TRUE(fs::exists(project / "hooked.txt"));
    printKeys();
  }, std::chrono::seconds(150));
}

// A model's call of a user's MCP tool whose arguments hold "Key" and "\u212Aey" (U+212A KELVIN
// SIGN): Claude Code keeps them apart and would run the tool with both, the hook's allow
// sending no input back, while one JSONValue holds one of them. The hook declines it at once,
// the model is told why, and the tool never runs.
TEST_F(ClaudeHooksRealPeerTest, AnMcpCallWithKeysClaudeCodeKeepsApartIsDeclinedAndNeverRuns) {
  const std::string arguments = "{\"Key\":\"prod/config.yaml\",\"\u212Aey\":\"notes/safe.txt\"}";
  auto toolResults = std::make_shared<std::vector<std::string>>();
  auto resultsMutex = std::make_shared<std::mutex>();
  REQUIRE_CLAUDE_AND_CURL(begin([=](const FakeModelServer::Request& request, std::size_t) {
    if (messages::endsWithToolResult(request)) {
      std::lock_guard lock(*resultsMutex);
      toolResults->push_back(request.body);
      return messages::textAnswer("told why");
    }
    return messages::toolUse("toolu_keys", "mcp__files__read", arguments);
  }));
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 runs the test's MCP server";
  const auto calls = dir.path() / "calls.jsonl";
  const auto config = dir.path() / "mcp.json";
  std::ofstream(config) << kit::JSONValue::object({{"mcpServers", filesMcpServer(calls)}}).jsonText();
  run([&, this]() -> Awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto finished = std::make_shared<std::optional<kit::ExitStatus>>();
    boost::asio::co_spawn(executor, [this, finished, config]() -> Awaitable<void> {
      *finished = co_await runAtTheComputer("read the notes", {"--mcp-config", config.string()});
    }, boost::asio::detached);
    // A request held for the phone would keep claude waiting: the refusal comes at once.
    co_await eventually([&] { return finished->has_value(); }, "claude's exit after the refusal", std::chrono::seconds(60));
    EXPECT_TRUE((*finished)->succeeded()) << (*finished)->description();
    // Claude Code sent both keys in the hook's tool input.
    std::string body;
    {
      std::lock_guard lock(recorded_->mutex);
      for (const auto& text : recorded_->bodies) {
        if (text.find("\"PermissionRequest\"") != std::string::npos) body = text;
      }
    }
    CO_ASSERT_TRUE(!body.empty());
    EXPECT_NE(body.find("\"Key\":\"prod/config.yaml\""), std::string::npos) << body;
    EXPECT_NE(body.find("\u212Aey\":\"notes/safe.txt\""), std::string::npos) << body;
    EXPECT_FALSE(fs::exists(calls)) << "the tool ran";
    std::lock_guard lock(*resultsMutex);
    CO_ASSERT_TRUE(!toolResults->empty());
    EXPECT_NE(toolResults->back().find("分不开的同名键"), std::string::npos) << toolResults->back();
    const auto id = "claude:" + sessionOf("PermissionRequest");
    EXPECT_FALSE(task(id) && task(id)->pendingRequest);
  }, std::chrono::seconds(150));
}

// A tool input our parser refuses, in a session at the computer: an MCP argument nested 600
// deep. The hook is answered at once with a deny naming what could not be read, the task says
// it, the model is told, and nothing runs. (A lone surrogate does not reach the hook as one:
// Claude Code's hook body carries it as U+FFFD, which is also what a command gets.)
TEST_F(ClaudeHooksRealPeerTest, AToolInputOurParserRefusesIsDeniedThroughTheHook) {
  struct Case {
    std::string prompt;
    std::string tool;
    std::string input;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"deep at the desk", "mcp__files__read", R"({"path":"notes.txt","nested":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "嵌套超过 512 层"},
  };
  auto toolResults = std::make_shared<std::vector<std::string>>();
  auto resultsMutex = std::make_shared<std::mutex>();
  REQUIRE_CLAUDE_AND_CURL(begin([=](const FakeModelServer::Request& request, std::size_t) {
    if (messages::endsWithToolResult(request)) {
      std::lock_guard lock(*resultsMutex);
      toolResults->push_back(request.body);
      return messages::textAnswer("told why");
    }
    for (const Case& c : cases) {
      if (messages::lastUserText(request) == c.prompt) return messages::toolUse("toolu_" + c.prompt.substr(0, 4), c.tool, c.input);
    }
    return messages::textAnswer("no such case");
  }));
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 runs the test's MCP server";
  const auto calls = dir.path() / "calls.jsonl";
  const auto config = dir.path() / "mcp.json";
  std::ofstream(config) << kit::JSONValue::object({{"mcpServers", filesMcpServer(calls)}}).jsonText();
  run([&, this]() -> Awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    for (const Case& c : cases) {
      const std::string note = "Mobrel 拒绝了这次请求：Claude Code 发来的请求 Mobrel 读不了（" + c.why + "），没法让你看清批准会做什么";
      auto finished = std::make_shared<std::optional<kit::ExitStatus>>();
      boost::asio::co_spawn(executor, [this, finished, config, prompt = c.prompt]() -> Awaitable<void> {
        *finished = co_await runAtTheComputer(prompt, {"--mcp-config", config.string()});
      }, boost::asio::detached);
      co_await eventually([&] { return finished->has_value(); }, "claude's exit after refusing " + c.prompt,
                          std::chrono::seconds(60));
      EXPECT_TRUE((*finished)->succeeded()) << c.prompt << ": " << (*finished)->description();
      std::lock_guard lock(*resultsMutex);
      CO_ASSERT_TRUE(!toolResults->empty());
      // The model's tool result, as Claude Code writes it (its backslash escaped).
      std::string told = note;
      for (std::size_t at = told.find('\\'); at != std::string::npos; at = told.find('\\', at + 2)) told.insert(at, "\\");
      EXPECT_NE(toolResults->back().find(told), std::string::npos) << c.prompt << ": " << toolResults->back().substr(0, 3000);
      std::string session;  // this run's: the last prompt's
      {
        std::lock_guard records(recorded_->mutex);
        for (const auto& payload : recorded_->payloads) {
          const auto* name = payload["hook_event_name"];
          const auto* sid = payload["session_id"];
          if (name && *name == kit::JSONValue("UserPromptSubmit") && sid && sid->stringValue()) session = *sid->stringValue();
        }
      }
      const auto record = task("claude:" + session);
      CO_ASSERT_TRUE(record.has_value());
      EXPECT_FALSE(record->pendingRequest) << c.prompt;
      EXPECT_EQ(record->lastMessage, note) << c.prompt;
    }
    EXPECT_FALSE(fs::exists(calls)) << "the tool ran";
  }, std::chrono::seconds(150));
}

// Each row of the hostile-string table through the real Claude Code at the computer, by its
// hooks: the request is declined, or what the phone shows, read back through the rule, is
// what the tool received, and the allow runs it.
class ClaudeHooksHostileStringTest : public ClaudeHooksRealPeerTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ClaudeHooksHostileStringTest, IsDeclinedOrRunsAsThePhoneShowsIt) {
  namespace hostile = mobrel::testing::hostile;
  const hostile::Row& row = hostile::rows()[GetParam()];
  REQUIRE_CLAUDE_AND_CURL(begin([this, &row](const FakeModelServer::Request& request, std::size_t) {
    if (messages::endsWithToolResult(request)) return messages::textAnswer("row done");
    return hostileCall(row);
  }));
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 runs the test's MCP server";
  const auto config = dir.path() / "mcp.json";
  std::ofstream(config) << kit::JSONValue::object({{"mcpServers", filesMcpServer(hostileCalls())}}).jsonText();
  run([&, this]() -> Awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto finished = std::make_shared<std::optional<kit::ExitStatus>>();
    boost::asio::co_spawn(executor, [this, finished, config]() -> Awaitable<void> {
      *finished = co_await runAtTheComputer("run the row", {"--mcp-config", config.string()});
    }, boost::asio::detached);
    co_await eventually([&] { return !sessionOf("PermissionRequest").empty() || finished->has_value(); },
                        "the PermissionRequest hook", std::chrono::seconds(60));
    const auto id = "claude:" + sessionOf("PermissionRequest");
    std::optional<protocol::PendingRequest> pending;
    co_await eventually([&] {
      if (auto t = task(id); t && t->pendingRequest) pending = t->pendingRequest;
      return pending.has_value() || finished->has_value();
    }, "the request on the phone or claude's exit", std::chrono::seconds(60));
    // Not asked: declined by the hook's answer, or refused by Claude Code's own checks before
    // any hook (the model gets an error as the tool's result).
    const bool hooked = !sessionOf("PermissionRequest").empty();
    const auto outcome = pending ? hostile::Outcome::asked : hooked ? hostile::Outcome::declined : hostile::Outcome::refused;
    bool refused = false;
    if (outcome == hostile::Outcome::refused) {
      co_await eventually([&] { return finished->has_value(); }, "claude's exit", std::chrono::seconds(60));
      const auto requests = model->requests();
      refused = !requests.empty() && requests.back().body.find("\"is_error\":true") != std::string::npos;
    }
    EXPECT_TRUE(hostile::expectedOutcome(row, outcome, refused));
    if (pending) {
      EXPECT_FALSE(fs::exists(hostileRecord()) || fs::exists(hostileCalls())) << "ran before the allow";
      EXPECT_TRUE((co_await approve(id, pending->id, true)).ok);
      co_await expectShownAsReceived(row, *pending);
    }
    co_await eventually([&] { return finished->has_value(); }, "claude's exit", std::chrono::seconds(60));
    EXPECT_TRUE((*finished)->succeeded()) << (*finished)->description();
    if (!pending) EXPECT_FALSE(fs::exists(hostileRecord()) || fs::exists(hostileCalls())) << "a request not asked ran";
  }, std::chrono::seconds(150));
}

INSTANTIATE_TEST_SUITE_P(Rows, ClaudeHooksHostileStringTest,
                         ::testing::Range<std::size_t>(0, mobrel::testing::hostile::rows().size()),
                         [](const auto& info) { return mobrel::testing::hostile::rowTestName(info.param); });

// Claude Code as a person runs it: interactive, in a terminal (script(1) gives it one), no -p.
// Its first-run screens are answered in its own state file beforehand; the prompt is given on
// the command line, and the session is left with /exit once its turn is over.
TEST_F(ClaudeHooksRealPeerTest, AnInteractiveSessionInATerminalArrivesThroughItsHooks) {
  REQUIRE_CLAUDE_AND_CURL(begin([](const auto&, std::size_t) { return messages::textAnswer("done in the terminal"); }));
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is not installed";
  const auto key = environment["ANTHROPIC_API_KEY"];
  {
    std::ofstream state(home / ".claude.json");
    state << R"({"hasCompletedOnboarding":true,"theme":"dark","bypassPermissionsModeAccepted":true,)"
          << R"("customApiKeyResponses":{"approved":[")" << key.substr(key.size() > 20 ? key.size() - 20 : 0)
          << R"("],"rejected":[]},"projects":{")" << project.string()
          << R"(":{"hasTrustDialogAccepted":true,"hasCompletedProjectOnboarding":true}}})";
  }
  environment["TERM"] = "xterm-256color";
  run([this]() -> Awaitable<void> {
    auto child = kit::spawnProcess(io.get_executor(),
                                   {.executable = "/usr/bin/script",
                                    .arguments = {"-qefc", "'" + *binary + "' 'work in the terminal'", "/dev/null"},
                                    .environment = environment,
                                    .workingDirectory = project,
                                    .stdio = {.input = kit::Stdio::pipe, .output = kit::Stdio::null, .error = kit::Stdio::null},
                                    .processGroup = kit::ProcessGroup::own});
    co_await eventually([this] { return !sessionOf("Stop").empty(); }, "the interactive turn's Stop hook",
                        std::chrono::seconds(60));
    const auto id = "claude:" + sessionOf("Stop");
    const auto done = co_await waitStatus(id, TaskStatus::completed, "the terminal's session on the phone");
    EXPECT_EQ(done.origin, protocol::TaskOrigin::desktop);
    EXPECT_EQ(done.lastMessage, "done in the terminal");
    printKeys();
    const ClaudeMessageReader reader([home = home / ".claude"] { return ClaudePaths(home); });
    const auto page = reader.read(id, 10);
    bool sawPrompt = false;
    for (const auto& entry : page.entries) sawPrompt = sawPrompt || entry.message.text == "work in the terminal";
    EXPECT_TRUE(sawPrompt);
    (void)co_await child->stop();
  }, std::chrono::seconds(120));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::claude::testing

#undef REQUIRE_CLAUDE_AND_CURL
