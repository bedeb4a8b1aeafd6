// The connector against the scripted fake `claude`: what the real one cannot be made to do
// (garbage lines, an init that never comes, a vanished session, a 9 MiB line, an exit in
// the middle of a turn) and what the command line and environment of a turn must hold.
#include "connectors/claude/tests/claude_test_fixture.hpp"

#include "MobrelConnectorKit/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace mobrel::connectors::claude::testing {
namespace MOBREL_UNITY_ID {

// Whether any process still runs with `marker` in its environment.
bool processWithMarkerRuns(const std::string& marker) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(marker) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;  // a zombie
    return true;
  }
  return false;
}

class ClaudeFakeCliTest : public ClaudeFixture {};

TEST_F(ClaudeFakeCliTest, GarbageLinesAreSkippedAndTheTurnCompletes) {
  useFakeClaude("garbage");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    const auto done = co_await waitStatus(id, TaskStatus::completed, "the turn");
    EXPECT_EQ(done.lastMessage, "fake answer");
  });
}

TEST_F(ClaudeFakeCliTest, AnInitThatNeverComesFailsTheStartAndTheProcessIsKilled) {
  useFakeClaude("no-init");
  run([this]() -> Awaitable<void> {
    co_await startConnector({.sessionIDTimeout = std::chrono::milliseconds(500), .stopGrace = std::chrono::milliseconds(200)});
    Command::StartTask payload{};
    payload.source = protocol::TaskSource::claude;
    payload.projectPath = project.string();
    payload.prompt = "hello";
    const auto result = co_await dispatch(command(std::move(payload)));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "等 claude 回应超时");
    // It ignores SIGTERM; SIGKILL after the grace period ends it.
    const std::string marker = (dir.path() / "record.txt").string();
    co_await eventually([&] { return !processWithMarkerRuns(marker); }, "the silent claude to be killed");
    EXPECT_TRUE(store->visibleTasks().empty());
  });
}

TEST_F(ClaudeFakeCliTest, AHelpProbeThatHangsIsKilledAtItsDeadlineAndTheEffortsStayUnknown) {
  useFakeClaude("hang-help");
  run([this]() -> Awaitable<void> {
    const auto before = std::chrono::steady_clock::now();
    ClaudeConnector::Options options;
    co_await startConnector(std::move(options), std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
    EXPECT_FALSE(co_await connector->models()) << "no effort levels were read";
    const auto pids = recordedLines("help-pid:");
    CO_ASSERT_TRUE(pids.size() == 1);
    // Killed and reaped: no process of that id is left, not even a zombie.
    co_await eventually([&] { return !fs::exists("/proc/" + pids.front()); }, "the hanging probe to be gone");
    // The connector still serves the phone: a turn runs (the fake answers as usual).
    const std::string id = co_await startTask("hello");
    const auto done = co_await waitStatus(id, TaskStatus::completed, "the turn");
    EXPECT_EQ(done.lastMessage, "fake answer");
  });
}

TEST_F(ClaudeFakeCliTest, ANineMebibyteLineDoesNotStopTheTurn) {
  useFakeClaude("huge-line");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    const auto done = co_await waitStatus(id, TaskStatus::completed, "the turn after the huge line");
    EXPECT_EQ(done.lastMessage, "after the huge line");
  });
}

TEST_F(ClaudeFakeCliTest, AnExitInTheMiddleOfATurnFailsIt) {
  useFakeClaude("exit-mid-turn");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    const auto failed = co_await waitStatus(id, TaskStatus::failed, "the failed turn");
    EXPECT_EQ(failed.lastMessage, "half way");
    EXPECT_FALSE(co_await connector->ownsProcess(id.substr(7)));
  });
}

// A turn that ends with no word of its own (the process killed) says so on the phone.
TEST_F(ClaudeFakeCliTest, AKilledTurnFailsWithTheReasonInsteadOfAnEmptyOrOldMessage) {
  useFakeClaude("killed-mid-turn");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    const auto failed = co_await waitStatus(id, TaskStatus::failed, "the failed turn");
    EXPECT_EQ(failed.lastMessage, "Claude Code 在这一轮中途退出了，没有留下结果，这一轮没有完成");
  });
}

