// Approve, interrupt, delete and the lookups every task command goes through.
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"

#include "MobrelConnectorKit/dispatch/tests/dispatcher_test_support.hpp"
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

namespace mobrel::kit::dispatchtest {
namespace MOBREL_UNITY_ID {

using DispatcherTaskCommands = DispatcherFixture;

Command::DeleteTask deleteOf(std::string id) { return Command::DeleteTask{.taskId = std::move(id)}; }
// Defaults to request "req-1", decision allow and one answer for "q1". A test that needs another
// request id or a denial changes its own copy before dispatching.
Command::Approve approveOf(std::string id) {
  return Command::Approve{.taskId = std::move(id),
                          .requestId = "req-1",
                          .decision = CommandApprove::Decision::allow,
                          .answers = ApprovalAnswers{{"q1", {"yes"}}}};
}

// The ids break the kind:rest shape in different ways: nothing after the colon, no colon at all,
// wrong case in the kind, an unknown kind, an empty kind. The result must still carry the id
// exactly as sent, in the error text and in taskId. The arguments a0 to a4 keep the five commands
// distinct.
TEST_F(DispatcherTaskCommands, UnrecognisedTaskIds) {
  make();
  int n = 0;
  for (const std::string id : {"codex:", "codex", "Codex:t1", "foo:t1", ":t1"}) {
    const auto result = dispatch(command(approveOf(id), "a" + std::to_string(n++)));
    EXPECT_EQ(result.error, "无法识别的任务 id：" + id);
    EXPECT_EQ(result.taskId, id);
  }
}

TEST_F(DispatcherTaskCommands, ApprovalReachesTheConnectorUnchanged) {
  add("codex:t1", TaskStatus::waitingApproval);
  // Without this hook the fake would echo the commanded id. Answering "codex:moved" proves that
  // the result takes its id from the connector's outcome and not from the command.
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    co_return ConnectorOutcome{.taskId = "codex:moved"};
  };
  const auto result = dispatch(command(approveOf("codex:t1")));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.taskId, "codex:moved");
  // The fake records approve and approveWithAnswers under different names, so this pins which of
  // the two was called. Comparing the whole vector also rules out any further call.
  ASSERT_EQ(codex->ops(), (std::vector<std::string>{"approveWithAnswers"}));
  EXPECT_EQ(codex->calls[0].requestId, "req-1");
  EXPECT_EQ(codex->calls[0].answers, (ApprovalAnswers{{"q1", {"yes"}}}));
}

// A question of the host's own tools is answered here, never by the task's agent.
TEST_F(DispatcherTaskCommands, ApprovalsOfTheHostsToolsStayWithTheStore) {
  add("codex:t1", TaskStatus::running);
  // The request goes in with an empty id. The id to answer with is read back from
  // asked->request.id, and the task's pendingRequest has to show that same id, or an answer could
  // not be matched to the question.
  const auto asked = store->raiseToolRequest(
      "codex:t1", protocol::PendingRequest{.id = {}, .kind = protocol::PendingRequest::Kind::command, .summary = "启动预览命令：x"});
  ASSERT_EQ(store->task("codex:t1")->pendingRequest->id, asked->request.id);
  auto approve = approveOf("codex:t1");
  // The default "req-1" would name no question the store knows, so the raised id has to replace
  // it.
  approve.requestId = asked->request.id;
  approve.decision = CommandApprove::Decision::deny;
  const auto result = dispatch(command(approve));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_TRUE(codex->ops().empty());
  EXPECT_TRUE(asked->settled.isSet());
  EXPECT_EQ(asked->answer.load(), TaskStore::ToolRequestAnswer::denied);
  // The task was running before the question, so once it is answered it must be running again with
  // no request pending.
  EXPECT_EQ(store->task("codex:t1")->status, TaskStatus::running);
  EXPECT_FALSE(store->task("codex:t1")->pendingRequest);

  // Answered once: a second answer is refused, and still not passed on.
  const auto again = dispatch(command(approve, "c2"));
  EXPECT_EQ(again.error, "审批请求 " + asked->request.id + " 已失效：所属轮次已经结束，或者它已经被回答过了");
  EXPECT_TRUE(codex->ops().empty());
}

