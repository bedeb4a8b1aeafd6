// The connector against the scripted agent on the ACP SDK: a real child process on real
// pipes whose every received message the SDK checks against the protocol's schema.
#include "connectors/acp/tests/acp_peer_support.hpp"
#include "connectors/acp/tests/opencode_test_database.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>

#include <signal.h>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using codex::testing::eventually;
using codex::testing::failureText;
using kit::Awaitable;
using kit::SQLiteDatabase;
using protocol::CommandApprove;
using protocol::TaskStatus;
using testing::readJsonLines;

// Fixture for driving a connector against a scripted agent process. The prompt text is the script:
// "text hello" makes the agent answer "hello", while words such as "ask", "hold" or "crash" select
// other behaviour. The agent writes what happens on its side to a JSON-lines log, so a test can
// compare the phone's view, through task() and readMessages(), with the agent's view, through
// received().
class ScriptedAgentTest : public testing::ConnectorFixture {
 protected:
  // GTEST_SKIP returns from this method, so project and logPath stay empty on a machine without
  // the SDK or node, and the test body does not run. That is why scriptedAgent() may dereference
  // sdk and node without a check.
  void SetUp() override {
    sdk = testing::sdkModule();
    node = testing::nodeBinary();
    if (!sdk || !node) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk@2.12.1 or node is missing: run scripts/setup";
    project = dir.path() / "proj";
    std::filesystem::create_directories(project);
    logPath = dir.path() / "agent-log.jsonl";
  }

  // Builds the launch description without starting anything. The extras are written after the two
  // default variables, so an extra with the same key replaces the default, and new keys such as
  // MOBREL_ACP_PAGES switch on behaviour for one test.
  AcpAgentSpec scriptedAgent(std::map<std::string, std::string> extra = {}) {
    AcpAgentSpec s;
    s.id = "scripted";
    s.name = "Scripted";
    s.executable = *node;
    s.arguments = {MOBREL_ACP_SCRIPTED_AGENT};
    s.environment = {{"MOBREL_ACP_SDK", *sdk}, {"MOBREL_ACP_LOG", logPath.string()}};
    for (auto& [key, value] : extra) s.environment[key] = value;
    return s;
  }

  // Reads the log again on each call, so the result is a snapshot and a waiting predicate has to
  // call it anew. The log also holds marks that are not protocol methods, such as "spawned",
  // "late-sent" or "session/close answered", and they are looked up by name in the same way.
  std::vector<JSONValue> received(std::string_view method) const {
    std::vector<JSONValue> out;
    for (auto& entry : readJsonLines(logPath)) {
      if (const auto* m = entry["method"]; m && m->stringValue() && *m->stringValue() == method) {
        // An entry without params still adds an element, because tests use the size of the result
        // as the number of messages.
        out.push_back(entry["params"] ? *entry["params"] : JSONValue());
      }
    }
    return out;
  }

  // Returns once the connector has accepted the task, usually with the turn still running, so a
  // test then waits for a status. The prompt is a reference kept across the suspension: await the
  // call in the same expression that builds the string.
  Awaitable<std::string> start(const std::string& prompt) {
    auto outcome = co_await connector->startTask(project.string(), prompt, {});
    EXPECT_TRUE(outcome.retainsLiveOwnership);
    EXPECT_TRUE(outcome.runsUnderMobrel);
    co_return outcome.taskId;
  }

  // Waits for the status and the request together, so that a caller may dereference pendingRequest
  // straight afterwards.
  Awaitable<void> waitForPending(const std::string& taskId) {
    auto pending = [&] {
      auto record = task(taskId);
      return record && record->status == TaskStatus::waitingApproval && record->pendingRequest;
    };
    co_await eventually(pending, "a pending request on " + taskId);
  }

  std::optional<std::string> sdk, node;
  std::filesystem::path project, logPath;
};

TEST_F(ScriptedAgentTest, AStopWhileTheStartReportsItsHealthFailsThatStartAndTheNextOneRuns) {
  makeConnector(scriptedAgent());
  // Shared between the test and the hook, which is itself a coroutine and is entered again for
  // later health reports.
  auto stopped = std::make_shared<bool>(false);
  *healthHook = [this, stopped](protocol::ConnectorInfo::Status status) -> Awaitable<void> {
    // Acts on the first ok report and lets later ones pass. The flag is set before stopProcess()
    // is awaited, so a report made during the stop cannot start a second stop.
    if (status != protocol::ConnectorInfo::Status::ok || *stopped) co_return;
    *stopped = true;
    co_await connector->stopProcess();
  };
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    std::string error;
    try {
      (void)co_await connector->startTask(project.string(), "text never", {});
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The text means "stopped": the start has to fail with the reason for the stop, not with a
    // time-out or a broken pipe.
    EXPECT_THAT(error, ::testing::HasSubstr("已停止"));
    *healthHook = nullptr;
    // With the hook removed, this start has to launch a fresh process, which shows that the stop
    // left no state behind that blocks later commands.
    const auto taskId = co_await start("text hello again");
    co_await waitForStatus(taskId, TaskStatus::completed);
  });
}

TEST_F(ScriptedAgentTest, ATurnCompletesWithItsTranscript) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("text hello from the agent");
    EXPECT_THAT(taskId, ::testing::StartsWith("acp:scripted:sess-"));
    co_await waitForStatus(taskId, TaskStatus::completed);
    auto record = task(taskId);
    EXPECT_EQ(record->lastMessage, "hello from the agent");
    // The title is the prompt as typed, with its leading "text", while lastMessage above is the
    // agent's answer without it. The two values differ so that a mix-up of the two sources would
    // show.
    EXPECT_EQ(record->title, "text hello from the agent");
    EXPECT_EQ(record->origin, protocol::TaskOrigin::watch);
    auto page = co_await connector->readMessages(taskId, 10);
    // The count is checked before the entries are indexed. The ASSERT macros of gtest expand to a
    // plain return, which a coroutine cannot contain, so coroutine bodies here use CO_REQUIRE and
    // ASSERT is kept for code outside them.
    CO_REQUIRE(page.entries.size() == 2u);
    EXPECT_EQ(page.entries[0].message.role, protocol::Message::Role::user);
    EXPECT_EQ(page.entries[1].message.text, "hello from the agent");
    EXPECT_EQ(page.entries[1].message.id, "1-2");
    // session/new carried an empty mcpServers list (no tools configured).
    auto created = received("session/new");
    CO_REQUIRE(created.size() == 1u);
    EXPECT_EQ(created[0]["mcpServers"]->jsonText(), "[]");
    EXPECT_EQ(*created[0]["cwd"]->stringValue(), project.string());
  });
  // front() on an empty vector is undefined, so this has to be an ASSERT and not an EXPECT.
  ASSERT_FALSE(healthReports().empty());
  EXPECT_EQ(healthReports().front().status, protocol::ConnectorInfo::Status::ok);
}

