// Dispatch, de-duplication, results and connector control.
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"

#include "MobrelConnectorKit/dispatch/tests/dispatcher_test_support.hpp"

#include <gtest/gtest.h>

namespace mobrel::kit::dispatchtest {
namespace MOBREL_UNITY_ID {

using DispatcherCore = DispatcherFixture;

Command::Interrupt interruptOf(std::string taskId) { return Command::Interrupt{.taskId = std::move(taskId)}; }

// Sends the same command id twice for a foreign agent id. Both copies get the full refusal, and
// the count of zero shows that neither left an entry behind that a later command with this id
// could be answered from.
TEST_F(DispatcherCore, CommandForAnotherComputerIsRefusedAndNotRemembered) {
  add("codex:t1");
  make();
  for (int i = 0; i < 2; ++i) {
    const auto result = dispatch(command(followUpPayload("codex:t1"), "c1", "someone-else"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "命令的目标电脑不是本机");
    // The refusal still names the task, taken from the payload, although the command never reached
    // a connector.
    EXPECT_EQ(result.taskId, "codex:t1");
    EXPECT_EQ(result.finishedAt, "2026-01-01T00:00:00Z");
  }
  EXPECT_TRUE(codex->calls.empty());
  // Starts at a value the check would reject, so the test fails if the coroutine never writes the
  // real count.
  std::size_t count = 99;
  runCo(io, [&]() -> Awaitable<void> { count = co_await dispatcher->commandCount(); });
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(sink->contains("拒绝目标不是本机的命令：c1"));
}

// Fifty copies with the id "same" are dispatched while the first run is held at the connector. One
// connector call and fifty equal results show that the later copies waited for the first run
// instead of starting their own.
TEST_F(DispatcherCore, CopiesOfOneCommandArrivingTogetherShareOneRun) {
  add("codex:t1");
  make();
  codex->gate = std::make_shared<Gate>();
  std::vector<std::shared_ptr<std::optional<CommandResult>>> results;
  for (int i = 0; i < 50; ++i) {
    // Each dispatch writes into a slot of its own; the shared pointer keeps that slot alive for
    // the spawned task and for the checks below.
    results.push_back(std::make_shared<std::optional<CommandResult>>());
    spawnDispatch(io, dispatcher, command(followUpPayload("codex:t1"), "same"), results.back());
  }
  runCo(io, [&]() -> Awaitable<void> {
    // The clock may move only once the run is inside the connector. Moving it earlier would change
    // the start as well, and the shared finish time would prove less.
    co_await codex->gate->reached.wait();
    clock->advance(std::chrono::seconds(5));  // a later finish time must still be shared
    codex->gate->open();
  });
  runUntil([&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r->has_value(); }); });
  EXPECT_EQ(codex->calls.size(), 1u);
  for (const auto& r : results) EXPECT_EQ(**r, **results.front());
  EXPECT_TRUE((*results.front())->ok);
  EXPECT_TRUE(sink->contains("命令 same 重复到达，沿用第一次的结果"));