// Ids are trimmed, then given the connector's own prefix unless they have it. "codex:other"
// therefore counts as a bare id and becomes "claude:codex:other". An answer of only whitespace
// names no task, so the command fails and the result falls back to the commanded id.
TEST_F(DispatcherTaskCommands, AnsweredIdsAreNormalisedByTheConnectorsKind) {
  add("claude:c1");
  make();
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {" claude:abc\n", "claude:abc"},
      {"abc", "claude:abc"},
      {"codex:other", "claude:codex:other"},
      {" \n", std::nullopt},
  };
  int n = 0;
  for (const auto& [answered, expected] : cases) {
    // The init capture puts a copy of the string into the lambda. The lambda is kept in respond
    // while its coroutine runs, so the coroutine never reads a loop variable that has moved on.
    claude->respond = [answered = answered](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
      co_return ConnectorOutcome{.taskId = answered};
    };
    const auto result = dispatch(command(Command::Interrupt{.taskId = "claude:c1"}, "i" + std::to_string(n++)));
    if (expected) {
      EXPECT_TRUE(result.ok);
      EXPECT_EQ(result.taskId, expected);
    } else {
      EXPECT_EQ(result.error, "claude 连接器没有返回任务 id");
      EXPECT_EQ(result.taskId, "claude:c1");
    }
  }
}

// Ownership belongs to the id the connector answers with. An interrupt of t1 answered with t9
// leaves t1 unowned and t9 owned; only when the second answer names t1 does t1 become owned.
TEST_F(DispatcherTaskCommands, LiveOwnershipFollowsWhatTheConnectorKeeps) {
  add("codex:t1");
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    co_return ConnectorOutcome{.taskId = "codex:t9", .retainsLiveOwnership = true};
  };
  dispatch(command(Command::Interrupt{.taskId = "codex:t1"}, "a"));
  EXPECT_FALSE(store->isLiveOwned("codex:t1"));
  EXPECT_TRUE(store->isLiveOwned("codex:t9"));
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    co_return ConnectorOutcome{.taskId = "codex:t1", .retainsLiveOwnership = true};
  };
  dispatch(command(Command::Interrupt{.taskId = "codex:t1"}, "b"));
  EXPECT_TRUE(store->isLiveOwned("codex:t1"));
}

// Only a turn this agent's own process runs is noted as in flight: one that runs on in a host
// of the user's is not this agent's to have cut off.
TEST_F(DispatcherTaskCommands, OnlyTurnsThatEndWithThisAgentAreNotedInFlight) {
  add("codex:mine", TaskStatus::waitingApproval);
  add("codex:theirs", TaskStatus::waitingApproval);
  // Both outcomes say runsUnderMobrel, so that flag cannot be what tells the tasks apart. Only
  // turnOutlivesAgent differs, and it is true for codex:theirs alone.
  codex->respond = [](const ConnectorCall& call) -> Awaitable<ConnectorOutcome> {
    co_return ConnectorOutcome{.taskId = call.taskId, .runsUnderMobrel = true, .turnOutlivesAgent = call.taskId == "codex:theirs"};
  };
  EXPECT_TRUE(dispatch(command(approveOf("codex:mine"), "a")).ok);
  EXPECT_TRUE(dispatch(command(approveOf("codex:theirs"), "b")).ok);
  // This is the path SetUp hands the store as turnsInFlightURL. The file is searched as plain
  // text, so the test does not depend on how the JSON is laid out.
  const auto file = platform::readFileIfExists(dir.path() / "state" / "turns-in-flight.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("codex:mine"), std::string::npos);
  EXPECT_EQ(file->find("codex:theirs"), std::string::npos);
}

TEST_F(DispatcherTaskCommands, AcpTasksAreNeverRefusedAsSwitchedOff) {
  add("acp:gem:s1");
  // Switches off the very entry the task belongs to, "gem" from SetUp, so a check on that switch
  // would show up as a refusal. The interrupt must still reach the hub.
  registry->setAcpEnabled(false, "gem");
  const auto result = dispatch(command(Command::Interrupt{.taskId = "acp:gem:s1"}));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(hub->ops(), (std::vector<std::string>{"interrupt"}));
}

// Task m works in wt and task i in wt/sub, and only wt is a managed worktree. While m is being
// merged, i must be held back as well because its folder lies inside the one being merged, even
// though the merge command never names it.
TEST_F(DispatcherTaskCommands, FollowUpInsideAWorktreeMergedUnderAnotherTask) {
  const auto wt = dir.path() / "wt";
  fs::create_directories(wt / "sub");
  auto merger = record("codex:m", TaskStatus::completed, app.string());
  merger.worktreePath = wt.string();
  add(merger);
  auto inside = record("codex:i", TaskStatus::completed, app.string());
  inside.worktreePath = (wt / "sub").string();
  add(inside);
  worktrees->managed[wt.string()] = ManagedWorktree{.path = wt.string(), .repository = app.string(),
                                                    .branch = "b", .baseBranch = "main", .baseCommit = "c"};
  // Holds mergeWorktree between reached and opened, which keeps the merge in progress for as long
  // as the two refusals need.
  worktrees->gate = std::make_shared<Gate>();
  make();
  auto merge = std::make_shared<std::optional<CommandResult>>();
  // The merge has to run in the background: dispatch() waits for its result, and that cannot come
  // before the gate opens.
  spawnDispatch(io, dispatcher, command(Command::MergeWorktree{.taskId = "codex:m"}, "merge"), merge);
  // Without this wait the follow-up could be dispatched before the merge has begun, and then
  // nothing would refuse it.
  runCo(io, [&]() -> Awaitable<void> { co_await worktrees->gate->reached.wait(); });
  EXPECT_EQ(dispatch(command(followUpPayload("codex:i"), "f")).error, "这个会话正在合并");
  EXPECT_EQ(dispatch(command(deleteOf("codex:i"), "d")).error, "会话还在进行中，等它停下来再删除");
  worktrees->gate->open();
  runUntil([&] { return merge->has_value(); });
  EXPECT_TRUE((*merge)->ok) << (*merge)->error.value_or("");
}

// ---------------------------------------------------------------- delete

TEST_F(DispatcherTaskCommands, DeletingAHiddenTaskSucceedsWithoutAConnector) {
  // The task has no record, and options() holds no hermes connector. Being hidden is enough for
  // success, whereas hermes:h1 in DeleteRefusals, which is recorded but not hidden, is refused for
  // the lack of that connector.
  store->hideTask("hermes:gone");
  make();
  const auto result = dispatch(command(deleteOf("hermes:gone")));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.taskId, "hermes:gone");
}

