// The connector against the real, pinned codex-acp (@zed-industries/codex-acp@0.16.0), run
// offline against the loopback Responses fake.
#include "connectors/acp/tests/acp_peer_support.hpp"

#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/hostile_strings_peer.hpp"

#include <gmock/gmock.h>

#include <signal.h>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using codex::testing::eventually;
using kit::Awaitable;
using mobrel::testing::FakeModelServer;
using protocol::CommandApprove;
using protocol::TaskStatus;

class CodexAcpTest : public testing::ConnectorFixture {
 protected:
  void SetUp() override {
    binary = testing::codexAcpBinary();
    if (!binary) GTEST_SKIP() << "the pinned @zed-industries/codex-acp@0.16.0 is missing: run scripts/setup";
    home = dir.path() / "h";
    project = dir.path() / "proj";
    std::filesystem::create_directories(home / ".codex");
    std::filesystem::create_directories(project);
    model = FakeModelServer::start(io.get_executor(), [this](const FakeModelServer::Request& request, std::size_t index) {
      std::lock_guard lock(scriptMutex);
      return script(request, index);
    });
    testing::writeCodexAcpConfig(home / ".codex", model->baseURL());
    agent.id = "codex-acp";
    agent.name = "Codex ACP";
    agent.executable = *binary;
    agent.environment = {{"HOME", home.string()}, {"CODEX_HOME", (home / ".codex").string()}};
    makeConnector(agent);
  }

  void TearDown() override {
    ConnectorFixture::TearDown();
    if (model) model->stop();
    drain();
  }

  void setScript(FakeModelServer::Script next) {
    std::lock_guard lock(scriptMutex);
    script = std::move(next);
  }

  std::optional<std::string> binary;
  AcpAgentSpec agent;
  std::filesystem::path home, project;
  std::shared_ptr<FakeModelServer> model;
  std::mutex scriptMutex;
  FakeModelServer::Script script = [](const FakeModelServer::Request&, std::size_t) {
    return FakeModelServer::textAnswer("ok");
  };
};

TEST_F(CodexAcpTest, ATurnCompletesAndTheSessionIsListedAndLoadedAfterARestart) {
  setScript([](const FakeModelServer::Request&, std::size_t) { return FakeModelServer::textAnswer("hi from codex-acp"); });
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "say hi please", {});
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
    EXPECT_EQ(task(outcome.taskId)->lastMessage, "hi from codex-acp");

    co_await connector->refreshSessionList();
    auto records = co_await connector->taskRecords();
    EXPECT_THAT(records, ::testing::Contains(::testing::Field(&protocol::TaskRecord::id, outcome.taskId)));

    co_await connector->stopProcess();
    auto page = co_await connector->readMessages(outcome.taskId, 10);
    std::vector<std::string> texts;
    for (const auto& entry : page.entries) texts.push_back(entry.message.text);
    EXPECT_THAT(texts, ::testing::Contains("say hi please"));
    EXPECT_THAT(texts, ::testing::Contains("hi from codex-acp"));
    (void)co_await connector->followUp(outcome.taskId, "and again", {});
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
  }, {.timeout = std::chrono::seconds(60)});
}

TEST_F(CodexAcpTest, AnApprovalRoundTripRunsTheCommand) {
  setScript([](const FakeModelServer::Request& request, std::size_t) {
    if (codex::testing::peer::hasToolOutput(request.json())) return FakeModelServer::textAnswer("file made");
    return codex::testing::peer::shellCall(request.json(), "touch approved-by-phone.txt");
  });
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "make the file", {});
    auto pending = [&] {
      auto record = task(outcome.taskId);
      return record && record->pendingRequest;
    };
    co_await eventually(pending, "the permission request");
    auto request = *task(outcome.taskId)->pendingRequest;
    EXPECT_EQ(request.kind, protocol::PendingRequest::Kind::command);
    EXPECT_EQ(task(outcome.taskId)->status, TaskStatus::waitingApproval);
    (void)co_await connector->approve(outcome.taskId, request.id, CommandApprove::Decision::allow);
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
    EXPECT_EQ(task(outcome.taskId)->lastMessage, "file made");
    EXPECT_TRUE(std::filesystem::exists(project / "approved-by-phone.txt"));
  }, {.timeout = std::chrono::seconds(60)});
}