  // A copy after the run finished gets the stored result at once, whatever it carries.
  clock->advance(std::chrono::seconds(5));
  // The copy carries another payload kind and another task id. Getting the first result back
  // unchanged shows that a command is recognised by its id alone.
  const auto again = dispatch(command(interruptOf("codex:other"), "same"));
  EXPECT_EQ(again, **results.front());
  EXPECT_EQ(codex->calls.size(), 1u);
}

// Fills the memory of finished commands past its limit and finds out which entry went by sending
// old ids again: a remembered id adds no connector call, a forgotten one does.
TEST_F(DispatcherCore, OldestFinishedCommandsAreForgottenFirst) {
  add("codex:t1");
  make();
  // The ids run from c0 to c200, which is 201 commands against 200 remembered ones, so exactly
  // one, the oldest, has to go.
  for (int i = 0; i <= 200; ++i) dispatch(command(interruptOf("codex:t1"), "c" + std::to_string(i)));
  std::size_t count = 0;
  runCo(io, [&]() -> Awaitable<void> { count = co_await dispatcher->commandCount(); });
  EXPECT_EQ(count, 200u);
  EXPECT_EQ(codex->calls.size(), 201u);
  dispatch(command(interruptOf("codex:t1"), "c1"));  // still remembered
  EXPECT_EQ(codex->calls.size(), 201u);
  dispatch(command(interruptOf("codex:t1"), "c0"));  // forgotten: runs again
  EXPECT_EQ(codex->calls.size(), 202u);
}

// The limit of 200 applies to finished commands. If running ones were dropped as well, a copy
// arriving during the run would find no entry to share and would start the work a second time.
TEST_F(DispatcherCore, RunningCommandsAreNeverPruned) {
  add("codex:t1");
  make();
  codex->gate = std::make_shared<Gate>();
  std::vector<std::shared_ptr<std::optional<CommandResult>>> results;
  for (int i = 0; i < 250; ++i) {
    results.push_back(std::make_shared<std::optional<CommandResult>>());
    spawnDispatch(io, dispatcher, command(interruptOf("codex:t1"), "r" + std::to_string(i)), results.back());
  }
  // Waits until all 250 calls have entered the connector, so the count that follows is taken while
  // none of them can have finished.
  runUntil([&] { return codex->calls.size() == 250; });
  std::size_t count = 0;
  runCo(io, [&]() -> Awaitable<void> { count = co_await dispatcher->commandCount(); });
  EXPECT_EQ(count, 250u);
  codex->gate->open();
  runUntil([&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r->has_value(); }); });
  // With the gate open all 250 have finished, so the 50 above the limit are now dropped and 200
  // remain.
  runCo(io, [&]() -> Awaitable<void> { count = co_await dispatcher->commandCount(); });
  EXPECT_EQ(count, 200u);
}

// The failure text has 300 characters. The phone's result holds the first 200, while the log line
// keeps the whole text for whoever has to look into the failure on the computer.
TEST_F(DispatcherCore, LongFailureTextIsCutForThePhoneAndKeptWholeInTheLog) {
  add("codex:t1");
  const std::string text(300, 'x');
  codex->respond = [text](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    throw ConnectorError(text);
    // Never reached, but it makes the lambda a coroutine, so the exception appears where the call
    // is awaited and not where the lambda is invoked.
    co_return ConnectorOutcome{};
  };
  const auto result = dispatch(command(interruptOf("codex:t1")));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, std::string(200, 'x'));
  EXPECT_EQ(result.taskId, "codex:t1");
  EXPECT_TRUE(sink->contains("命令 c1 失败：" + text));
}

// Compares what the phone sees with what the log keeps. The phone gets each text in full, while
// the log replaces texts that may hold user content and keeps the dispatcher's own wording
// readable.
TEST_F(DispatcherCore, FailureTextsWithUserContentAreLoggedAsPrivate) {
  // Switched off first, because the log lines below are expected in their redacted form.
  platform::setDeveloperMode(false);
  add("codex:t1");
  add("codex:t2");
  auto secret = std::make_shared<std::string>("secret prompt");
  codex->respond = [secret](const ConnectorCall& call) -> Awaitable<ConnectorOutcome> {
    // The second argument marks the text as holding private detail. The plain runtime_error for
    // the other task has no such mark and is redacted all the same, because nothing is known about
    // its content.
    if (call.taskId == "codex:t1") throw ConnectorError(*secret, true);
    throw std::runtime_error("/Users/someone/project: boom");
    co_return ConnectorOutcome{};
  };
  EXPECT_EQ(dispatch(command(interruptOf("codex:t1"), "a")).error, "secret prompt");
  EXPECT_EQ(dispatch(command(interruptOf("codex:t2"), "b")).error, "/Users/someone/project: boom");
  // No record exists for this id, so the refusal comes from the dispatcher and not from the
  // connector's throwing response. Its text is therefore logged as it is.
  EXPECT_EQ(dispatch(command(interruptOf("codex:none"), "c")).error, "本机没有这个任务：codex:none");
  EXPECT_TRUE(sink->contains("命令 a 失败：<private>"));
  EXPECT_TRUE(sink->contains("命令 b 失败：<private>"));
  EXPECT_TRUE(sink->contains("命令 c 失败：本机没有这个任务：codex:none"));
  EXPECT_FALSE(sink->contains("secret prompt"));
  EXPECT_FALSE(sink->contains("/Users/someone"));
}