// The agent stops while a phone turn runs. One that still reaches its result is over, and
// the store hears so before the quit: after the restart it shows as it ended. One the stop
// ended before its result was cut off and shows interrupted.
TEST_F(ClaudeFakeCliTest, ATurnThatEndsWhileTheAgentStopsIsNotTakenForCutOffAfterTheRestart) {
  struct Case {
    std::string mode;
    TaskStatus shownAfterRestart;
  };
  for (const auto& c : {Case{"answer-when-stopped", TaskStatus::completed}, Case{"slow", TaskStatus::interrupted}}) {
    SCOPED_TRACE(c.mode);
    useFakeClaude(c.mode);
    std::optional<protocol::TaskRecord> last;
    run([&]() -> Awaitable<void> {
      ClaudeConnector::Options options;
      options.outputGrace = std::chrono::milliseconds(300);
      co_await startConnector(std::move(options));
      const std::string id = co_await startTask("hello");
      co_await waitStatus(id, TaskStatus::running, "the turn under way");
      // The agent's quit: the connectors stop, then the archives are flushed.
      co_await connector->shutdown();
      store->flushPendingSaves();
      last = task(id);
    });
    ASSERT_TRUE(last);
    if (c.shownAfterRestart == TaskStatus::completed) {
      EXPECT_EQ(last->status, TaskStatus::completed);
      EXPECT_EQ(last->lastMessage, "finished while stopping");
    }
    // Started again: the session's file reads as a finished turn (as a cut-off one does too).
    startStore();
    auto read = *last;
    read.status = TaskStatus::completed;
    (void)store->upsert(read, false);
    EXPECT_EQ(task(read.id)->status, c.shownAfterRestart);
  }
}

TEST_F(ClaudeFakeCliTest, AnUnknownControlRequestIsAnsweredWithAnError) {
  useFakeClaude("unsupported");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    const auto done = co_await waitStatus(id, TaskStatus::completed, "the turn");
    EXPECT_EQ(done.lastMessage, "refused");
  });
}

// A `can_use_tool` input with "Key" and "\u212Aey" is two members to Claude Code and one to
// JSONValue: declined at once with the reason, never asked. The reason stays the task's
// last message over what the model says after it (the fake's "deny:…" result).
TEST_F(ClaudeFakeCliTest, AControlRequestWithKeysClaudeCodeKeepsApartIsDeclined) {
  useFakeClaude("same-keys");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    const auto done = co_await waitStatus(id, TaskStatus::completed, "the turn");
    EXPECT_TRUE(done.lastMessage.value_or("").starts_with(
        "Mobrel 拒绝了这次请求：Claude Code 发来的内容里有 Mobrel 分不开的同名键"))
        << done.lastMessage.value_or("");
  });
}

TEST_F(ClaudeFakeCliTest, ASecondRequestUnderTheSameKeyAnswersTheFirst) {
  useFakeClaude("duplicate");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    const auto pending = co_await waitPending(id, "the second request");
    EXPECT_EQ(pending.id, "toolu_dup");
    co_await eventually([&] { return task(id)->pendingRequest->detail == "command：two"; }, "the second request shown");
    EXPECT_TRUE((co_await approve(id, "toolu_dup", true)).ok);
    const auto done = co_await waitStatus(id, TaskStatus::completed, "the turn");
    EXPECT_EQ(done.lastMessage, "req-1=deny req-2=allow");
  });
}

TEST_F(ClaudeFakeCliTest, TheTaskTokenStaysOffTheCommandLineAndPATHLeadsToTheExecutable) {
  useFakeClaude("text");
  run([this]() -> Awaitable<void> {
    ClaudeConnector::Options options;
    options.tools = [] {
      return std::optional(kit::AgentToolsConfiguration{.cliPath = fakeClaudePath(), .toolsURL = "http://127.0.0.1:9/"});
    };
    co_await startConnector(std::move(options));
    const std::string id = co_await startTask("hello");
    co_await waitStatus(id, TaskStatus::completed, "the turn");
    std::string token;
    std::string path;
    for (const auto& line : recordedLines("env:")) {
      if (line.starts_with("MOBREL_TASK_TOKEN=")) token = line.substr(18);
      if (line.starts_with("PATH=")) path = line.substr(5);
    }
    CO_ASSERT_TRUE(!(token.empty()));
    const auto arguments = recordedLines("arg:");
    for (const auto& argument : arguments) EXPECT_EQ(argument.find(token), std::string::npos) << argument;
    const auto flag = std::find(arguments.begin(), arguments.end(), "--mcp-config");
    CO_ASSERT_TRUE(flag != arguments.end() && flag + 1 != arguments.end());
    // The token is in that file, readable by its owner alone, and the file goes with the turn.
    EXPECT_EQ(recordedLines("mcp-mode:"), std::vector<std::string>{"600"});
    co_await waitProcessGone(id.substr(7));
    co_await eventually([&] { return !fs::exists(*(flag + 1)); }, "the MCP configuration file to be removed");
    EXPECT_TRUE(path.starts_with(fs::path(fakeClaudePath()).parent_path().string() + ":")) << path;
    EXPECT_EQ(recordedLines("cwd:"), std::vector<std::string>{project.string()});
  });
}