TEST_F(DispatcherTaskCommands, DeleteRefusals) {
  add("pi:p1");
  add("hermes:h1");
  add("codex:run", TaskStatus::running);
  add("codex:wait", TaskStatus::waitingApproval);
  add("codex:input", TaskStatus::waitingInput);
  make();
  // The rows cover an unknown task, the three statuses that count as in progress, a connector that
  // is present but cannot delete, and a kind that has a descriptor but no connector. Each has its
  // own wording, so a changed order of checks can show up as the wrong text.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"codex:unknown", "本机没有这个会话"},
      {"codex:run", "会话还在进行中，等它停下来再删除"},
      {"codex:wait", "会话还在进行中，等它停下来再删除"},
      {"codex:input", "会话还在进行中，等它停下来再删除"},
      {"pi:p1", "这个 Agent 不支持删除电脑端会话"},
      {"hermes:h1", "本机没有 hermes 连接器"},
  };
  int n = 0;
  for (const auto& [id, text] : cases) {
    const auto result = dispatch(command(deleteOf(id), "d" + std::to_string(n++)));
    EXPECT_EQ(result.error, text) << id;
    EXPECT_EQ(result.taskId, id);
  }
}

TEST_F(DispatcherTaskCommands, FinishedTasksOfEveryIdleStatusAreDeletedAndHidden) {
  codex->deletes = true;
  make();
  int n = 0;
  for (const auto status : {TaskStatus::completed, TaskStatus::failed, TaskStatus::interrupted, TaskStatus::idle}) {
    const std::string id = "codex:d" + std::to_string(n);
    add(id, status);
    // Throws away the events that add() caused, so a taskRemoved found below can only come from
    // the deletion.
    drainEvents();
    const auto result = dispatch(command(deleteOf(id), "c" + std::to_string(n++)));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_TRUE(store->isHidden(id));
    EXPECT_FALSE(store->task(id));
    const auto events = drainEvents();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [&](const Event& e) { return e.kind == EventKind::taskRemoved; }));
  }
}

// A connector that fails must not cost the user the task: its error text becomes the result, and
// the task stays recorded and visible. The retry at the end succeeds only if the failed attempt
// left no deletion mark behind.
TEST_F(DispatcherTaskCommands, FailedConnectorDeletionLeavesTheTaskShown) {
  codex->deletes = true;
  codex->deleteFailure = "thread is locked";
  add("codex:t1");
  const auto result = dispatch(command(deleteOf("codex:t1")));
  EXPECT_EQ(result.error, "thread is locked");
  EXPECT_FALSE(store->isHidden("codex:t1"));
  EXPECT_TRUE(store->task("codex:t1"));
  codex->deleteFailure.reset();
  EXPECT_TRUE(dispatch(command(deleteOf("codex:t1"), "again")).ok);
}