// Each command here names a kind but carries no payload for it. The refusal has to name the kind
// by its raw value, and a new kind that needs a payload belongs in this list.
TEST_F(DispatcherCore, MissingPayloadsAreRefusedWithTheirKind) {
  make();
  const std::vector<Command::Kind> kinds{Command::Kind::startTask,     Command::Kind::followUp,
                                         Command::Kind::approve,       Command::Kind::interrupt,
                                         Command::Kind::fetchMessages, Command::Kind::fetchFile,
                                         Command::Kind::mergeWorktree, Command::Kind::deleteTask,
                                         Command::Kind::removeProject, Command::Kind::fetchChanges,
                                         Command::Kind::remoteControl, Command::Kind::restartConnector,
                                         Command::Kind::setConnectorEnabled};
  int n = 0;
  for (const auto kind : kinds) {
    Command c{};
    c.id = "m" + std::to_string(n++);
    c.agentId = kAgent;
    // Just the kind is set and the payload stays empty, which a decoded command from the phone
    // could also look like.
    c.kind = kind;
    const auto result = dispatch(c);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "缺少 " + std::string(toRawValue(kind)) + " 载荷");
    // The task id is read from the payload, so without one there is none to report.
    EXPECT_FALSE(result.taskId);
  }
}

// Follows two kinds of failure through the same follow-up command. One is marked as the
// dispatcher's own refusal and must not touch the folder probe; the other is an agent failure
// without a diagnosis, which the probe may explain.
TEST_F(DispatcherCore, DispatchFailureTaskIdOverridesThePayloadsAndNoDiagnosisComesFromAProbe) {
  add("codex:t1");
  auto o = options();
  auto probes = std::make_shared<int>(0);
  o.directoryProbe = DirectoryProbe(
      std::chrono::seconds(2),
      [probes](const std::string&) {
        ++*probes;
        // Access is denied on every look, so any probe that does run yields a diagnosis, and the
        // counter shows whether it ran.
        return std::optional(DirectoryProbe::Access::denied);
      },
      [](const std::string&) { return FailureDiagnosis::Folder(FailureDiagnosis::Folder::documents); }, clock);
  make(std::move(o));
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    // The flag for a refusal by the dispatcher is what keeps the probe out: the agent never
    // failed, so the state of its folder would explain nothing.
    throw CommandDispatcher::DispatchFailure("own words", {.taskId = "codex:elsewhere", .rejectedByDispatcher = true});
    co_return ConnectorOutcome{};
  };
  const auto refused = dispatch(command(followUpPayload("codex:t1")));
  EXPECT_EQ(refused.error, "own words");
  EXPECT_EQ(refused.taskId, "codex:t1");  // taskConnector reports the command's own task
  EXPECT_FALSE(refused.diagnosis);
  EXPECT_EQ(*probes, 0);

  // A connector failure without a diagnosis on a local agent gets the probe's.
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    // A plain exception brings no diagnosis of its own. The probe then finds the task's folder
    // denied, and its answer, the documents folder, ends up in the result.
    throw std::runtime_error("agent crashed");
    co_return ConnectorOutcome{};
  };
  const auto failed = dispatch(command(followUpPayload("codex:t1"), "c2"));
  EXPECT_EQ(failed.error, "agent crashed");
  EXPECT_EQ(failed.diagnosis, FailureDiagnosis::folderAccessDenied(FailureDiagnosis::Folder::documents));
  EXPECT_EQ(*probes, 1);

  // An interruption gets no probe.
  EXPECT_FALSE(dispatch(command(interruptOf("codex:t1"), "c3")).diagnosis);
  EXPECT_EQ(*probes, 1);
}

// Builds a dispatcher whose codex calls always fail and whose inspector counts its looks. Without
// a gate the inspector answers at once with notice n1; with one it hangs until the test opens it.
struct InspectorFixture : DispatcherFixture {
  std::shared_ptr<int> looks = std::make_shared<int>(0);
  std::shared_ptr<Gate> inspectorGate;
  SystemPermissionInspector inspector() {
    // The gate is read through the fixture when a look starts, so a test can install it after
    // SetUp has already handed the inspector to the dispatcher. The counter is shared by pointer.
    return [looks = looks, this]() -> Awaitable<std::optional<SystemPermissionNotice>> {
      ++*looks;
      if (inspectorGate) co_await inspectorGate->opened.wait();
      co_return SystemPermissionNotice{.id = "n1", .detectedAt = "2026-01-01T00:00:00Z", .dialogText = "Allow?"};
    };
  }
  void SetUp() override {
    DispatcherFixture::SetUp();
    add("codex:t1");
    // Each call fails, because a notice is looked for only after a failure.
    codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
      throw ConnectorError("failed");
      co_return ConnectorOutcome{};
    };
    auto o = options();
    o.systemPermissionInspector = inspector();
    make(std::move(o));
  }
};