TEST_F(ScriptedAgentTest, NewSessionsCarryTheAgentToolsServerWithTheTasksToken) {
  const kit::AgentToolsConfiguration configuration{.cliPath = "/bin/true", .toolsURL = "http://127.0.0.1:4321/tools"};
  tools = [configuration]() -> std::optional<kit::AgentToolsConfiguration> { return configuration; };
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("text with tools");
    co_await waitForStatus(taskId, TaskStatus::completed);
    auto created = received("session/new");
    CO_REQUIRE(created.size() == 1u);
    const JSONValue* servers = created[0]["mcpServers"];
    CO_REQUIRE(servers && servers->arrayValue() && servers->arrayValue()->size() == 1u);
    const JSONValue& server = servers->arrayValue()->front();
    EXPECT_EQ(*server["name"]->stringValue(), "mobrel");
    EXPECT_EQ(*server["command"]->stringValue(), "/bin/true");
    EXPECT_EQ(server["args"]->jsonText(), R"(["mcp"])");
    std::map<std::string, std::string> env;
    // The protocol sends the environment as a list of name and value objects. Turning it into a
    // map makes the checks independent of their order, and env.at() throws if a variable is
    // missing.
    for (const auto& entry : *server["env"]->arrayValue()) env[*entry["name"]->stringValue()] = *entry["value"]->stringValue();
    EXPECT_EQ(env.at("MOBREL_CLI"), "/bin/true");
    EXPECT_EQ(env.at("MOBREL_TOOLS_URL"), "http://127.0.0.1:4321/tools");
    // The token handed to the agent is the task's, once the session has its id.
    EXPECT_EQ(co_await contexts->task(env.at("MOBREL_TASK_TOKEN")), std::optional<std::string>(taskId));
  });
}

TEST_F(ScriptedAgentTest, ConcurrentStartsShareOneProcess) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    // Calling startTask only creates the two coroutines; neither runs before it is awaited.
    // Handing each to spawnTask puts both in flight on the executor, so the second start can
    // arrive while the first is still launching the process.
    auto first = connector->startTask(project.string(), "text one", {});
    auto second = connector->startTask(project.string(), "text two", {});
    auto a = kit::spawnTask(io.get_executor(), [&first]() mutable { return std::move(first); });
    auto b = kit::spawnTask(io.get_executor(), [&second]() mutable { return std::move(second); });
    auto one = co_await a.wait();
    auto two = co_await b.wait();
    co_await waitForStatus(one.taskId, TaskStatus::completed);
    co_await waitForStatus(two.taskId, TaskStatus::completed);
    EXPECT_NE(one.taskId, two.taskId);
  });
  // Each agent process is sent initialize when it starts, so a single logged initialize means that
  // both tasks went through one process.
  EXPECT_EQ(received("initialize").size(), 1u);
}

TEST_F(ScriptedAgentTest, EveryPermissionAnswer) {
  struct Case {
    CommandApprove::Decision decision;
    std::optional<kit::ApprovalAnswers> answers;
    std::string agentSees;
  };
  // Each row goes from the phone's choice to the text the agent reports back. Allow without
  // answers selects the one-time option and gives "approved once", allow with scope "Always" gives
  // "approved always", and deny gives "approved reject".
  const std::vector<Case> cases = {
      {CommandApprove::Decision::allow, std::nullopt, "approved once"},
      {CommandApprove::Decision::allow, kit::ApprovalAnswers{{"scope", {"Always"}}}, "approved always"},
      {CommandApprove::Decision::deny, std::nullopt, "approved reject"},
  };
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    for (const auto& c : cases) {
      const auto taskId = co_await start("ask");
      co_await waitForPending(taskId);
      // Copied out of the record, because the request leaves the task once it is answered below.
      auto pending = *task(taskId)->pendingRequest;
      EXPECT_EQ(pending.id, "call_1");
      EXPECT_EQ(pending.kind, protocol::PendingRequest::Kind::command);
      CO_REQUIRE(pending.questions);
      // The allow_once option comes first although the agent listed allow_always first.
      EXPECT_EQ(pending.questions->front().options.front().label, "Once");
      // An answer for an unknown request id is refused with "no request is waiting for approval
      // (it may have been handled already)". The approval that follows still works, so the refusal
      // must leave the real request pending.
      EXPECT_EQ(co_await failureText(connector->approve(taskId, "other-id", CommandApprove::Decision::allow)),
                "没有待审批的请求（可能已经处理过了）");
      auto outcome = co_await connector->approveWithAnswers(taskId, "call_1", c.decision, c.answers);
      EXPECT_TRUE(outcome.retainsLiveOwnership);
      co_await waitForStatus(taskId, TaskStatus::completed);
      EXPECT_EQ(task(taskId)->lastMessage, c.agentSees);
      // Answering the same request a second time gets the same refusal as an unknown id, so a
      // repeated tap on the phone cannot send the agent two answers.
      EXPECT_EQ(co_await failureText(connector->approve(taskId, "call_1", CommandApprove::Decision::allow)),
                "没有待审批的请求（可能已经处理过了）");
    }
  });
}

// A permission request the phone cannot be shown as the agent holds it is declined unasked,
// with the reason on the task: its rawInput holding "Key" and "\u212Aey" (one key to
// JSONValue, two to the agent), a key written twice, the same keys in the tool call's report
// that the request's detail would show (its first report, or an update after a readable
// one), a member the protocol does not have one level down.
// Each comes as the agent's own line through the real pipe.
TEST_F(ScriptedAgentTest, ARequestThatCannotBeShownAsTheAgentHoldsItIsDeclinedWithTheReason) {
  // Says that Mobrel declined the request because the content from Scripted has keys of the same
  // name that Mobrel cannot tell apart. Four of the five cases share it; "nested" has its own
  // reason, that the content is not known to Mobrel.
  const std::string sameKeys = "Mobrel 拒绝了这次请求：Scripted 发来的内容里有 Mobrel 分不开的同名键";
  struct Case {
    std::string how;
    std::string reason;  // how the task's note starts
  };
  // The first field is appended to the prompt, so "request" becomes the script "keys request". The
  // second is compared as a prefix, which leaves the note free to go on with details.
  const Case cases[] = {
      {"request", sameKeys},
      {"twice", sameKeys},
      {"update", sameKeys},
      {"later", sameKeys},
      {"nested", "Mobrel 拒绝了这次请求：Scripted 发来了 Mobrel 不认识的内容"},
  };
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    for (const auto& c : cases) {
      const auto taskId = co_await start("keys " + c.how);
      auto declined = [&] {
        auto record = task(taskId);
        return record && record->lastMessage && record->lastMessage->starts_with(c.reason);
      };
      co_await eventually(declined, "the declined note of " + c.how);
      EXPECT_FALSE(task(taskId)->pendingRequest) << c.how;
      // Declining answers the request and does not end the turn, so the task still runs here. It
      // is interrupted before the next case so that each case begins with no turn left over.
      EXPECT_EQ(task(taskId)->status, TaskStatus::running) << c.how;
      (void)co_await connector->interrupt(taskId);
      co_await waitForStatus(taskId, TaskStatus::interrupted);
    }
  }, {.timeout = std::chrono::seconds(90)});
}

TEST_F(ScriptedAgentTest, InterruptDuringAPermissionAnswersCancelledAndEndsInterrupted) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("ask");
    co_await waitForPending(taskId);
    (void)co_await connector->interrupt(taskId);
    co_await waitForStatus(taskId, TaskStatus::interrupted);
    EXPECT_FALSE(task(taskId)->pendingRequest);
    auto answers = received("permission-answer");
    // Exactly one answer: the interrupt has to settle the open request, and must not answer it
    // twice, once for the request and once for the cancel.
    CO_REQUIRE(answers.size() == 1u);
    // The answer nests two members of the same name, as in {"outcome":{"outcome":"cancelled"}},
    // hence the repeated key in the path.
    EXPECT_EQ(*answers[0].lookup({"outcome", "outcome"})->stringValue(), "cancelled");
    // The turn is over, so a second interrupt has nothing to stop. It is refused with a message
    // that the session is not running in Mobrel now and can only be interrupted on the computer.
    EXPECT_EQ(co_await failureText(connector->interrupt(taskId)), "这个会话现在没有在 Mobrel 里运行，只能在电脑上中断");
  });
}

