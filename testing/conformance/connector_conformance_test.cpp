/*
 * Drives each connector's peer through a set of shared cases, one gtest case per connector and
 * scenario. The fixture builds a task store and a dispatcher around the peer, and begin() starts
 * the peer's connector and registers it, or has the case skipped. From there a case works only
 * with commands sent to the dispatcher and task records read back from the store, so it needs no
 * knowledge of the connector behind them. Results arrive asynchronously, which is why the cases
 * wait for a record to reach a state and do not expect it straight after a command. TearDown then
 * releases and stops the peer before the shared objects go.
 */
#include "testing/conformance/connector_conformance.hpp"

#include "MobrelProtocol/command.hpp"

#include <gtest/gtest.h>

namespace mobrel::testing::conformance {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::Awaitable;
using protocol::Command;
using protocol::TaskStatus;

// gtest makes a new fixture for every case, so each has its own io_context, directory, store and
// peer, and no task is left over from an earlier one.
class ConnectorConformanceTest : public ::testing::TestWithParam<ConnectorCase> {
 protected:
  void SetUp() override {
    // The peer comes first because the store below is made with its registry. Nothing of the peer
    // is started here; that waits until begin() knows the scenario.
    peer = GetParam().make();
    context.executor = io.get_executor();
    context.clock = kit::RealClock::shared();
    context.home = dir.path() / "home";
    context.project = context.home / "project";
    context.scratch = dir.path() / "scratch";
    fs::create_directories(context.project);
    fs::create_directories(context.scratch);
    context.contexts = kit::TaskContextRegistry::make(io.get_executor());
    context.store =
        makeTestStore(io.get_executor(), context.clock, peer->registry(), context.home);
    dispatcher = kit::CommandDispatcher::create(
        kit::CommandDispatcher::Options{.store = context.store, .clock = context.clock, .executor = io.get_executor()});
  }

  void TearDown() override {
    // A skipped case never started its peer, so there is nothing to stop. Otherwise release() has
    // to precede stop(): in the slow turn the model still holds its stream open, and a shutdown
    // could be left waiting for it.
    if (started) {
      peer->release();
      run([this]() -> Awaitable<void> { co_await peer->stop(); });
    }
    connector.reset();
    dispatcher.reset();
    // An io_context that has run out of work returns from run at once until it is restarted. The
    // short run afterwards lets handlers that were queued by the shutdown finish while the store
    // and the peer still exist.
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }

  // Skips when the peer cannot play the scenario; otherwise the connector is registered.
  bool begin(Scenario scenario) {
    // Asked before start(), which relies on the executables being there. The reason is kept in a
    // member because GTEST_SKIP returns from the function it stands in and so has to be used in
    // the test body.
    if (auto why = peer->unavailable(scenario)) {
      skipReason = *why;
      return false;
    }
    run([this, scenario]() -> Awaitable<void> {
      connector = co_await peer->start(context, scenario);
      co_await dispatcher->registerConnector(connector);
    });
    started = true;
    return true;
  }

  // Bounds a whole step at 120 seconds, above the 60 that a single waitFor() gets, so a lone stuck
  // wait ends first and names what it was waiting for. With two threads, callbacks may run beside
  // the test's coroutine.
  void run(std::function<Awaitable<void>()> body) {
    runCo(io, std::move(body), {.timeout = std::chrono::seconds(120), .threads = 2});
  }

  // Numbers the commands cmd-1, cmd-2 and so on within the case, so a repeated delete goes out as
  // a new command and not under an id already used.
  Command command(auto payload) {
    return Command::make(std::move(payload), "2026-01-01T00:00:00Z", "cmd-" + std::to_string(++commands), "agent-1");
  }
  Awaitable<protocol::CommandResult> dispatch(Command c) { co_return co_await dispatcher->dispatch(std::move(c)); }
  Awaitable<std::string> startTask(std::string prompt) {
    Command::StartTask payload{};
    payload.source = peer->source();
    payload.projectPath = context.project.string();
    payload.prompt = std::move(prompt);
    payload.connectorId = peer->connectorId();
    const auto result = co_await dispatch(command(std::move(payload)));
    // Throws where the other checks use EXPECT, since without a task id the case has nothing to go
    // on with.
    if (!result.ok || !result.taskId) throw std::runtime_error("startTask failed: " + result.error.value_or("?"));
    co_return *result.taskId;
  }
  // The arguments are taken by value so that they live in the coroutine's frame for as long as the
  // wait. A task not yet in the store counts as not done. The record is read again after the wait,
  // so it may already be newer than the one that satisfied the condition.
  Awaitable<protocol::TaskRecord> waitFor(std::string id, std::function<bool(const protocol::TaskRecord&)> done,
                                          std::string what) {
    auto reached = [&] {
      auto task = context.store->task(id);
      return task && done(*task);
    };
    co_await eventually(reached, what, std::chrono::seconds(60));
    co_return *context.store->task(id);
  }
  // Only the exact status ends the wait. If the turn fails while completed is expected, the wait
  // runs on to its limit.
  Awaitable<protocol::TaskRecord> waitStatus(std::string id, TaskStatus status, std::string what) {
    co_return co_await waitFor(id, [status](const auto& t) { return t.status == status; }, what);
  }
  Awaitable<void> completesWithTheAnswer(Scenario scenario) {
    const std::string id = co_await startTask("conformance prompt");
    EXPECT_EQ(kit::connectorKindFromTaskId(id), peer->kind());
    const auto done = co_await waitStatus(id, TaskStatus::completed, "the completed turn");
    // The whole message has to equal the answer, so any part of a malformed or huge line that
    // leaked into it fails the case too.
    EXPECT_EQ(done.lastMessage, kAnswer) << "scenario " << static_cast<int>(scenario);
    EXPECT_FALSE(done.pendingRequest);
  }