TEST_F(InspectorFixture, FailedStartsAndFollowUpsCarryTheNoticeSeenOnScreen) {
  drainEvents();
  const auto result = dispatch(command(followUpPayload("codex:t1")));
  ASSERT_TRUE(result.systemPermission);
  EXPECT_EQ(result.systemPermission->id, "n1");
  EXPECT_EQ(*looks, 1);
  // A start the dispatcher itself refused is inspected too; an interruption is not.
  auto start = startPayload(TaskSource::pi, app.string());
  // The pi start carries an image and is refused for that reason, so the failure arises before any
  // connector runs and the look still takes place.
  start.attachments = std::vector<MessageAttachment>{MessageAttachment{.artifactId = "a", .contentType = "image/png"}};
  const auto rejected = dispatch(command(start, "s"));
  EXPECT_EQ(rejected.error, "这个 Agent 暂不支持发图");
  EXPECT_TRUE(rejected.systemPermission);
  EXPECT_EQ(*looks, 2);
  EXPECT_FALSE(dispatch(command(interruptOf("codex:t1"), "i")).systemPermission);
  EXPECT_EQ(*looks, 2);
}

// The inspector hangs on its gate, so the time limit decides. The result must keep the original
// failure text and carry no notice.
TEST_F(InspectorFixture, InspectorThatDoesNotAnswerInTimeLeavesNoNotice) {
  inspectorGate = std::make_shared<Gate>();
  auto result = std::make_shared<std::optional<CommandResult>>();
  spawnDispatch(io, dispatcher, command(followUpPayload("codex:t1")), result);
  runCo(io, [&]() -> Awaitable<void> {
    // The clock may advance only after the limit's timer is asleep on it. Advanced earlier, the
    // timer would start from the later time and nothing would ever wake it, leaving the dispatch
    // waiting.
    co_await clock->waitForSleepers(1);
    clock->advance(std::chrono::seconds(10));
  });
  runUntil([&] { return result->has_value(); });
  EXPECT_EQ((*result)->error, "failed");
  EXPECT_FALSE((*result)->systemPermission);
  inspectorGate->open();
}

// Swaps the inspector while a look is in progress. The old look then answers, but its notice must
// reach neither the command's result nor the phone as a notification.
TEST_F(InspectorFixture, ReplacingTheInspectorDiscardsAnInspectionUnderWay) {
  inspectorGate = std::make_shared<Gate>();
  auto result = std::make_shared<std::optional<CommandResult>>();
  spawnDispatch(io, dispatcher, command(followUpPayload("codex:t1")), result);
  // The swap has to come after the look began; otherwise the dispatch would simply find no
  // inspector and the test would prove nothing.
  runUntil([&] { return *looks == 1; });
  runCo(io, [&]() -> Awaitable<void> { co_await dispatcher->setSystemPermissionInspector(nullptr); });
  // Clears earlier events, so the loop at the end judges only what was published after the swap.
  drainEvents();
  inspectorGate->open();
  runUntil([&] { return result->has_value(); });
  EXPECT_FALSE((*result)->systemPermission);
  for (const auto& e : drainEvents()) EXPECT_NE(e.kind, EventKind::notify);
}

// Two connectors of one kind behave differently by the way they arrive: in the options the first
// in the list wins, while a later registration replaces the current one. After unregistering,
// commands for that kind are refused by name.
TEST_F(DispatcherCore, FirstConnectorOfAKindIsKeptAndRegistrationReplacesIt) {
  add("codex:t1");
  auto second = std::make_shared<FakeConnector>(ConnectorKind::codex);
  auto o = options();
  o.connectors.push_back(second);
  make(std::move(o));
  dispatch(command(interruptOf("codex:t1"), "a"));
  EXPECT_EQ(codex->calls.size(), 1u);
  EXPECT_TRUE(second->calls.empty());
  runCo(io, [&]() -> Awaitable<void> { co_await dispatcher->registerConnector(second); });
  dispatch(command(interruptOf("codex:t1"), "b"));
  EXPECT_EQ(second->calls.size(), 1u);
  runCo(io, [&]() -> Awaitable<void> { co_await dispatcher->unregisterConnector(ConnectorKind::codex); });
  EXPECT_EQ(dispatch(command(interruptOf("codex:t1"), "c")).error, "本机没有 codex 连接器");
}