// An agent that answers the cancel with end_turn: the phone asked to stop, and the task shows
// it stopped, not finished.
TEST_F(ScriptedAgentTest, AnInterruptedTurnThatTheAgentEndsAsFinishedIsInterrupted) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("hold-then-end");
    // The agent has to hold the prompt before the interrupt is sent. Otherwise the test could
    // cancel a turn the agent had not begun, and its end_turn answer to a cancel would not be
    // exercised.
    auto wrote = [&] { return !received("session/prompt").empty(); };
    co_await eventually(wrote, "the prompt");
    (void)co_await connector->interrupt(taskId);
    co_await waitForStatus(taskId, TaskStatus::interrupted);
    (void)co_await connector->followUp(taskId, "text again", {});
    // The task was interrupted just before, so completed can only come from the new turn and the
    // wait cannot be met by the old state.
    co_await waitForStatus(taskId, TaskStatus::completed);
    EXPECT_EQ(task(taskId)->lastMessage, "again");
  });
}

// A turn's end reports the agent healthy again after another task's sign-in error. A
// follow-up that starts during that report runs a turn of its own: the first turn's end
// settles only the first turn.
TEST_F(ScriptedAgentTest, AFollowUpStartedWhileATurnsEndReportsHealthKeepsItsOwnTurn) {
  makeConnector(scriptedAgent());
  // The scripted agent answers a session started in this directory with a sign-in error. The
  // failing start below therefore degrades the agent's health without touching the first task,
  // whose turn goes on.
  const auto signIn = dir.path() / "needs-sign-in";
  std::filesystem::create_directories(signIn);
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    const auto taskId = co_await start("hold-then-end");
    co_await eventually([&] { return !received("session/prompt").empty(); }, "the prompt");
    EXPECT_EQ(co_await failureText(connector->startTask(signIn.string(), "text never", {})), "请在电脑上登录 Scripted");
    // The rest of the test depends on this. The end of a turn has to find the agent degraded in
    // order to report it healthy, and that report is what fires the hook.
    CO_REQUIRE(healthReports().back().status == protocol::ConnectorInfo::Status::degraded);
    auto followedUp = std::make_shared<bool>(false);
    *healthHook = [this, taskId, followedUp](protocol::ConnectorInfo::Status status) -> Awaitable<void> {
      // Lets one ok report start the follow-up. The hook runs inside the first turn's end, so the
      // second turn begins before that end has finished, which is the overlap under test.
      if (status != protocol::ConnectorInfo::Status::ok || *followedUp) co_return;
      auto outcome = co_await connector->followUp(taskId, "hold", {});
      EXPECT_TRUE(outcome.retainsLiveOwnership);
      *followedUp = true;
    };
    // Taken before the interrupt, so that a later rise of the counter can be tied to the first
    // turn's end and not to something that happened before it.
    const int changes = *tasksChangedCount;
    (void)co_await connector->interrupt(taskId);
    // The first turn's end has run to its last step.
    co_await eventually([&] { return *followedUp && *tasksChangedCount > changes; }, "the first turn's end");
    *healthHook = nullptr;
    co_await eventually([&] { return received("session/prompt").size() == 2u; }, "the second prompt");
    EXPECT_EQ(task(taskId)->status, TaskStatus::running) << "the second turn runs";
    // The connector keys its sessions by the agent's own id, which is the task id without its
    // prefix: "acp:scripted:sess-1" gives "sess-1".
    auto state = co_await connector->session(taskId.substr(std::string("acp:scripted:").size()));
    CO_REQUIRE(state);
    EXPECT_TRUE(state->running);
    auto page = co_await connector->readMessages(taskId, 10);
    // At least three and not exactly three, because the second turn may already have added text of
    // its own. The first three entries are fixed: the first prompt, its partial answer, then the
    // second prompt.
    CO_REQUIRE(page.entries.size() >= 3u);
    EXPECT_EQ(page.entries[0].message.text, "hold-then-end");
    EXPECT_EQ(page.entries[1].message.text, "working");
    EXPECT_EQ(page.entries[2].message.text, "hold");
    (void)co_await connector->interrupt(taskId);
    co_await waitForStatus(taskId, TaskStatus::interrupted);
  });
}

// A process that was terminated still talks until its pipe closes: what it says then belongs
// to no turn the phone drives. Its update is dropped and its permission request never shown.
TEST_F(ScriptedAgentTest, ATerminatedProcessLateUpdatesAndRequestsAreDropped) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    const auto taskId = co_await start("linger");
    // Reading the transcript suspends, so this check is a coroutine and is polled by the loop
    // below, instead of being passed to eventually(), which is given plain predicates in these
    // tests.
    auto working = [&]() -> Awaitable<bool> {
      auto page = co_await connector->readMessages(taskId, 10);
      co_return page.entries.size() == 2u && page.entries[1].message.text == "working";
    };
    // Half of the test's time goes to this loop. The later one ends at this deadline plus the
    // other half, so both together stay within one kTestTimeout and fail with a line of their own.
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout / 2;
    while (!co_await working()) {
      CO_REQUIRE(std::chrono::steady_clock::now() < deadline);
      boost::asio::steady_timer pause(io, std::chrono::milliseconds(10));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // A changed launch command ends the process without waiting for it.
    co_await connector->updateSpec(scriptedAgent({{"MOBREL_ACP_CHANGED", "1"}}));
    // The log entry shows that the agent did send its late update and request. Without it, the
    // checks below would also pass for an agent that had said nothing.
    co_await eventually([&] { return !received("late-sent").empty(); }, "the terminated process's last words");
    bool shown = false;
    while (task(taskId)->status != TaskStatus::interrupted) {
      CO_REQUIRE(std::chrono::steady_clock::now() < deadline + mobrel::testing::kTestTimeout / 2);
      // Remembers any sighting. The request could show for a moment and be gone by the time the
      // task is interrupted, so a single look at the end would miss it.
      shown = shown || task(taskId)->status == TaskStatus::waitingApproval || task(taskId)->pendingRequest.has_value();
      boost::asio::steady_timer pause(io, std::chrono::milliseconds(5));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_FALSE(shown) << "the terminated process's permission request reached the phone";
    auto page = co_await connector->readMessages(taskId, 10);
    // Still the prompt and "working": a late update that got through would add an entry or
    // lengthen the answer.
    CO_REQUIRE(page.entries.size() == 2u);
    EXPECT_EQ(page.entries[1].message.text, "working");
    EXPECT_EQ(task(taskId)->lastMessage, "working");
    EXPECT_FALSE(task(taskId)->pendingRequest);
  });
}

// Wall time stands still (every stamp falls in one second); sleeps are real.
class StillWallClock final : public kit::Clock {
 public:
  explicit StillWallClock(WallTime at) : at_(at) {}
  WallTime now() const override { return at_; }
  // Steady time has to move on, because a time-out measured against a clock that stood still would
  // never come due. Wall time alone is frozen.
  SteadyTime steadyNow() const override { return kit::RealClock::shared()->steadyNow(); }
  Awaitable<void> sleep(Duration duration) override { return kit::RealClock::shared()->sleep(duration); }

 private:
  WallTime at_;
};