// A command whose input the phone cannot show whole is rejected for the agent, never asked.
TEST_F(CodexAcpTest, ACommandPastWhatThePhoneShowsIsRejectedWithTheReasonOnTheTask) {
  setScript([](const FakeModelServer::Request& request, std::size_t) {
    if (codex::testing::peer::hasToolOutput(request.json())) return FakeModelServer::textAnswer("");
    return codex::testing::peer::shellCall(request.json(), "touch unseen.txt #" + std::string(2100, 'x'));
  });
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "make the file", {});
    auto declined = [&] {
      auto record = task(outcome.taskId);
      return record && record->lastMessage && record->lastMessage->starts_with("Mobrel 拒绝了这次请求：");
    };
    co_await eventually(declined, "the note on the task");
    co_await waitForStatus(outcome.taskId, TaskStatus::interrupted);
    EXPECT_THAT(*task(outcome.taskId)->lastMessage,
                ::testing::MatchesRegex("Mobrel 拒绝了这次请求：工具调用的类型、路径和输入共 [0-9]+ 字，手机上最多能完整显示 "
                                        "2000 字，没法让你看全再批准"));
    EXPECT_FALSE(task(outcome.taskId)->pendingRequest);
    EXPECT_FALSE(std::filesystem::exists(project / "unseen.txt"));
  }, {.timeout = std::chrono::seconds(60)});
}

TEST_F(CodexAcpTest, DenyingEndsTheTurnAndCancelStopsAHeldStream) {
  setScript([](const FakeModelServer::Request& request, std::size_t) {
    const auto text = request.body;
    if (text.find("hold on") != std::string::npos) return FakeModelServer::slowAnswer("thinking");
    return codex::testing::peer::shellCall(request.json(), "touch denied.txt");
  });
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto denied = co_await connector->startTask(project.string(), "try a command", {});
    auto pending = [&] {
      auto record = task(denied.taskId);
      return record && record->pendingRequest;
    };
    co_await eventually(pending, "the permission request");
    (void)co_await connector->approve(denied.taskId, task(denied.taskId)->pendingRequest->id, CommandApprove::Decision::deny);
    co_await waitForStatus(denied.taskId, TaskStatus::interrupted);
    EXPECT_FALSE(std::filesystem::exists(project / "denied.txt"));

    auto held = co_await connector->startTask(project.string(), "hold on", {});
    auto streaming = [&] { return model->requests().size() >= 2; };
    co_await eventually(streaming, "the held stream");
    (void)co_await connector->interrupt(held.taskId);
    co_await waitForStatus(held.taskId, TaskStatus::interrupted);
  }, {.timeout = std::chrono::seconds(60)});
}

TEST_F(CodexAcpTest, StopLeavesNoAgentProcess) {
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "hello", {});
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
    auto pid = co_await connector->processId();
    CO_REQUIRE(pid);
    // codex-acp ignores the end of its input: only the group's signal ends it.
    co_await connector->stop();
    auto gone = [&] { return testing::processGone(*pid); };
    co_await eventually(gone, "codex-acp to end");
  }, {.timeout = std::chrono::seconds(60)});
}

// Every session codex-acp opens starts that task's `mobrel` MCP server and keeps it while the
// session is open. Once the tasks are over and the delay has passed, none is left under the
// agent, and a follow-up to one of those tasks still reaches it (with its server again).
TEST_F(CodexAcpTest, IdleSessionsLetTheirToolServersGoAndAFollowUpBringsOneBack) {
  constexpr std::size_t kTasks = 3;
  tools = []() -> std::optional<kit::AgentToolsConfiguration> {
    return kit::AgentToolsConfiguration{.cliPath = MOBREL_CLI_EXECUTABLE, .toolsURL = "http://127.0.0.1:9"};
  };
  // Remade on an injected clock (wall time now, so records are not stale) with the tools.
  auto manual = std::make_shared<kit::ManualClock>(std::chrono::system_clock::now());
  connector.reset();
  store.reset();
  clock = manual;
  makeConnector(agent);
  setScript([](const FakeModelServer::Request& request, std::size_t) {
    return FakeModelServer::textAnswer(request.body.find("come back") != std::string::npos ? "back again" : "done");
  });
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kTasks; ++i) {
      ids.push_back((co_await connector->startTask(project.string(), "task " + std::to_string(i), {})).taskId);
      co_await waitForStatus(ids.back(), TaskStatus::completed);
    }
    const auto pid = co_await connector->processId();
    CO_REQUIRE(pid);
    auto toolServers = [&] {
      const auto below = codex::testing::peer::descendantsOf(*pid);
      return static_cast<std::size_t>(
          std::count_if(below.begin(), below.end(), [](const auto& p) { return p.name == "mobrel"; }));
    };
    co_await eventually([&] { return toolServers() == kTasks; }, "one tool server per open session");

    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    while (co_await connector->pendingCloseCount() < kTasks) {
      CO_REQUIRE(std::chrono::steady_clock::now() < deadline);
      boost::asio::steady_timer timer(io, std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    manual->advance(AcpConnector::idleCloseDelay);
    co_await eventually([&] { return toolServers() == 0; }, "the idle sessions' tool servers to end");
    EXPECT_EQ(co_await connector->processId(), pid) << "the agent itself runs on";

    (void)co_await connector->followUp(ids[0], "come back", {});
    co_await waitForStatus(ids[0], TaskStatus::completed);
    EXPECT_EQ(task(ids[0])->lastMessage, "back again");
    co_await eventually([&] { return toolServers() == 1; }, "the reopened session's tool server");
    for (std::size_t i = 1; i < kTasks; ++i) EXPECT_EQ(task(ids[i])->lastMessage, "done");
  }, {.timeout = std::chrono::seconds(90)});
}