TEST_F(ClaudeFakeCliTest, AFollowUpResumesWithTheSessionIdAsOneArgument) {
  useFakeClaude("text");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    co_await waitStatus(id, TaskStatus::completed, "the first turn");
    co_await waitProcessGone(id.substr(7));
    const auto result = co_await followUp(id, "again");
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    co_await waitProcessGone(id.substr(7));
    const auto arguments = recordedLines("arg:");
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--resume=" + id.substr(7)), arguments.end());
    // Not a UUID: refused before anything runs.
    seedTask("claude:--print-config");
    const auto before = recordedLines("arg:").size();
    const auto bad = co_await followUp("claude:--print-config", "x");
    EXPECT_EQ(recordedLines("arg:").size(), before);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "会话 id 不合法");
  });
}

TEST_F(ClaudeFakeCliTest, ResumingAnUnknownSessionUsesItsTranscriptFolderOrIsRefused) {
  useFakeClaude("text");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string known = "0b7c8a62-4d51-4f7e-9a63-2f1e5d6c7b8a";
    const std::string unknown = "1c8d9b73-5e62-4a8f-8b74-3a2f6e7d8c9b";
    seedTask("claude:" + known);
    seedTask("claude:" + unknown);
    const auto refused = co_await followUp("claude:" + unknown, "hello");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "找不到这个会话的项目目录，不能继续");
    EXPECT_TRUE(recordedLines("arg:").empty());
    const auto folder = home / ".claude" / "projects" / "-home-project";
    fs::create_directories(folder);
    std::ofstream(folder / (known + ".jsonl")) << R"({"type":"user","cwd":")" << project.string() << R"("})" << "\n";
    const auto resumed = co_await followUp("claude:" + known, "hello");
    EXPECT_TRUE(resumed.ok) << resumed.error.value_or("");
    co_await waitStatus("claude:" + known, TaskStatus::completed, "the resumed turn");
    EXPECT_EQ(recordedLines("cwd:"), std::vector<std::string>{project.string()});
  });
}

TEST_F(ClaudeFakeCliTest, AVanishedSessionFailsTheFollowUpAndLeavesTheRecord) {
  useFakeClaude("vanished");  // starts like any other; a resume finds no conversation
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    co_await waitStatus(id, TaskStatus::completed, "the first turn");
    co_await waitProcessGone(id.substr(7));
    const auto result = co_await followUp(id, "again");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "claude 退出了，没有拿到 session id");
    EXPECT_EQ(task(id)->status, TaskStatus::completed);
    EXPECT_EQ(task(id)->lastMessage, "fake answer");
    // Nothing is left launching: a later follow-up is tried again, not queued.
    const auto again = co_await followUp(id, "once more");
    EXPECT_EQ(again.error, "claude 退出了，没有拿到 session id");
  });
}

TEST_F(ClaudeFakeCliTest, AFollowUpDuringATurnWaitsAndRunsAfterIt) {
  useFakeClaude("approval");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    const auto pending = co_await waitPending(id, "the approval");
    const auto queued = co_await followUp(id, "later");
    EXPECT_TRUE(queued.ok);
    EXPECT_EQ(co_await connector->queuedCount(id.substr(7)), 1u);
    EXPECT_TRUE((co_await approve(id, pending.id, true)).ok);
    // The queued message starts a second process that resumes the session.
    co_await eventually([this] {
      const auto arguments = recordedLines("arg:");
      return std::count_if(arguments.begin(), arguments.end(), [](const auto& a) { return a.starts_with("--resume="); }) == 1;
    }, "the resumed process");
    EXPECT_EQ(co_await connector->queuedCount(id.substr(7)), 0u);
    const auto second = co_await waitPending(id, "the second process's approval");
    EXPECT_TRUE((co_await approve(id, second.id, false)).ok);
    const auto done = co_await waitStatus(id, TaskStatus::completed, "the second turn");
    EXPECT_EQ(done.lastMessage, "denied");
  });
}