// OpenCode's database keeps whole seconds. A local scan taken while a turn ran here, in the
// second that turn then ends in, says the session is still running; the turn's end must stand.
TEST_F(ScriptedAgentTest, AScanTakenDuringATurnDoesNotUndoItsEndInTheSameSecond) {
  constexpr std::int64_t atMs = 1773144000250;  // 2026-03-10T12:00:00.250Z
  // The fraction of 250 ms matters: stamps are written in whole seconds, so the turn's end and the
  // scan both read 12:00:00Z and their order cannot be told from the stamps.
  clock = std::make_shared<StillWallClock>(kit::Clock::WallTime(std::chrono::milliseconds(atMs)));
  const auto database = (dir.path() / "opencode.db").string();
  testing::createOpenCodeDatabase(database);
  auto opencode = scriptedAgent();
  // The id is part of each task id, so tasks are named "acp:opencode:" here and the prefix removed
  // below has to match it.
  opencode.id = "opencode";
  makeConnector(opencode, std::chrono::seconds(600), OpenCodeSessionReader(database));
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    const auto taskId = co_await start("hold-then-end");
    auto wrote = [&] { return !received("session/prompt").empty(); };
    co_await eventually(wrote, "the prompt");
    const auto sessionId = taskId.substr(std::string("acp:opencode:").size());
    // What OpenCode has written by now: the answer begun, not finished.
    testing::insertOpenCodeSession(database, sessionId, atMs, "hold-then-end", project.string(), false, false);
    testing::insertOpenCodeMessage(database, sessionId, "msg_1", atMs, R"({"role":"assistant","time":{"created":1773144000250}})");
    // The scan runs while the turn is still held, so it records the session as running, with the
    // same stamp the turn's end is about to get.
    co_await connector->refreshLocalTasks();

    (void)co_await connector->interrupt(taskId);
    // Up to here the end has been seen through the task's published record. The list from
    // taskRecords() is checked separately below, since that is where the scan's result could win
    // over it.
    co_await waitForStatus(taskId, TaskStatus::interrupted);
    const auto records = co_await connector->taskRecords();
    const auto found = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == taskId; });
    CO_REQUIRE(found != records.end());
    EXPECT_EQ(found->status, TaskStatus::interrupted);
    // The stamp equals the scan's to the second, which confirms that the tie really occurred and
    // was settled in favour of the turn's end.
    EXPECT_EQ(found->updatedAt, "2026-03-10T12:00:00Z");

    // A scan a second later that still finds it running is the computer's own turn: it wins.
    SQLiteDatabase(database, SQLiteDatabase::Access::readWrite)
        .query("UPDATE session SET time_updated = ?", {kit::SQLiteValue::integer(atMs + 1000)});
    // The stored time is now 1773144001250, one second later than the end of the turn. The scan is
    // strictly newer, so its running state replaces interrupted.
    co_await connector->refreshLocalTasks();
    const auto later = co_await connector->taskRecords();
    const auto again = std::find_if(later.begin(), later.end(), [&](const auto& r) { return r.id == taskId; });
    CO_REQUIRE(again != later.end());
    EXPECT_EQ(again->status, TaskStatus::running);
  });
}

TEST_F(ScriptedAgentTest, InterruptOfAHeldTurn) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("hold");
    auto wrote = [&] { return !received("session/prompt").empty(); };
    co_await eventually(wrote, "the prompt");
    (void)co_await connector->interrupt(taskId);
    co_await waitForStatus(taskId, TaskStatus::interrupted);
    // One interrupt from the phone sends one cancel, even though the turn takes a while to end
    // after it.
    EXPECT_EQ(received("session/cancel").size(), 1u);
    // The session goes on: a follow-up runs a new turn.
    (void)co_await connector->followUp(taskId, "text again", {});
    co_await waitForStatus(taskId, TaskStatus::completed);
    EXPECT_EQ(task(taskId)->lastMessage, "again");
  });
}

TEST_F(ScriptedAgentTest, ASecondRequestReplacesTheFirst) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("ask-twice");
    auto second = [&] {
      auto record = task(taskId);
      // The first request is never answered by the test. Waiting for the id, and not just for a
      // pending request, keeps the approval below from being sent while call_1 is still shown.
      return record && record->pendingRequest && record->pendingRequest->id == "call_2";
    };
    co_await eventually(second, "the second request");
    (void)co_await connector->approve(taskId, "call_2", CommandApprove::Decision::allow);
    co_await waitForStatus(taskId, TaskStatus::completed);
    // The agent reports the outcomes of its two requests in order. The first was cancelled when
    // the second took its place, and the second was selected by the approval.
    EXPECT_EQ(task(taskId)->lastMessage, "cancelled,selected");
  });
}

TEST_F(ScriptedAgentTest, TheAgentCrashingMidTurnFailsTheTaskWithItsPartialAnswer) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("crash");
    co_await waitForStatus(taskId, TaskStatus::failed);
    // Text that had arrived before the crash stays on the task; the failure does not overwrite it
    // with an error message.
    EXPECT_EQ(task(taskId)->lastMessage, "partial answer");
    auto stopped = [&] {
      auto reports = healthReports();
      // Polled, because the connector's error report may come after the task's own failure. The
      // emptiness check keeps back() valid.
      return !reports.empty() && reports.back().status == protocol::ConnectorInfo::Status::error;
    };
    co_await eventually(stopped, "the error report");
    // Says that the agent process ended unexpectedly with exit code 3. The code is the scripted
    // agent's own, so it must have been taken from the real process status.
    EXPECT_THAT(*healthReports().back().message, ::testing::StartsWith("agent 进程意外退出（退出码 3）"));
    EXPECT_FALSE(co_await connector->isRunning());
    // The next command starts a new process.
    const auto next = co_await start("text back");
    co_await waitForStatus(next, TaskStatus::completed);
  });
}

TEST_F(ScriptedAgentTest, AGarbageLineIsDroppedAndTheTurnGoesOn) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("garbage");
    co_await waitForStatus(taskId, TaskStatus::completed);
    // Text sent after the garbage line still arrives, so one unreadable line must neither end the
    // connection nor swallow the lines behind it.
    EXPECT_EQ(task(taskId)->lastMessage, "after garbage");
  });
}

TEST_F(ScriptedAgentTest, UnknownUpdateKindsAreIgnoredAndTheAgentsTitleIsPublished) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("kinds");
    co_await waitForStatus(taskId, TaskStatus::completed);
    // The task began with its prompt, "kinds", as the title. A title sent by the agent during the
    // turn replaces it.
    EXPECT_EQ(task(taskId)->title, "Named by agent");
    EXPECT_EQ(task(taskId)->lastMessage, "all kinds sent");
  });
}

TEST_F(ScriptedAgentTest, StopReasonsOtherThanEndTurnFail) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    // The second word is the stop reason the agent ends its turn with.
    const auto taskId = co_await start("stop max_tokens");
    co_await waitForStatus(taskId, TaskStatus::failed);
    // Says that the reply reached the token limit. The turn did end in an orderly way, but its
    // answer is cut short, so the phone is shown a failure with the reason.
    EXPECT_EQ(task(taskId)->lastMessage, "回复达到了 token 上限");
  });
}

TEST_F(ScriptedAgentTest, PagedListFollowsCursorsUpToFivePages) {
  std::string sessions;
  const std::string recent = protocol::ProtocolJSON::timestamp(std::chrono::system_clock::now() - std::chrono::hours(1));
  // Each session is one record of id, directory, title and time, split by "|" and closed by ";".
  // The first one reads "listed-0|<project>|Listed 0|<time>;".
  for (int i = 0; i < 7; ++i) sessions += "listed-" + std::to_string(i) + "|" + project.string() + "|Listed " + std::to_string(i) + "|" + recent + ";";
  struct Case {
    std::string pages;
    std::size_t requests;
    std::size_t listed;
  };
  // With three pages the seven sessions are all fetched in three requests. With seven pages there
  // is one session on each, and the limit of five requests leaves five sessions listed and two
  // unread.
  for (const Case& c : {Case{"3", 3, 7}, Case{"7", 5, 5}}) {
    // The old connector goes before its log is deleted, so that its agent is not left writing
    // while the next case counts its requests from zero.
    connector.reset();
    std::filesystem::remove(logPath);
    makeConnector(scriptedAgent({{"MOBREL_ACP_PAGES", c.pages}, {"MOBREL_ACP_SESSIONS", sessions}}));
    mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
      co_await connector->refreshSessionList();
      auto records = co_await connector->taskRecords();
      EXPECT_EQ(records.size(), c.listed) << c.pages;
      EXPECT_TRUE(co_await connector->sessionListReady());
      co_await connector->shutdown();
    });
    auto lists = received("session/list");
    // An ASSERT, because the lines below index the first two requests. Both cases expect more than
    // that: three and five.
    ASSERT_EQ(lists.size(), c.requests) << c.pages;
    // The first request has no cursor member at all, and the second passes on the cursor the first
    // page returned, without changing it.
    EXPECT_EQ(lists[0].jsonText(), "{}");
    EXPECT_EQ(lists[1].jsonText(), R"({"cursor":"p1"})");
  }
}