// ---------------------------------------------------------------- connector control

Command::SetConnectorEnabled switchOf(ConnectorKind kind, bool enabled, std::optional<std::string> id = {}) {
  // The id tells ACP agents apart, which share one kind; the built-in kinds are switched without
  // it.
  return Command::SetConnectorEnabled{.connector = kind, .enabled = enabled, .connectorId = std::move(id)};
}
Command::RestartConnector restartOf(ConnectorKind kind, std::optional<std::string> id = {}) {
  return Command::RestartConnector{.connector = kind, .connectorId = std::move(id)};
}

// Holds the first switch of agent gem inside its busy check and sends a second switch and a
// restart meanwhile. Both are refused at once instead of queueing, and the first still completes
// and leaves gem disabled.
TEST_F(DispatcherCore, SwitchesOfOneConnectorExcludeEachOther) {
  make();
  restarter->busyGate = std::make_shared<Gate>();
  auto first = std::make_shared<std::optional<CommandResult>>();
  auto second = std::make_shared<std::optional<CommandResult>>();
  spawnDispatch(io, dispatcher, command(switchOf(ConnectorKind::acp, false, "gem"), "a"), first);
  // Makes sure the first switch already holds the connector before the second one is sent;
  // otherwise either of them could win.
  runCo(io, [&]() -> Awaitable<void> { co_await restarter->busyGate->reached.wait(); });
  spawnDispatch(io, dispatcher, command(switchOf(ConnectorKind::acp, true, "gem"), "b"), second);
  runUntil([&] { return second->has_value(); });
  EXPECT_EQ((*second)->error, "这个 Agent 正在启动或停止，稍后再试");
  // A connector command concerns no task, so its result carries no task id.
  EXPECT_FALSE((*second)->taskId);
  // A restart of the same connector is refused meanwhile as well.
  EXPECT_EQ(dispatch(command(restartOf(ConnectorKind::acp, "gem"), "r")).error, "这个 Agent 正在启动或停止，稍后再试");
  restarter->busyGate->open();
  runUntil([&] { return first->has_value(); });
  EXPECT_TRUE((*first)->ok) << (*first)->error.value_or("");
  EXPECT_FALSE(registry->isAcpEnabled("gem"));
  // One check in all: the second switch and the restart were turned away by the guard before they
  // asked the restarter anything.
  EXPECT_EQ(restarter->busyChecks, 1);
}

// The first switch passes the stray id "x" for claude and is judged as claude itself, so the busy
// restarter refuses it and claude stays enabled. Once the restarter is idle, the same switch
// without an id goes through.
TEST_F(DispatcherCore, SwitchOfABuiltInKindIgnoresTheConnectorIdAndABusyConnectorIsRefused) {
  make();
  restarter->busy = true;
  EXPECT_EQ(dispatch(command(switchOf(ConnectorKind::claude, false, "x"), "a")).error,
            "这个 Agent 正在启动或停止，稍后再试");
  EXPECT_TRUE(registry->isEnabled(ConnectorKind::claude));
  restarter->busy = false;
  const auto result = dispatch(command(switchOf(ConnectorKind::claude, false), "b"));
  EXPECT_TRUE(result.ok);
  EXPECT_FALSE(registry->isEnabled(ConnectorKind::claude));
  // The store answers its own refusals.
  EXPECT_EQ(dispatch(command(switchOf(ConnectorKind::dsh, true), "c")).error, "本机没有 dsh 连接器");
}