TEST_F(ClaudeFakeCliTest, DeleteRefusesARunningSessionAndANonUUID) {
  useFakeClaude("slow");
  run([this]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    const auto running = co_await deleteTask(id);
    EXPECT_EQ(running.error, "会话还在进行中，等它停下来再删除");
    seedTask("claude:../../etc");
    const auto bad = co_await deleteTask("claude:../../etc");
    EXPECT_EQ(bad.error, "会话 id 不合法");
    EXPECT_TRUE((co_await interrupt(id)).ok);
    co_await waitProcessGone(id.substr(7));
    EXPECT_EQ(task(id)->status, TaskStatus::interrupted);
    const auto again = co_await interrupt(id);
    EXPECT_EQ(again.error, "这个会话是在电脑上启动的，只能在电脑上中断");
  });
}

TEST_F(ClaudeFakeCliTest, PruningSessionsAnswersTheirHolds) {
  useFakeClaude("text");
  auto manual = std::make_shared<kit::ManualClock>();
  clock = manual;
  run([this, manual]() -> Awaitable<void> {
    co_await startConnector();
    kit::LocalHookServer::Request held;
    held.body = R"({"hook_event_name":"PermissionRequest","session_id":"s-held","cwd":"/tmp/p","tool_name":"Bash",)"
                R"("tool_input":{"command":"ls"},"tool_use_id":"toolu_h"})";
    auto reply = co_await connector->handleHookEvent(held);
    const auto* parked = reply.parked();
    CO_ASSERT_TRUE(parked);
    auto hold = *parked;
    for (int i = 0; i < 200; ++i) {
      manual->advance(std::chrono::seconds(1));
      kit::LocalHookServer::Request prompt;
      prompt.body = R"({"hook_event_name":"UserPromptSubmit","session_id":"s-)" + std::to_string(i) +
                    R"(","cwd":"/tmp/p","prompt":"hi"})";
      (void)co_await connector->handleHookEvent(prompt);
    }
    EXPECT_FALSE(task("claude:s-held"));
    EXPECT_TRUE(task("claude:s-0"));
    EXPECT_TRUE(task("claude:s-199"));
    // The held hook request was answered (empty reply) instead of waiting half an hour.
    EXPECT_FALSE(hold->resolve(kit::LocalHookServer::Response::noContent()));
  });
}

TEST_F(ClaudeFakeCliTest, PruningAPhoneSessionDropsItsQueuedTurnsAndAnswersItsPermissionPrompt) {
  useFakeClaude("approval");
  auto manual = std::make_shared<kit::ManualClock>();
  clock = manual;
  run([this, manual]() -> Awaitable<void> {
    co_await startConnector();
    const std::string id = co_await startTask("hello");
    const std::string session = id.substr(7);
    (void)co_await waitPending(id, "the permission prompt");
    EXPECT_TRUE((co_await followUp(id, "later")).ok);
    EXPECT_EQ(co_await connector->queuedCount(session), 1u);
    for (int i = 0; i < 200; ++i) {
      manual->advance(std::chrono::seconds(1));
      kit::LocalHookServer::Request prompt;
      prompt.body = R"({"hook_event_name":"UserPromptSubmit","session_id":"s-)" + std::to_string(i) +
                    R"(","cwd":"/tmp/p","prompt":"hi"})";
      (void)co_await connector->handleHookEvent(prompt);
    }
    EXPECT_FALSE(task(id)) << "the oldest session left the table";
    EXPECT_EQ(co_await connector->queuedCount(session), 0u);
    // The waiting claude got its answer (deny), ended its turn and exited; the dropped
    // message never started a second process.
    co_await waitProcessGone(session);
    const auto arguments = recordedLines("arg:");
    EXPECT_EQ(std::count_if(arguments.begin(), arguments.end(), [](const auto& a) { return a.starts_with("--resume"); }), 0);
    EXPECT_FALSE(task(id)) << "the end of the run does not bring the session back";
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::claude::testing