TEST_F(ScriptedAgentTest, ATranscriptReadAfterARestartLoadsTheSession) {
  makeConnector(scriptedAgent({{"MOBREL_ACP_REPLAY", "2"}}));
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("text first");
    co_await waitForStatus(taskId, TaskStatus::completed);
    co_await connector->stopProcess();
    auto page = co_await connector->readMessages(taskId, 10);
    std::vector<std::string> texts;
    for (const auto& entry : page.entries) texts.push_back(entry.message.text);
    // Nothing of "text first" is left: the history the agent replays on loading replaces the
    // transcript held in memory instead of being appended to it, which would show the conversation
    // twice.
    EXPECT_EQ(texts, (std::vector<std::string>{"replayed prompt", "exec_command", "replayed answer 1"}));
    EXPECT_EQ(received("session/load").size(), 1u);
    // Open now: the next read is served from memory.
    (void)co_await connector->readMessages(taskId, 10);
    EXPECT_EQ(received("session/load").size(), 1u);
  });
}

TEST_F(ScriptedAgentTest, AFollowUpOnAResumeOnlyAgentResumes) {
  // The variable names the abilities the agent leaves out. Without load it can still resume, and a
  // resume reopens a session without replaying its history.
  makeConnector(scriptedAgent({{"MOBREL_ACP_CAPS", "load"}}));
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("text first");
    co_await waitForStatus(taskId, TaskStatus::completed);
    co_await connector->stopProcess();
    (void)co_await connector->followUp(taskId, "text second", {});
    co_await waitForStatus(taskId, TaskStatus::completed);
    EXPECT_EQ(task(taskId)->lastMessage, "second");
    // The process was stopped, so the new one does not know the session. It has to be resumed
    // before the prompt is sent, and load must not be tried on an agent that does not offer it.
    EXPECT_EQ(received("session/resume").size(), 1u);
    EXPECT_TRUE(received("session/load").empty());
    // An agent that cannot load: the read is served from what is in memory.
    co_await connector->stopProcess();
    auto page = co_await connector->readMessages(taskId, 10);
    EXPECT_FALSE(page.entries.empty());
  });
}

TEST_F(ScriptedAgentTest, StopEndsTheWholeProcessGroup) {
  makeConnector(scriptedAgent());
  int grandchild = 0;
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    const auto taskId = co_await start("spawn");
    co_await waitForStatus(taskId, TaskStatus::completed);
    auto spawned = received("spawned");
    CO_REQUIRE(spawned.size() == 1u);
    grandchild = static_cast<int>(*spawned[0]["pid"]->int64Value());
    // Makes sure that the child is alive before the stop. Otherwise the wait below would also pass
    // for a child that had ended by itself.
    EXPECT_FALSE(testing::processGone(grandchild));
    co_await connector->stop();
    // Polled, because the child is not the connector's own child process and may take a moment to
    // vanish after the agent itself has ended.
    auto gone = [&] { return testing::processGone(grandchild); };
    co_await eventually(gone, "the agent's own child to end");
  });
}

TEST_F(ScriptedAgentTest, AnAgentThatCrashesTakesItsOwnChildrenWithIt) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    // The agent starts a child and then crashes. The test calls neither stop nor shutdown before
    // the check, so the cleanup has to come from the connector noticing the exit.
    const auto taskId = co_await start("spawn crash");
    co_await waitForStatus(taskId, TaskStatus::failed);
    auto spawned = received("spawned");
    CO_REQUIRE(spawned.size() == 1u);
    const int grandchild = static_cast<int>(*spawned[0]["pid"]->int64Value());
    auto gone = [&] { return testing::processGone(grandchild); };
    co_await eventually(gone, "the crashed agent's own child to end");
  });
}

// An agent that never answers initialize: a shutdown meanwhile ends it, not its time-out later.
TEST_F(ScriptedAgentTest, AShutdownWhileTheAgentStartsEndsThatProcess) {
  const auto pidFile = dir.path() / "agent.pid";
  AcpAgentSpec silent;
  silent.id = "silent";
  silent.name = "Silent";
  silent.executable = "/bin/sh";
  // The shell writes its own process id and then uses exec, which replaces the shell by sleep
  // under the same id. The id in the file is therefore that of the very process the connector
  // launched.
  silent.arguments = {"-c", "echo $$ > '" + pidFile.string() + "'; exec /bin/sleep 60"};
  makeConnector(silent);
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    // Spawned, since this start hangs on an initialize that is never answered, and the test has to
    // go on to the shutdown meanwhile.
    auto starting = kit::spawnTask(io.get_executor(), [&]() -> Awaitable<std::string> {
      co_return co_await failureText(connector->startTask(project.string(), "text never", {}));
    });
    int pid = 0;
    auto launched = [&] {
      // The file may be absent, or created and still empty. In both cases the read fails and the
      // wait goes on; a failed read cannot leave an old id behind.
      std::ifstream in(pidFile);
      return static_cast<bool>(in >> pid) && pid > 0;
    };
    co_await eventually(launched, "the agent launched");
    co_await connector->shutdown();
    // Checked once and without polling: the process has to be gone by the time shutdown() returns.
    EXPECT_TRUE(testing::processGone(pid)) << "the starting agent outlived the shutdown";
    // Waiting also brings the spawned start to its end before the test's objects go away. An empty
    // text would mean that the start had not failed.
    EXPECT_FALSE((co_await starting.wait()).empty()) << "the start fails";
  });
}

TEST_F(ScriptedAgentTest, ShutdownEndsTheWholeProcessGroup) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    const auto taskId = co_await start("spawn");
    co_await waitForStatus(taskId, TaskStatus::completed);
    auto spawned = received("spawned");
    CO_REQUIRE(spawned.size() == 1u);
    const int grandchild = static_cast<int>(*spawned[0]["pid"]->int64Value());
    // Unlike stop(), this is final: the test goes on to show that a later start is refused instead
    // of launching a new process.
    co_await connector->shutdown();
    auto gone = [&] { return testing::processGone(grandchild); };
    co_await eventually(gone, "the agent's own child to end at shutdown");
    // Shut down for good: no command starts the agent again.
    std::string refusal;
    try {
      (void)co_await connector->startTask(project.string(), "text again", {});
    } catch (const std::exception& error) {
      refusal = error.what();
    }
    // The wording is left open; a non-empty text is enough to show that the call threw.
    EXPECT_FALSE(refusal.empty());
  });
}