TEST_F(DispatcherTaskCommands, ThePhoneWorktreeOfTheLastDeletedTaskIsRemoved) {
  codex->deletes = true;
  const auto wt = dir.path() / "wt";
  fs::create_directories(wt);
  // Both tasks point at one worktree. Deleting w1 must leave the folder alone because w2 still
  // uses it; deleting w2 removes it.
  for (const auto* id : {"codex:w1", "codex:w2"}) {
    auto task = record(id, TaskStatus::completed, app.string());
    task.worktreePath = wt.string();
    add(task);
  }
  const ManagedWorktree managed{.path = wt.string(), .repository = app.string(), .branch = "mobrel/abcdef",
                                .baseBranch = "main", .baseCommit = "c"};
  worktrees->managed[wt.string()] = managed;
  make();
  // What the removal tells (where staged work was kept) rides on the ok result.
  worktrees->removeNote = "worktree 移到了废纸篓；暂存过、后来又改掉的版本不在任何提交里，留在了仓库的 refs/mobrel/staged/abcdef";
  const auto first = dispatch(command(deleteOf("codex:w1"), "d1"));
  EXPECT_TRUE(first.ok);
  EXPECT_FALSE(first.error);
  EXPECT_TRUE(worktrees->removed.empty()) << "another task still works there";
  const auto last = dispatch(command(deleteOf("codex:w2"), "d2"));
  EXPECT_TRUE(last.ok);
  // A successful deletion can carry text in error, so callers have to judge success by ok and not
  // by whether error is empty.
  EXPECT_EQ(last.error, worktrees->removeNote);
  ASSERT_EQ(worktrees->removed.size(), 1u);
  EXPECT_EQ(worktrees->removed.front().path, wt.string());
}

// Each half holds one command at a gate and checks what is refused meanwhile. A second deletion
// gets the "still in progress" text, while follow-ups and approvals are told that the session is
// being deleted.
TEST_F(DispatcherTaskCommands, DeletionAndTaskCommandsKeepEachOtherOut) {
  codex->deletes = true;
  add("codex:t1");
  make();
  // A follow-up in flight keeps the deletion out.
  codex->gate = std::make_shared<Gate>();
  auto follow = std::make_shared<std::optional<CommandResult>>();
  spawnDispatch(io, dispatcher, command(followUpPayload("codex:t1"), "f"), follow);
  runCo(io, [&]() -> Awaitable<void> { co_await codex->gate->reached.wait(); });
  EXPECT_EQ(dispatch(command(deleteOf("codex:t1"), "d1")).error, "会话还在进行中，等它停下来再删除");
  // Opening the gate lets the follow-up finish. The second half then needs a new Gate, since an
  // opened one would no longer hold the deletion.
  codex->gate->open();
  runUntil([&] { return follow->has_value(); });

  // A deletion in flight keeps follow-ups, approvals and a second deletion out.
  codex->gate = std::make_shared<Gate>();
  auto deletion = std::make_shared<std::optional<CommandResult>>();
  spawnDispatch(io, dispatcher, command(deleteOf("codex:t1"), "d2"), deletion);
  runCo(io, [&]() -> Awaitable<void> { co_await codex->gate->reached.wait(); });
  EXPECT_EQ(dispatch(command(followUpPayload("codex:t1"), "f2")).error, "这个会话正在删除");
  EXPECT_EQ(dispatch(command(approveOf("codex:t1"), "a2")).error, "这个会话正在删除");
  EXPECT_EQ(dispatch(command(deleteOf("codex:t1"), "d3")).error, "会话还在进行中，等它停下来再删除");
  codex->gate->open();
  runUntil([&] { return deletion->has_value(); });
  EXPECT_TRUE((*deletion)->ok);
  EXPECT_TRUE(dispatch(command(deleteOf("codex:t1"), "d4")).ok);  // already hidden
  const auto ops = codex->ops();
  // Of d1 to d4 only d2 reaches the connector: d1 and d3 are refused, and d4 finds the task
  // already hidden.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "deleteTask"), 1);
}

TEST_F(DispatcherTaskCommands, AFailedFollowUpLeavesNoMarkBehind) {
  codex->deletes = true;
  add("codex:t1");
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    throw ConnectorError("nope");
    // Never reached, but co_return makes the lambda a coroutine, so the error is thrown when it is
    // awaited and not when it is called.
    co_return ConnectorOutcome{};
  };
  const auto failed = dispatch(command(followUpPayload("codex:t1"), "f"));
  EXPECT_EQ(failed.taskId, "codex:t1");
  EXPECT_FALSE(store->isLiveOwned("codex:t1"));
  // A follow-up in flight blocks deletion, so success here shows that the failed one was cleared
  // from the in-flight marks.
  EXPECT_TRUE(dispatch(command(deleteOf("codex:t1"), "d")).ok);
}

}  // namespace
}  // namespace mobrel::kit::dispatchtest