// Each row of the hostile-string table as a command the model runs through the real
// codex-acp's shell: declined, or the input the phone shows, read back through the rule,
// holds the script whose here-document reaches `cat` exactly as shown, and the allow runs it.
// An argv cannot carry a NUL and a command has no keys: those rows are the tool routes' of the
// other peers.
class CodexAcpHostileStringTest : public CodexAcpTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CodexAcpHostileStringTest, IsDeclinedOrRunsAsThePhoneShowsIt) {
  namespace hostile = mobrel::testing::hostile;
  const hostile::Row& row = hostile::rows()[GetParam()];
  if (row.nul || row.mergedKeys) GTEST_SKIP() << "a shell command carries no NUL and no keys";
  const auto record = project / "record.bin";
  setScript([&row, record](const FakeModelServer::Request& request, std::size_t) {
    if (codex::testing::peer::hasToolOutput(request.json())) return FakeModelServer::textAnswer("row done");
    return codex::testing::peer::rawShellCall(request.json(), hostile::heredocScript(row, record));
  });
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    auto started = co_await connector->startTask(project.string(), "run the row", {});
    const std::string id = started.taskId;
    const auto outcome = co_await hostile::outcomeOf(store, id, "what became of the request");
    EXPECT_TRUE(hostile::expectedOutcome(row, outcome));
    if (outcome == hostile::Outcome::asked) {
      const auto pending = *task(id)->pendingRequest;
      const std::string detail = pending.detail.value_or("");
      EXPECT_FALSE(std::filesystem::exists(record)) << "ran before the allow";
      (void)co_await connector->approve(id, pending.id, CommandApprove::Decision::allow);
      const auto input = hostile::labelled(detail, "输入：", {"允许：", "拒绝：", "说明："});
      const auto shown = input ? hostile::readBack(*input) : std::nullopt;
      EXPECT_TRUE(shown) << detail;
      // The script is one string of the input (codex-acp gives the shell's argv).
      std::optional<hostile::CodePoints> body;
      for (const auto& text : shown ? hostile::stringsIn(hostile::utf8(*shown)) : std::vector<hostile::CodePoints>{}) {
        if (auto found = hostile::heredocBody(text)) body = found;
      }
      EXPECT_TRUE(body) << detail;
      co_await eventually([&] { return hostile::fileBytes(record).value_or("").ends_with("\n"); }, "cat's record");
      if (body) EXPECT_TRUE(hostile::readsBackAs(*body + U'\n', hostile::codePoints(*hostile::fileBytes(record))));
    }
    co_await eventually([&] {
      const auto state = task(id);
      return state && !state->pendingRequest && state->status != TaskStatus::running &&
             state->status != TaskStatus::waitingApproval;
    }, "the end of the turn");
    if (outcome != hostile::Outcome::asked) EXPECT_FALSE(std::filesystem::exists(record)) << "a request not asked ran";
  }, {.timeout = std::chrono::seconds(120)});
}

INSTANTIATE_TEST_SUITE_P(Rows, CodexAcpHostileStringTest,
                         ::testing::Range<std::size_t>(0, mobrel::testing::hostile::rows().size()),
                         [](const auto& info) { return mobrel::testing::hostile::rowTestName(info.param); });

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