TEST_F(ScriptedAgentTest, RequestsTheConnectorDoesNotServe) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    try {
      (void)co_await connector->handleAgentRequest("fs/read_text_file", JSONValue::object(), std::nullopt);
      // Reached only if the call returned instead of throwing, so a request that is served by
      // accident fails the test.
      ADD_FAILURE() << "served";
    } catch (const kit::JSONRPCError& error) {
      // The JSON-RPC code for an unknown method, which tells the agent that the call is not
      // available rather than that it went wrong.
      EXPECT_EQ(error.code(), -32601);
      EXPECT_EQ(error.message(), "Mobrel 不支持 fs/read_text_file");
    }
    try {
      (void)co_await connector->handleAgentRequest("session/request_permission", JSONValue::object(), std::nullopt);
      ADD_FAILURE() << "served";
    } catch (const kit::JSONRPCError& error) {
      // The JSON-RPC code for invalid params: this method is served, but an empty object names
      // neither a session nor a tool call. The message says that the approval request cannot be
      // understood.
      EXPECT_EQ(error.code(), -32602);
      EXPECT_EQ(error.message(), "看不懂的审批请求");
    }
    // Outside a phone turn the own process is answered cancelled at once.
    auto answer = co_await connector->handleAgentRequest(
        "session/request_permission",
        JSONValue::parse(R"({"sessionId":"s","toolCall":{"toolCallId":"c"},"options":[]})"), std::nullopt);
    // This request is well formed, so it gets a regular answer and not an error. No turn is
    // waiting for the phone's decision, and leaving the request open would keep the agent waiting.
    EXPECT_EQ(answer.jsonText(), R"({"outcome":{"outcome":"cancelled"}})");
  });
}

TEST_F(ScriptedAgentTest, RefusalsBeforeAnyStart) {
  auto noCommand = scriptedAgent();
  noCommand.executable.reset();
  makeConnector(noCommand);
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    // This agent has no launch command either, so the message about the missing directory shows
    // that the directory is checked first.
    EXPECT_EQ(co_await failureText(connector->startTask((project / "missing").string(), "x", {})),
              "项目目录不存在：" + (project / "missing").string());
    EXPECT_EQ(co_await failureText(connector->startTask(project.string(), "x", {})),
              "Scripted 没有配置启动命令，也没有在电脑上运行，没法从手机新建任务");
    // The id has the prefix of an agent called "other". It is refused by its form, before a
    // session is looked up.
    EXPECT_EQ(co_await failureText(connector->followUp("acp:other:s", "x", {})), "任务 id 不属于这个 agent：acp:other:s");
    // With no command there is no list to wait for, so the list counts as ready at once instead of
    // leaving the phone waiting.
    EXPECT_TRUE(co_await connector->sessionListReady());
    EXPECT_FALSE(co_await connector->isRunning());
  });
  // The scripted agent writes this log when it runs, so its absence shows that none of the
  // refusals launched it.
  EXPECT_FALSE(std::filesystem::exists(logPath));
}

// ---- closing idle sessions, on an injected clock ----

// Every session the agent keeps open runs its own agent-tools MCP server; one left open after
// its task would keep that process for as long as the agent runs.
class IdleCloseTest : public ScriptedAgentTest {
 protected:
  // The clock is exchanged after the base set-up and before the test calls makeConnector(), so the
  // connector is built with the manual clock and its idle delay passes only when a test advances
  // it.
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    clock = manual;
  }

  // Turns on the agent's support for closing sessions, which the plain scripted agent lacks. The
  // value is set last, so it wins over one passed in by the caller.
  AcpAgentSpec closingAgent(std::map<std::string, std::string> extra = {}) {
    extra["MOBREL_ACP_CLOSE"] = "1";
    return scriptedAgent(std::move(extra));
  }

  // Until `count` sessions have a close scheduled or under way.
  Awaitable<void> pendingCloses(std::size_t count, const std::string& what) {
    // Measured in real time: the manual clock stands still while this loop waits, so a deadline
    // taken from it would never pass.
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    while (co_await connector->pendingCloseCount() != count) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
      boost::asio::steady_timer timer(io, std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  // The methods the agent logged, in the order it got (or answered) them.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& entry : readJsonLines(logPath)) {
      if (const auto* m = entry["method"]; m && m->stringValue()) out.push_back(*m->stringValue());
    }
    return out;
  }

  std::shared_ptr<kit::ManualClock> manual = std::make_shared<kit::ManualClock>();
  // Taken from the connector itself, so the tests stay right when the delay is changed.
  static constexpr auto delay = AcpConnector::idleCloseDelay;
};

TEST_F(IdleCloseTest, AnIdleSessionIsClosedAfterTheDelayAndTheNextFollowUpReopensIt) {
  const kit::AgentToolsConfiguration configuration{.cliPath = "/bin/true", .toolsURL = "http://127.0.0.1:4321/tools"};
  tools = [configuration]() -> std::optional<kit::AgentToolsConfiguration> { return configuration; };
  makeConnector(closingAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    using namespace std::chrono_literals;
    const auto taskId = co_await start("text first");
    co_await waitForStatus(taskId, TaskStatus::completed);
    const std::string sessionId = taskId.substr(std::string("acp:scripted:").size());
    // The timer has to exist before the clock is advanced. It is set some time after the turn's
    // end is published, and time advanced before that would not count towards its delay.
    co_await pendingCloses(1, "the close timer");
    const auto before = *task(taskId);
    // Checks the limit from both sides: at one second short of the delay nothing is sent, and the
    // further second brings the clock to exactly the delay.
    manual->advance(delay - 1s);
    EXPECT_EQ(co_await connector->pendingCloseCount(), 1u);
    EXPECT_TRUE(received("session/close").empty()) << "closed before the delay";
    manual->advance(1s);
    // Waits for the agent's answer and not for the request alone, because the session counts as
    // pending until the close has been answered.
    co_await eventually([&] { return received("session/close answered").size() == 1; }, "the close");
    EXPECT_EQ(received("session/close").at(0).jsonText(), JSONValue::object({{"sessionId", sessionId}}).jsonText());
    co_await pendingCloses(0, "the close answered");
    // Compares the whole record with the copy taken before the close, so a changed time stamp
    // would show as well as a changed status.
    EXPECT_EQ(*task(taskId), before) << "the phone sees nothing of a close";
    // Its transcript is still what the phone saw, without reopening the session.
    auto page = co_await connector->readMessages(taskId, 10);
    EXPECT_EQ(page.entries.size(), 2u);
    EXPECT_TRUE(received("session/load").empty());

    // The follow-up reopens it, with its tools, before the prompt (which a closed session refuses).
    (void)co_await connector->followUp(taskId, "text second", {});
    co_await waitForStatus(taskId, TaskStatus::completed);
    EXPECT_EQ(task(taskId)->lastMessage, "second");
    const auto loads = received("session/load");
    // One load, and it has to carry the tools server again, because closing the session ended the
    // server that was started for it.
    CO_REQUIRE(loads.size() == 1u);
    const JSONValue* servers = loads[0]["mcpServers"];
    CO_REQUIRE(servers && servers->arrayValue() && servers->arrayValue()->size() == 1u);
    EXPECT_EQ(*servers->arrayValue()->front()["name"]->stringValue(), "mobrel");

    // Driving it again within the delay restarts the delay from the end of that turn.
    co_await pendingCloses(1, "the second close timer");
    // Half the delay passes before the next turn. If the old timer were still running, the next
    // advance, by half the delay and one second, would bring it to the delay plus one second and
    // close the session. The timer from the new turn has seen only the second part by then.
    manual->advance(delay / 2);
    (void)co_await connector->followUp(taskId, "text third", {});
    co_await waitForStatus(taskId, TaskStatus::completed);
    EXPECT_EQ(task(taskId)->lastMessage, "third");
    co_await pendingCloses(1, "the third close timer");
    manual->advance(delay / 2 + 1s);
    EXPECT_EQ(co_await connector->pendingCloseCount(), 1u);
    // Now the time since the third turn's end is the full delay and one second, so the restarted
    // timer has come due.
    manual->advance(delay / 2);
    co_await eventually([&] { return received("session/close answered").size() == 2; }, "the second close");
    // Still the one load from the second follow-up: the third came while the session was open and
    // needed no reopening.
    EXPECT_EQ(received("session/load").size(), 1u);
  });
}