// The busy check throws while the switch holds the guard for claude. The guard must be released on
// that path too, or each later switch or restart of claude would be refused as busy for as long as
// the dispatcher lives.
TEST_F(DispatcherCore, ABrokenBusyCheckFailsTheSwitchAndFreesTheConnector) {
  make();
  restarter->busyCheckFails = true;
  const auto broken = dispatch(command(switchOf(ConnectorKind::claude, false), "a"));
  EXPECT_FALSE(broken.ok);
  // The check failed before the setting was written, so the connector keeps its old state.
  EXPECT_TRUE(registry->isEnabled(ConnectorKind::claude));
  restarter->busyCheckFails = false;
  // Neither a later switch nor a restart of the same connector meets a stale guard.
  const auto again = dispatch(command(switchOf(ConnectorKind::claude, false), "b"));
  EXPECT_TRUE(again.ok) << again.error.value_or("");
  EXPECT_FALSE(registry->isEnabled(ConnectorKind::claude));
  const auto restart = dispatch(command(restartOf(ConnectorKind::claude), "c"));
  EXPECT_TRUE(restart.ok) << restart.error.value_or("");
}

// Goes through the refusals in two groups: those the dispatcher decides from the connector's kind
// and id, which never reach the restarter, and those the restarter answers with a reason that is
// turned into text for the phone.
TEST_F(DispatcherCore, RestartRefusals) {
  make();
  const std::vector<std::pair<Command::RestartConnector, std::string>> cases{
      {restartOf(ConnectorKind::acp), "本机没有这个 ACP agent："},
      {restartOf(ConnectorKind::acp, "unknown"), "本机没有这个 ACP agent：unknown"},
      {restartOf(ConnectorKind::dsh), "本机没有 dsh 连接器"},
  };
  int n = 0;
  for (const auto& [payload, text] : cases) {
    const auto result = dispatch(command(payload, "r" + std::to_string(n++)));
    EXPECT_EQ(result.error, text);
    EXPECT_FALSE(result.taskId);
  }
  // None of the three cases got as far as the restarter. That matters for the count of three
  // further down.
  EXPECT_TRUE(restarter->restarts.empty());

  restarter->refusal = ConnectorControlRefusal::Reason::unavailable;
  EXPECT_EQ(dispatch(command(restartOf(ConnectorKind::codex), "u")).error,
            "电脑还没准备好或正在退出，Agent 没有重新启用");
  restarter->refusal = ConnectorControlRefusal::Reason::busy;
  EXPECT_EQ(dispatch(command(restartOf(ConnectorKind::codex), "b")).error, "这个 Agent 正在启动或停止，稍后再试");
  restarter->refusal.reset();
  const auto ok = dispatch(command(restartOf(ConnectorKind::acp, "gem"), "ok"));
  EXPECT_TRUE(ok.ok);
  EXPECT_FALSE(ok.taskId);
  // The two refused attempts and the successful one were all passed to the restarter, so three are
  // recorded, with gem as the last.
  ASSERT_EQ(restarter->restarts.size(), 3u);
  EXPECT_EQ(restarter->restarts.back().second, "gem");
  // A restart does not ask the busy check that a switch asks; it learns of a busy connector from
  // the restarter's own refusal.
  EXPECT_EQ(restarter->busyChecks, 0);

  auto o = options();
  o.restarter = nullptr;
  // Builds a new dispatcher from the changed options, now without a restarter, so the refusal
  // speaks of the computer and not of the agent.
  make(std::move(o));
  EXPECT_EQ(dispatch(command(restartOf(ConnectorKind::codex), "n")).error, "这台电脑不支持重启 Agent");
}

// Remote control can be attached after the dispatcher was built: the first command is refused, the
// same request after setRemoteControl succeeds. Switching on returns the service's id in
// artifactId, switching off returns none, and each reaches the service once.
TEST_F(DispatcherCore, RemoteControl) {
  make();
  EXPECT_EQ(dispatch(command(Command::RemoteControl{.enabled = true}, "a")).error, "这台电脑不支持远程操作");
  EXPECT_TRUE(sink->contains("命令 a 失败：这台电脑不支持远程操作"));
  auto remote = std::make_shared<FakeRemote>();
  runCo(io, [&]() -> Awaitable<void> { co_await dispatcher->setRemoteControl(remote); });
  const auto on = dispatch(command(Command::RemoteControl{.enabled = true}, "b"));
  EXPECT_TRUE(on.ok);
  EXPECT_EQ(on.artifactId, "remote-1");
  const auto off = dispatch(command(Command::RemoteControl{.enabled = false}, "c"));
  EXPECT_TRUE(off.ok);
  EXPECT_FALSE(off.artifactId);
  EXPECT_EQ(remote->starts, 1);
  EXPECT_EQ(remote->stops, 1);
}

}  // namespace
}  // namespace mobrel::kit::dispatchtest
