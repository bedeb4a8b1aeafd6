// The Claude connector's test fixture: a real task store and command dispatcher over a
// temporary home, and a connector that runs either the pinned `claude` against the fake
// Messages API or the scripted fake `claude`.
#pragma once

#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/command.hpp"
#include "connectors/claude/claude_connector.hpp"
#include "testing/claude_peer.hpp"
#include "testing/connector_test_support.hpp"
#include "testing/fake_messages_api.hpp"
#include "testing/co_assert.hpp"
#include "testing/run_co.hpp"
#include "testing/files_mcp_server.hpp"
#include "testing/hostile_strings_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace mobrel::connectors::claude::testing {

namespace fs = std::filesystem;
using kit::Awaitable;
using mobrel::testing::eventually;
using mobrel::testing::failureText;
using mobrel::testing::FakeModelServer;
using protocol::Command;
using protocol::TaskStatus;

inline std::string fakeClaudePath() { return MOBREL_FAKE_CLAUDE; }

class ClaudeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() / "home";
    project = home / "project";
    fs::create_directories(project);
    startStore();
  }

  // The store and dispatcher of an agent run over the state folder; again: a restarted agent.
  void startStore() {
    store = mobrel::testing::makeTestStore(io.get_executor(), clock, registry, home, dir.path() / "state" / "turns-in-flight.json");
    dispatcher = kit::CommandDispatcher::create(
        kit::CommandDispatcher::Options{.store = store, .clock = clock, .executor = io.get_executor()});
  }

  void TearDown() override {
    if (model) model->release();
    if (connector) run([this]() -> Awaitable<void> { co_await connector->shutdown(); });
    if (model) model->stop();
    connector.reset();
    dispatcher.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }

  void startModel(mobrel::testing::messages::TurnScript script) {
    model = FakeModelServer::start(io.get_executor(), mobrel::testing::messages::messagesScript(std::move(script)));
  }

  // The pinned claude against the fake; false (the test skips) when it is not installed.
  bool usePinnedClaude() {
    binary = mobrel::testing::pinnedClaudeExecutable();
    if (!binary) return false;
    environment = mobrel::testing::claudePeerEnvironment(home, mobrel::testing::messages::baseURL(*model));
    return true;
  }

  void useFakeClaude(std::string mode) {
    binary = fakeClaudePath();
    environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"MOBREL_FAKE_CLAUDE_MODE", std::move(mode)},
                   {"MOBREL_FAKE_CLAUDE_RECORD", (dir.path() / "record.txt").string()}};
  }

  // `claude --help` on a loaded machine can take longer than a user's would: the probe gets
  // a generous deadline unless the test is about it.
  Awaitable<void> startConnector(ClaudeConnector::Options overrides = {},
                                 std::chrono::milliseconds probeTimeout = std::chrono::seconds(20)) {
    ClaudeConnector::Options options = std::move(overrides);
    options.store = store;
    options.claudeHome = home / ".claude";
    options.binary = [this] { return binary; };
    options.clock = clock;
    options.registry = contexts;
    options.environment = environment;
    options.mcpConfigDirectory = dir.path() / "agent-tools";
    options.probeTimeout = probeTimeout;
    options.executor = io.get_executor();
    connector = ClaudeConnector::create(std::move(options));
    co_await connector->start();
    co_await dispatcher->registerConnector(connector);
  }

  void run(std::function<Awaitable<void>()> body, std::chrono::seconds timeout = std::chrono::seconds(90)) {
    mobrel::testing::runCo(io, std::move(body), {.timeout = timeout, .threads = 2});
  }

  Command command(auto payload) {
    return Command::make(std::move(payload), "2026-01-01T00:00:00Z", "cmd-" + std::to_string(++commands), "agent-1");
  }
  Awaitable<protocol::CommandResult> dispatch(Command c) { co_return co_await dispatcher->dispatch(std::move(c)); }

  Awaitable<std::string> startTask(std::string prompt) {
    Command::StartTask payload{};
    payload.source = protocol::TaskSource::claude;
    payload.projectPath = project.string();
    payload.prompt = std::move(prompt);
    const auto result = co_await dispatch(command(std::move(payload)));
    if (!result.ok || !result.taskId) throw std::runtime_error("startTask failed: " + result.error.value_or("?"));
    co_return *result.taskId;
  }
  Awaitable<protocol::CommandResult> followUp(std::string taskId, std::string prompt) {
    Command::FollowUp payload{};
    payload.taskId = std::move(taskId);
    payload.prompt = std::move(prompt);
    co_return co_await dispatch(command(std::move(payload)));
  }
  Awaitable<protocol::CommandResult> approve(std::string taskId, std::string requestId, bool allow,
                                             std::optional<kit::ApprovalAnswers> answers = std::nullopt) {
    Command::Approve payload{};
    payload.taskId = std::move(taskId);
    payload.requestId = std::move(requestId);
    payload.decision = allow ? Command::Approve::Decision::allow : Command::Approve::Decision::deny;
    payload.answers = std::move(answers);
    co_return co_await dispatch(command(std::move(payload)));
  }
  Awaitable<protocol::CommandResult> interrupt(std::string taskId) {
    co_return co_await dispatch(command(Command::Interrupt{std::move(taskId)}));
  }
  Awaitable<protocol::CommandResult> deleteTask(std::string taskId) {
    co_return co_await dispatch(command(Command::DeleteTask{std::move(taskId)}));
  }

  std::optional<protocol::TaskRecord> task(const std::string& id) { return store->task(id); }

  // A finished task the phone knows but the connector has never seen (the dispatcher hands
  // only known tasks on).
  void seedTask(const std::string& id) {
    protocol::TaskRecord record{};
    record.id = id;
    record.source = protocol::TaskSource::claude;
    record.title = "t";
    record.projectPath = project.string();
    record.status = TaskStatus::completed;
    record.origin = protocol::TaskOrigin::watch;
    record.startedAt = record.updatedAt = "2026-01-01T00:00:00Z";
    (void)store->upsertAndPublish(record, false);
  }

  Awaitable<protocol::TaskRecord> waitStatus(std::string id, TaskStatus status, std::string what,
                                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto reached = [this, &id, status] {
      auto t = store->task(id);
      return t && t->status == status;
    };
    co_await eventually(reached, what, limit);
    co_return *store->task(id);
  }
  Awaitable<protocol::PendingRequest> waitPending(std::string id, std::string what) {
    auto reached = [this, &id] {
      auto t = store->task(id);
      return t && t->pendingRequest.has_value();
    };
    co_await eventually(reached, what, std::chrono::seconds(60));
    co_return *store->task(id)->pendingRequest;
  }

  Awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // Waits until the connector no longer owns a process for the session.
  Awaitable<void> waitProcessGone(std::string session, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (co_await connector->ownsProcess(session)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the process of " + session + " did not end");
      co_await sleepFor(std::chrono::milliseconds(10));
    }
  }

  // A user's MCP server "files" with one tool, "read", in Claude Code's configuration form
  // (the value of "mcpServers"): it answers every call and writes each call's arguments to
  // `calls`, one JSON line each. Run by python3, which keeps every key of the arguments.
  kit::JSONValue filesMcpServer(const fs::path& calls) {
    const auto server = mobrel::testing::writeFilesMcpServer(dir.path());
    return kit::JSONValue::object(
        {{"files", kit::JSONValue::object({{"command", "/usr/bin/python3"},
                                           {"args", kit::JSONValue::array({server.string(), calls.string()})}})}});
  }

  // A row of the hostile-string table as the model's call: a Bash command that hands the row
  // to `cat` through a here-document, or (a NUL, which no argv carries; two keys, which a
  // command does not have) the argument of the user's MCP tool "files".
  static bool hostileViaTool(const mobrel::testing::hostile::Row& row) { return row.nul || row.mergedKeys; }
  fs::path hostileRecord() const { return project / "record.bin"; }
  fs::path hostileCalls() const { return dir.path() / "calls.jsonl"; }
  FakeModelServer::Reply hostileCall(const mobrel::testing::hostile::Row& row) const {
    namespace hostile = mobrel::testing::hostile;
    if (hostileViaTool(row)) return mobrel::testing::messages::toolUse("toolu_row", "mcp__files__read", hostile::argumentsJSON(row));
    return mobrel::testing::messages::toolUse(
        "toolu_row", "Bash",
        "{\"command\":" + hostile::jsonLiteral(hostile::heredocScript(row, hostileRecord())) + ",\"description\":\"record the row\"}");
  }
  // Once allowed: what the request showed, read back through the rule, is what the tool got.
  Awaitable<void> expectShownAsReceived(const mobrel::testing::hostile::Row& row, const protocol::PendingRequest& pending) {
    namespace hostile = mobrel::testing::hostile;
    const std::string detail = pending.detail.value_or("");
    if (!hostileViaTool(row)) {
      const auto command = hostile::labelled(detail, "command：", {"description："});
      const auto shown = command ? hostile::readBack(*command) : std::nullopt;
      const auto body = shown ? hostile::heredocBodyOfCommand(*shown) : std::nullopt;
      EXPECT_TRUE(body) << detail;
      co_await eventually([&] { return hostile::fileBytes(hostileRecord()).value_or("").ends_with("\n"); }, "cat's record",
                          std::chrono::seconds(60));
      if (body) EXPECT_TRUE(hostile::readsBackAs(*body + U'\n', hostile::codePoints(*hostile::fileBytes(hostileRecord()))));
      co_return;
    }
    const auto text = hostile::labelled(detail, "text：", {""});
    co_await eventually([&] { return hostile::fileBytes(hostileCalls()).value_or("").ends_with("\n"); }, "the tool's record",
                        std::chrono::seconds(60));
    std::string logged = *hostile::fileBytes(hostileCalls());
    logged.pop_back();
    const auto received = hostile::stringMembers(logged);
    EXPECT_TRUE(received && received->size() == 1) << logged;
    EXPECT_TRUE(text) << detail;
    if (text && received && received->size() == 1) {
      EXPECT_TRUE(hostile::readsBackAs(hostile::readBack(*text), received->front().second));
    }
  }

  std::vector<std::string> recordedLines(std::string_view prefix) {
    std::vector<std::string> lines;
    std::ifstream in(dir.path() / "record.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  boost::asio::io_context io;
  mobrel::testing::TempDirectory dir{"claude-connector"};
  fs::path home, project;
  std::shared_ptr<kit::Clock> clock = kit::RealClock::shared();
  std::shared_ptr<kit::ConnectorRegistry> registry =
      mobrel::testing::singleConnectorRegistry(protocol::ConnectorKind::claude, "Claude Code");
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<kit::CommandDispatcher> dispatcher;
  std::shared_ptr<kit::TaskContextRegistry> contexts = kit::TaskContextRegistry::make(io.get_executor());
  std::shared_ptr<FakeModelServer> model;
  std::shared_ptr<ClaudeConnector> connector;
  std::optional<std::string> binary;
  std::map<std::string, std::string> environment;
  int commands = 0;
};

}  // namespace mobrel::connectors::claude::testing