// Closed is only a session that waits for nothing: not one whose turn runs, nor one whose
// permission request waits for the phone.
TEST_F(IdleCloseTest, ASessionWithARunningTurnOrAPendingRequestIsNotClosed) {
  struct Case {
    std::string prompt;
    bool asks;
    TaskStatus ended;
  };
  // The two ways a session can be busy: "hold" keeps a turn running until it is interrupted, and
  // "ask" leaves a permission request open until it is approved.
  const std::vector<Case> cases = {{"hold", false, TaskStatus::interrupted}, {"ask", true, TaskStatus::completed}};
  makeConnector(closingAgent());
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    std::size_t closes = 0;
    for (const auto& c : cases) {
      const auto taskId = co_await start("text first");
      co_await waitForStatus(taskId, TaskStatus::completed);
      co_await pendingCloses(1, "the close timer");
      // A follow-up within the delay drives the session again.
      (void)co_await connector->followUp(taskId, c.prompt, {});
      if (c.asks) {
        co_await waitForPending(taskId);
      } else {
        co_await waitForStatus(taskId, TaskStatus::running);
      }
      // Starting the turn has to withdraw the timer set after the first one, not merely ignore it
      // when it fires. The second check, after three delays, shows that no new timer is set while
      // the session is busy.
      EXPECT_EQ(co_await connector->pendingCloseCount(), 0u) << c.prompt;
      manual->advance(delay * 3);
      EXPECT_EQ(co_await connector->pendingCloseCount(), 0u) << c.prompt;
      EXPECT_EQ(task(taskId)->status, c.asks ? TaskStatus::waitingApproval : TaskStatus::running) << c.prompt;
      if (c.asks) {
        (void)co_await connector->approve(taskId, "call_1", CommandApprove::Decision::allow);
      } else {
        (void)co_await connector->interrupt(taskId);
      }
      co_await waitForStatus(taskId, c.ended);
      // Once it waits for nothing, it goes.
      co_await pendingCloses(1, "the close timer after " + c.prompt);
      manual->advance(delay);
      // Counts up over both cases, because they share one connector and one log; the second case
      // waits for two answered closes.
      ++closes;
      co_await eventually([&] { return received("session/close answered").size() == closes; }, "the close after " + c.prompt);
      co_await pendingCloses(0, "the close answered");
    }
    // Each follow-up came before its session was closed, so nothing had to be reopened.
    EXPECT_TRUE(received("session/load").empty());
  });
}

// Closing a session the agent cannot reopen would end its conversation for good.
TEST_F(IdleCloseTest, AnAgentThatCannotCloseOrCannotReopenSessionsKeepsThemOpen) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
  };
  // The first agent does not offer close at all. The second offers it but neither load nor resume,
  // so a closed session could not be brought back.
  const std::vector<Case> cases = {
      {"no close", {}},
      {"close without load or resume", {{"MOBREL_ACP_CLOSE", "1"}, {"MOBREL_ACP_CAPS", "load,resume"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(logPath);
    makeConnector(scriptedAgent(c.environment));
    mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
      const auto taskId = co_await start("text first");
      co_await waitForStatus(taskId, TaskStatus::completed);
      // No timer is set in the first place. Advancing the clock by three delays below confirms
      // that none is set later either.
      EXPECT_EQ(co_await connector->pendingCloseCount(), 0u);
      manual->advance(delay * 3);
      EXPECT_EQ(co_await connector->pendingCloseCount(), 0u);
      (void)co_await connector->followUp(taskId, "text second", {});
      co_await waitForStatus(taskId, TaskStatus::completed);
      EXPECT_EQ(task(taskId)->lastMessage, "second");
      EXPECT_TRUE(received("session/load").empty()) << "still open: no reopening";
    });
    EXPECT_TRUE(received("session/close").empty());
    // Ends this agent before the next round deletes the log, so that it cannot write into the next
    // case's file.
    mobrel::testing::runCo(io, [this]() -> Awaitable<void> { co_await connector->shutdown(); });
  }
}

// A load sent while the agent still works on the close would be undone by that close.
TEST_F(IdleCloseTest, AFollowUpDuringACloseReopensOnlyOnceTheCloseIsAnswered) {
  // The agent holds back its answer to the close until this file exists, so the test decides how
  // long the close stays under way.
  const auto release = dir.path() / "release-close";
  makeConnector(closingAgent({{"MOBREL_ACP_CLOSE_RELEASE", release.string()}}));
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    const auto taskId = co_await start("text first");
    co_await waitForStatus(taskId, TaskStatus::completed);
    co_await pendingCloses(1, "the close timer");
    manual->advance(delay);
    // Waits for the request and not for its answer: from here on the close is known to be with the
    // agent and unanswered.
    co_await eventually([&] { return received("session/close").size() == 1; }, "the close");
    auto followUp = kit::spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
      (void)co_await connector->followUp(taskId, "text second", {});
    });
    // Under way: a second follow-up, queued behind the first, is refused while the first one
    // prepares the session.
    {
      boost::asio::steady_timer timer(io, std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    const std::string busy = "这个会话正在运行，等它这一轮结束再续聊";
    std::string refusal;
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    // Repeats until the refusal says that the session is running and has to finish its turn first.
    // That text shows that the first follow-up has taken hold of the session, so the checks below
    // really look at it while it waits for the close.
    while ((refusal = co_await failureText(connector->followUp(taskId, "text other", {}))) != busy) {
      CO_REQUIRE(std::chrono::steady_clock::now() < deadline);
      boost::asio::steady_timer timer(io, std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // A close that has been sent and not yet answered still counts as pending.
    EXPECT_EQ(co_await connector->pendingCloseCount(), 1u);
    EXPECT_TRUE(received("session/load").empty()) << "reopened while the close was unanswered";
    EXPECT_FALSE(followUp.done());
    { std::ofstream(release.string()) << "go"; }
    co_await followUp.wait();
    co_await waitForStatus(taskId, TaskStatus::completed);
    EXPECT_EQ(task(taskId)->lastMessage, "second");
    const auto order = methods();
    const auto answered = std::find(order.begin(), order.end(), "session/close answered");
    const auto load = std::find(order.begin(), order.end(), "session/load");
    // Both entries have to be found before their order means anything: a missing load would give
    // the end iterator, and the comparison below would then hold by itself.
    EXPECT_NE(answered, order.end());
    EXPECT_NE(load, order.end());
    EXPECT_LT(answered, load);
  });
}

// ---- reverse links, on an in-memory link peer ----

class LinkTest : public ScriptedAgentTest {
 protected:
  // Creates a peer whose outgoing messages are collected in linkSent instead of being sent
  // anywhere. Nothing replies by itself, so a request made over it stays open until a test feeds
  // an answer to receive(). The callback holds the list by shared pointer and stays valid for as
  // long as the peer does.
  std::shared_ptr<kit::JSONRPCPeer> linkPeer() {
    auto sent = linkSent;
    auto peer = kit::JSONRPCPeer::create(io.get_executor(), [sent](std::string text) -> Awaitable<void> {
      sent->push_back(std::move(text));
      co_return;
    });
    peers.push_back(peer);
    return peer;
  }
  // The links' connections close after the connector, as the hub closes them.
  void TearDown() override {
    ScriptedAgentTest::TearDown();
    mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
      for (const auto& peer : peers) co_await peer->close("the link is gone");
    });
    // Closing a peer can leave handlers queued on the io context; they are run here, while the
    // fixture's members still exist.
    drain();
  }
  std::vector<std::shared_ptr<kit::JSONRPCPeer>> peers;
  // Hands the notification straight to the connector, bypassing the peer. The link is named by its
  // id alone, which lets a test speak as "link-2" without attaching it.
  Awaitable<void> notify(const std::string& method, std::string params, const std::string& link = "link-1") {
    co_await connector->handleAgentNotification(method, JSONValue::parse(params), link);
  }
  std::shared_ptr<std::vector<std::string>> linkSent = std::make_shared<std::vector<std::string>>();
};