  // Declared first and so destroyed last: the members below hold its executor.
  boost::asio::io_context io;
  TempDirectory dir{"connector-conformance"};
  std::unique_ptr<ConnectorPeer> peer;
  ConformanceContext context;
  std::shared_ptr<kit::CommandDispatcher> dispatcher;
  std::shared_ptr<kit::TaskConnector> connector;
  std::string skipReason;
  bool started = false;
  int commands = 0;
};

// A macro and not a function, because the skip has to return from the test body itself. It ends
// without a semicolon, which the caller supplies.
#define BEGIN_OR_SKIP(scenario)                  \
  if (!begin(scenario)) GTEST_SKIP() << skipReason

TEST_P(ConnectorConformanceTest, OneTurnRunsToCompletion) {
  BEGIN_OR_SKIP(Scenario::textTurn);
  run([this]() -> Awaitable<void> { co_await completesWithTheAnswer(Scenario::textTurn); });
}

TEST_P(ConnectorConformanceTest, AnApprovalAnsweredLetsTheTurnFinish) {
  BEGIN_OR_SKIP(Scenario::approval);
  run([this]() -> Awaitable<void> {
    const std::string id = co_await startTask("make a file, asking first");
    const auto waiting = co_await waitFor(id, [](const auto& t) { return t.pendingRequest.has_value(); }, "the approval");
    EXPECT_EQ(waiting.status, TaskStatus::waitingApproval);
    // The file must still be missing while the request is pending; otherwise the command ran
    // without waiting for the answer. Its presence at the end shows that the approval is what let
    // it run.
    EXPECT_FALSE(fs::exists(context.project / kApprovedFile));
    Command::Approve approve{};
    approve.taskId = id;
    approve.requestId = waiting.pendingRequest->id;
    approve.decision = Command::Approve::Decision::allow;
    const auto result = co_await dispatch(command(std::move(approve)));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    // A gateway's session row can report the run done around the answer's own event, its
    // preview still the prompt (seen with OpenClaw on two busy cores: completed, the prompt as
    // the last message); the turn has finished once it holds the answer.
    const auto done = co_await waitFor(id, [](const auto& t) {
      return t.status == TaskStatus::completed && t.lastMessage == kAnswer;
    }, "the turn after the approval, completed with the answer");
    EXPECT_FALSE(done.pendingRequest);
    EXPECT_TRUE(fs::exists(context.project / kApprovedFile));
  });
}

TEST_P(ConnectorConformanceTest, AnInterruptMidTurnStopsIt) {
  BEGIN_OR_SKIP(Scenario::slowTurn);
  run([this]() -> Awaitable<void> {
    const std::string id = co_await startTask("take your time");
    co_await waitStatus(id, TaskStatus::running, "the running turn");
    // Give the agent time to be inside its turn before the interrupt.
    boost::asio::steady_timer settle(io, std::chrono::seconds(2));
    co_await settle.async_wait(boost::asio::use_awaitable);
    // An ok result only says that the command was accepted, so the status is waited for
    // separately. The model's answer hangs until release(), so the turn does not complete by
    // itself in the meantime.
    const auto result = co_await dispatch(command(Command::Interrupt{id}));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    co_await waitStatus(id, TaskStatus::interrupted, "the interrupted turn");
  });
}

TEST_P(ConnectorConformanceTest, TheAgentExitingMidTurnFailsTheTurn) {
  BEGIN_OR_SKIP(Scenario::exitMidTurn);
  run([this]() -> Awaitable<void> {
    const std::string id = co_await startTask("hello");
    const auto failed = co_await waitStatus(id, TaskStatus::failed, "the failed turn");
    EXPECT_FALSE(failed.pendingRequest);
  });
}

TEST_P(ConnectorConformanceTest, AMalformedLineIsSkipped) {
  BEGIN_OR_SKIP(Scenario::malformedLine);
  run([this]() -> Awaitable<void> { co_await completesWithTheAnswer(Scenario::malformedLine); });
}

TEST_P(ConnectorConformanceTest, AHugeLineDoesNotStopTheTurn) {
  BEGIN_OR_SKIP(Scenario::hugeLine);
  run([this]() -> Awaitable<void> { co_await completesWithTheAnswer(Scenario::hugeLine); });
}

TEST_P(ConnectorConformanceTest, DeleteRemovesAFinishedTask) {
  BEGIN_OR_SKIP(Scenario::deleteAfterTurn);
  run([this]() -> Awaitable<void> {
    const std::string id = co_await startTask("a task to delete");
    co_await waitStatus(id, TaskStatus::completed, "the completed turn");
    // The run's process may still be winding down; a delete then asks to wait, so try again.
    protocol::CommandResult result;
    // Up to 100 tries with 100 ms between them, so roughly 10 seconds plus the time of the
    // dispatches. The last result is kept, and its error is what a failed case prints.
    for (int attempt = 0; attempt < 100; ++attempt) {
      result = co_await dispatch(command(Command::DeleteTask{id}));
      if (result.ok) break;
      boost::asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    co_await eventually([&] { return !context.store->task(id).has_value(); }, "the task to leave the store");
  });
}

// The name becomes part of the test's name, as in
// Connectors/ConnectorConformanceTest.OneTurnRunsToCompletion/Codex. It must therefore be unique
// and hold only characters gtest allows there, so no spaces.
INSTANTIATE_TEST_SUITE_P(Connectors, ConnectorConformanceTest, ::testing::Values(codexCase(), claudeCase(), piCase(), hermesCase(), acpCase(), openClawCase()),
                         [](const ::testing::TestParamInfo<ConnectorCase>& info) { return info.param.name; });

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::testing::conformance

#undef BEGIN_OR_SKIP