TEST_F(LinkTest, AClaimedDesktopSessionFollowsTheLinksTurns) {
  auto noCommand = scriptedAgent();
  noCommand.executable.reset();
  makeConnector(noCommand);
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    co_await connector->attachReverseLink("link-1", linkPeer(), {.prompt = true, .cancel = true, .newSession = false}, [] {});
    co_await notify("_mobrel/session", R"({"sessionId":"desk-1","cwd":"/home/u/app/","title":"two\n\nwords"})");
    const std::string taskId = "acp:scripted:desk-1";
    auto record = task(taskId);
    CO_REQUIRE(record);
    // The line breaks and the blank line between the two words are folded into one space, so the
    // title fits on one line.
    EXPECT_EQ(record->title, "two words");
    EXPECT_EQ(record->origin, protocol::TaskOrigin::desktop);
    EXPECT_TRUE(record->controllable);
    co_await notify("_mobrel/turn", R"({"sessionId":"desk-1","state":"started"})");
    EXPECT_EQ(task(taskId)->status, TaskStatus::running);
    co_await notify("session/update",
                    R"({"sessionId":"desk-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"from desk"}}})");
    // Another link's update for the session is ignored.
    co_await notify("session/update",
                    R"({"sessionId":"desk-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"intruder"}}})",
                    "link-2");
    co_await notify("_mobrel/turn", R"({"sessionId":"desk-1","state":"ended","stopReason":"end_turn"})");
    EXPECT_EQ(task(taskId)->status, TaskStatus::completed);
    // Exactly the owning link's text: had the update from "link-2" been accepted, "intruder" would
    // follow it.
    EXPECT_EQ(task(taskId)->lastMessage, "from desk");
    co_await notify("_mobrel/turn", R"({"sessionId":"desk-1","state":"started"})");
    // Detaching in the middle of a turn has to end that turn, since nothing will report its end
    // any more. The second detach finds no such link and returns false.
    EXPECT_TRUE(co_await connector->detachReverseLink("link-1"));
    EXPECT_EQ(task(taskId)->status, TaskStatus::interrupted);
    EXPECT_FALSE(co_await connector->detachReverseLink("link-1"));
  });
}

TEST_F(LinkTest, ALinkCannotClaimASessionThePhoneStartedHere) {
  makeConnector(scriptedAgent());
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    const auto taskId = co_await start("text mine");
    co_await waitForStatus(taskId, TaskStatus::completed);
    const std::string sessionId = taskId.substr(std::string("acp:scripted:").size());
    co_await connector->attachReverseLink("link-1", linkPeer(), {.prompt = true}, [] {});
    co_await notify("_mobrel/session", R"({"sessionId":")" + sessionId + R"(","cwd":"/elsewhere","title":"stolen"})");
    // The claim is dropped without an error, and the title it carried does not reach the task.
    EXPECT_EQ(task(taskId)->title, "text mine");
    // The phone's follow-up still runs in the own process.
    (void)co_await connector->followUp(taskId, "text still mine", {});
    co_await waitForStatus(taskId, TaskStatus::completed);
    EXPECT_EQ(task(taskId)->lastMessage, "still mine");
    // Attaching the link and following up on the task sent nothing over it, so the prompt went to
    // the own process although the link offers prompts too.
    EXPECT_TRUE(linkSent->empty());
  });
}

TEST_F(LinkTest, APromptOverTheLinkAndItsRefusals) {
  auto noCommand = scriptedAgent();
  noCommand.executable.reset();
  makeConnector(noCommand);
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    co_await connector->attachReverseLink("link-1", linkPeer(), {.prompt = true, .cancel = false}, [] {});
    co_await notify("_mobrel/session", R"({"sessionId":"desk-1","cwd":"/home/u/app"})");
    const std::string taskId = "acp:scripted:desk-1";
    // Refused as an empty message before anything is sent. The wait below relies on that, as it
    // takes the first message on the link to be the prompt.
    EXPECT_EQ(co_await failureText(connector->followUp(taskId, "", {})), "消息不能为空");
    (void)co_await connector->followUp(taskId, "hello desk", {});
    auto sentPrompt = [&] { return !linkSent->empty(); };
    co_await eventually(sentPrompt, "the prompt on the link");
    EXPECT_NE(linkSent->back().find("session/prompt"), std::string::npos);
    // The peer never answers the prompt, so the turn stays open and a second follow-up is refused
    // as busy.
    EXPECT_EQ(co_await failureText(connector->followUp(taskId, "again", {})), "这个会话正在运行，等它这一轮结束再续聊");
    // The link was attached with cancel set to false, so the phone cannot stop this turn. The
    // message says that it can only be interrupted on the computer.
    EXPECT_EQ(co_await failureText(connector->interrupt(taskId)), "这个会话正在电脑上运行，只能在电脑上中断");
  });
}

// A session a link created from the phone is remembered as such only while the connector
// holds the session.
TEST_F(LinkTest, ALinkCreatedSessionIsForgottenWithTheSession) {
  auto noCommand = scriptedAgent();
  noCommand.executable.reset();
  makeConnector(noCommand);
  mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
    auto peer = linkPeer();
    co_await connector->attachReverseLink("link-1", peer, {.prompt = true, .cancel = true, .newSession = true}, [] {});
    // The start waits for the link's answer to session/new, so it runs on its own while the test
    // plays the agent's part.
    auto started = kit::spawnTask(io.get_executor(), [this]() { return connector->startTask(project.string(), "make it", {}); });
    co_await eventually([&] { return !linkSent->empty(); }, "session/new on the link");
    const auto request = JSONValue::parse(linkSent->front());
    CO_REQUIRE(request["method"] && *request["method"]->stringValue() == "session/new");
    // The answer repeats the id as the connector wrote it, whatever its type, since that is how
    // the peer finds the waiting call. The line feed ends the message, as on a real line-based
    // connection.
    co_await peer->receive(R"({"jsonrpc":"2.0","id":)" + request["id"]->jsonText() + R"(,"result":{"sessionId":"made-1"}})" "\n");
    const auto outcome = co_await started.wait();
    EXPECT_EQ(outcome.taskId, "acp:scripted:made-1");
    EXPECT_TRUE(co_await connector->isLinkCreated("made-1"));
    // The link goes first. A session that is still served by a link would have a reason to stay
    // beyond what the agent's list says.
    EXPECT_TRUE(co_await connector->detachReverseLink("link-1"));
    // The agent's list stops naming the session: its state goes, and the mark with it.
    const auto now = std::chrono::system_clock::now();
    // Marks the session as one the list has named before. Its absence from the empty list below
    // then means that it was removed, and not that the list has yet to catch up with a new
    // session.
    co_await connector->markSeenInSource({"made-1"});
    // An empty list applied for the time from an hour ago to an hour from now. The session was
    // made within that span, so the list speaks for it and its absence counts.
    EXPECT_TRUE(co_await connector->applySessionList({}, now - std::chrono::hours(1), now + std::chrono::hours(1)));
    EXPECT_FALSE(co_await connector->session("made-1"));
    EXPECT_FALSE(co_await connector->isLinkCreated("made-1"));
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
