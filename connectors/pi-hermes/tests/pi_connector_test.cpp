// The Pi connector over the in-memory launcher: the test plays the `pi` child, so every
// ordering of session line, publication and exit is replayed exactly.
#include "connectors/pi-hermes/pi_connector.hpp"
#include "connectors/pi-hermes/tests/pi_hermes_test_support.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"

#include <gtest/gtest.h>

namespace mobrel::connectors::pi {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::Awaitable;
using pihermes::testing::eventually;
using pihermes::testing::failureText;
using pihermes::testing::InMemoryLauncher;
using pihermes::testing::TempDirectory;
using pihermes::testing::writeFile;
using protocol::TaskStatus;

// The tests expect the id in this line back as task "pi:sess-1". The newline sits in a second,
// ordinary literal because inside the raw string it would be a backslash and an n, and the line
// would not end.
constexpr std::string_view kSessionLine = R"({"type":"session","id":"sess-1","cwd":"/x"})" "\n";

// Builds one message_end line. The text and stop reason are pasted in without JSON escaping, so
// pass nothing with quotes, backslashes or line breaks.
std::string assistantEnd(std::string_view text, std::string_view stopReason) {
  return R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":")" + std::string(text) +
         R"("}],"stopReason":")" + std::string(stopReason) + "\"}}\n";
}

// Runs a real connector and a real task store on one event loop, with the launcher and the clock
// faked. A typical test spawns the start call, waits until the launcher has recorded it, prints
// the session line as the child, awaits the outcome, and then prints the end of the turn or
// finishes the process. Results are read from the store, the launcher's counters and runsFinished.
class PiConnectorTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the store and the connector below are built on its
  // executor.
  boost::asio::io_context io;
  // Must stay above project and paths, whose initializers read it.
  TempDirectory root{"pi-connector"};
  fs::path project = root.path() / "my-project";
  kit::PiPaths paths{root.path() / "agent"};
  // Time stands still until a test calls advance(), so a twenty-second limit can be tested without
  // waiting for it.
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<InMemoryLauncher> launcher = std::make_shared<InMemoryLauncher>();
  std::shared_ptr<PiConnector> connector;
  // Counts calls of onRunFinished. The end of a run is handled on the loop, so tests mostly poll
  // this through eventually() before they read the final record.
  int runsFinished = 0;
  // Read by the binary lambda whenever it is called, so a test can make pi disappear and come back
  // after the connector is built.
  bool installed = true;
  // Runs on the probe's thread whenever a project folder is checked.
  std::function<void(const std::string&)> onProbe;

  // The project folder is created first because a start in a missing folder is refused, and the
  // store before the connector because the connector is given it.
  void SetUp() override {
    fs::create_directories(project);
    store = pihermes::testing::makeStore(io.get_executor(), clock, root.path());
    connector = PiConnector::create(PiConnector::Options{
        .store = store,
        .paths = [this] { return paths; },
        .binary = [this]() -> std::optional<std::string> {
          if (!installed) return std::nullopt;
          return std::string("/usr/bin/pi");
        },
        .launcher = launcher,
        .clock = clock,
        .registry = kit::TaskContextRegistry::make(io.get_executor()),
        .directoryProbe = kit::DirectoryProbe(std::chrono::seconds(1),
                                              [this](const std::string& path) -> std::optional<kit::DirectoryProbe::Access> {
                                                // The hook runs before the answer, which lets a test
                                                // change the disk in the middle of a check. The
                                                // answer is the same for whatever path is asked.
                                                if (onProbe) onProbe(path);
                                                return std::nullopt;
                                              },
                                              [](const std::string&) { return protocol::FailureDiagnosis::Folder::other; },
                                              clock),
        .onRunFinished = [this]() -> Awaitable<void> {
          ++runsFinished;
          co_return;
        },
        .baseEnvironment = std::map<std::string, std::string>{{"PATH", "/usr/bin"}},
        .executor = io.get_executor(),
    });
  }

  // May be called more than once in a test: the connector, the store and the launcher keep their
  // state from one call to the next.
  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body)); }

  // A session file for follow-ups.
  fs::path sessionFile(std::string_view id) {
    // For the id "desk" the name is 2026-12-17T10-00-00-000Z_desk.jsonl. The lookup goes by the id
    // after the underscore, as the file t_broken.jsonl in FollowUpRefusals shows.
    const fs::path path = paths.sessionsDirectory() / "--p--" / ("2026-12-17T10-00-00-000Z_" + std::string(id) + ".jsonl");
    // The header supplies what a follow-up needs: cwd becomes the child's working directory and
    // timestamp the record's startedAt.
    writeFile(path, R"({"type":"session","id":")" + std::string(id) + R"(","timestamp":"2026-12-17T10:00:00Z","cwd":")" +
                        project.string() + "\"}\n");
    return path;
  }

  // Returns a copy of the record as it is now. A copy taken while the task runs does not change
  // when the run ends, so ask again after waiting.
  std::optional<protocol::TaskRecord> task(const std::string& id) { return store->task(id); }
};

TEST_F(PiConnectorTest, ATurnIsPublishedRunningThenCompletedWithItsLastText) {
  run([&]() -> Awaitable<void> {
    // Spawned, not awaited: startTask() returns only once the session id is known, and this same
    // body has to print the line that carries it.
    auto started = kit::spawnTask(io.get_executor(), [&] { return connector->startTask(project.string(), "  say\n hello  ", {}); });
    co_await eventually([&] { return launcher->count() == 1; }, "the launch");
    auto process = launcher->at(0);
    // The prompt reaches pi with its spaces and line break intact. Only the title is tidied: "
    // say\n hello  " becomes "say hello" below.
    EXPECT_EQ(launcher->requests[0].arguments, (std::vector<std::string>{"--mode", "json", "  say\n hello  "}));
    EXPECT_EQ(launcher->requests[0].workingDirectory, project.string());
    process->print(kSessionLine);
    auto outcome = co_await started.wait();
    EXPECT_EQ(outcome.taskId, "pi:sess-1");
    // The child is still running when the start returns, so the task stays live-owned. The next
    // test shows the opposite case.
    EXPECT_TRUE(outcome.retainsLiveOwnership);
    auto running = task("pi:sess-1");
    EXPECT_EQ(running->status, TaskStatus::running);
    EXPECT_EQ(running->title, "say hello");
    EXPECT_EQ(running->origin, protocol::TaskOrigin::watch);
    EXPECT_TRUE(store->isLiveOwned("pi:sess-1"));

    // The agent_settled line ends the run although the process has not exited yet: runsFinished
    // reaches 1 before finish(0) is called. Of the 600 letters the record keeps the first 500.
    process->print(assistantEnd(std::string(600, 'w'), "stop") + R"({"type":"agent_settled"})" "\n");
    co_await eventually([&] { return runsFinished == 1; }, "the run's end");
    auto done = task("pi:sess-1");
    EXPECT_EQ(done->status, TaskStatus::completed);
    EXPECT_EQ(done->lastMessage, std::string(500, 'w'));
    EXPECT_FALSE(store->isLiveOwned("pi:sess-1"));
    // The exit arrives after the record is final and ownership is given up, and must leave no
    // launch behind.
    process->finish(0);
    EXPECT_EQ(co_await connector->launchCount(), 0u);
  });
}

TEST_F(PiConnectorTest, AProcessThatEndsBeforePublicationIsFinishedRightAfterIt) {
  // The session line, the answer and the exit are all delivered inside launch(), before the
  // connector has even received the process handle. They have to be kept until the task is
  // published.
  launcher->onLaunch = [](InMemoryLauncher::Process& process) {
    process.print(std::string(kSessionLine) + assistantEnd("quick", "stop"));
    process.finish(0);
  };
  run([&]() -> Awaitable<void> {
    // Can be awaited directly, since the child has already said everything by the time launch()
    // returns.
    auto outcome = co_await connector->startTask(project.string(), "go", {});
    EXPECT_FALSE(outcome.retainsLiveOwnership);
    auto record = task("pi:sess-1");
    EXPECT_EQ(record->status, TaskStatus::completed);
    EXPECT_EQ(record->lastMessage, "quick");
    // Checked without polling: the run was finished before startTask() returned.
    EXPECT_EQ(runsFinished, 1);
  });
}

// One cause of refusal at a time: each switch is put back before the next case, so that a message
// can be traced to a single cause.
TEST_F(PiConnectorTest, StartRefusals) {
  run([&]() -> Awaitable<void> {
    EXPECT_EQ(co_await failureText(connector->startTask(project.string(), "x", {"/tmp/a.png"})), "这个 Agent 暂不支持发图");
    EXPECT_EQ(co_await failureText(connector->startTask("", "x", {})), "项目目录不存在：");
    EXPECT_EQ(co_await failureText(connector->startTask((root.path() / "none").string(), "x", {})),
              "项目目录不存在：" + (root.path() / "none").string());
    installed = false;
    EXPECT_EQ(co_await failureText(connector->startTask(project.string(), "x", {})), "本机没找到 pi 可执行文件");
    installed = true;
    // The launcher throws "no such program", and the connector appends that text to its own
    // message.
    launcher->failLaunch = true;
    EXPECT_EQ(co_await failureText(connector->startTask(project.string(), "x", {})), "起不了 pi：no such program");
    launcher->failLaunch = false;
    // The child exits with 1 without printing a session line, so there is no id to publish a task
    // under. The message carries the exit code instead.
    launcher->onLaunch = [](InMemoryLauncher::Process& process) { process.finish(1); };
    EXPECT_EQ(co_await failureText(connector->startTask(project.string(), "x", {})), "pi 退出了，没有拿到会话 id（退出码 1）");
    // Neither the launch that threw nor the child that exited early may leave an entry behind.
    EXPECT_EQ(co_await connector->launchCount(), 0u);
    // The model guard: any choice is refused before anything starts.
    const auto before = launcher->count();
    // An effort without a model already counts as a choice.
    EXPECT_EQ(co_await failureText(connector->startTaskWithModel(project.string(), "x", {}, {.effort = "high"})),
              "这个 agent 不能从手机选模型");
    EXPECT_EQ(co_await failureText(connector->followUpWithModel("pi:s", "x", {}, {.model = ""})),
              "这个 agent 不能从手机换模型");
    // Compared with the earlier count, not with zero: the child that exited with 1 was recorded,
    // whereas the failLaunch attempt threw before it was.
    EXPECT_EQ(launcher->count(), before);
    EXPECT_EQ(co_await failureText(connector->approve("pi:s", "r", protocol::CommandApprove::Decision::allow)),
              "Pi 没有审批机制，工具调用不需要批准");
  });
}

TEST_F(PiConnectorTest, NoSessionIdWithinTwentySecondsTerminatesTheChild) {
  run([&]() -> Awaitable<void> {
    // failureText() wraps the start inside the spawned task, so the time-out comes back as a
    // string to compare and not as an exception.
    auto started = kit::spawnTask(io.get_executor(), [&]() { return failureText(connector->startTask(project.string(), "x", {})); });
    co_await eventually([&] { return launcher->count() == 1; }, "the launch");
    // The connector must already be sleeping on the clock. If the clock moved first, a sleep begun
    // afterwards would count its twenty seconds from the new time, and nothing would move the
    // clock again.
    co_await clock->waitForSleepers(1);
    clock->advance(std::chrono::seconds(20));
    EXPECT_EQ(co_await started.wait(), "等 pi 回应超时");
    // The in-memory child counts the request but does not exit, so the launch is dropped without
    // an exit having been reported.
    EXPECT_EQ(launcher->at(0)->terminations, 1);
    EXPECT_EQ(co_await connector->launchCount(), 0u);
  });
}

TEST_F(PiConnectorTest, AFollowUpContinuesTheSessionThroughItsFile) {
  const fs::path file = sessionFile("sess-1");
  run([&]() -> Awaitable<void> {
    auto followed = kit::spawnTask(io.get_executor(), [&] { return connector->followUp("pi:sess-1", "-continue", {}); });
    co_await eventually([&] { return launcher->count() == 1; }, "the launch");
    // A prompt that starts with a dash gets a leading space, so that pi does not read it as an
    // option. The title below is still "-continue", without the space.
    EXPECT_EQ(launcher->requests[0].arguments,
              (std::vector<std::string>{"--mode", "json", "--session", file.string(), " -continue"}));
    // The caller passes no folder to followUp(); this one comes from the cwd in the session file's
    // header.
    EXPECT_EQ(launcher->requests[0].workingDirectory, project.string());
    // A second follow-up while the first is still starting.
    EXPECT_EQ(co_await failureText(connector->followUp("pi:sess-1", "again", {})), "这个会话正在运行，等它这一轮结束再续聊");
    launcher->at(0)->print(kSessionLine);
    auto outcome = co_await followed.wait();
    EXPECT_EQ(outcome.taskId, "pi:sess-1");
    auto record = task("pi:sess-1");
    EXPECT_EQ(record->title, "-continue");
    EXPECT_EQ(record->startedAt, "2026-12-17T10:00:00Z");
    // The same refusal as above from a different state: then the child had printed no session
    // line, now the task is published and running.
    EXPECT_EQ(co_await failureText(connector->followUp("pi:sess-1", "again", {})), "这个会话正在运行，等它这一轮结束再续聊");

    // Interrupted: the final record stays interrupted whatever the child then reports.
    auto interrupted = co_await connector->interrupt("pi:sess-1");
    EXPECT_EQ(interrupted.taskId, "pi:sess-1");
    EXPECT_EQ(launcher->at(0)->interrupts, 1);
    // The record changes as soon as interrupt() returns, while the child has not exited.
    EXPECT_EQ(task("pi:sess-1")->status, TaskStatus::interrupted);
    // The late output may still fill in the last message, but neither the aborted turn nor the
    // exit status may replace the interrupted status.
    launcher->at(0)->print(assistantEnd("partial", "aborted"));
    launcher->at(0)->finish(143);
    co_await eventually([&] { return runsFinished == 1; }, "the run's end");
    EXPECT_EQ(task("pi:sess-1")->status, TaskStatus::interrupted);
    EXPECT_EQ(task("pi:sess-1")->lastMessage, "partial");
    // Once the run is over the connector no longer holds the session, so it answers as it does for
    // one started at the computer.
    EXPECT_EQ(co_await failureText(connector->interrupt("pi:sess-1")), "这个会话是在电脑上启动的，只能在电脑上中断");
  });
}

TEST_F(PiConnectorTest, FollowUpRefusals) {
  run([&]() -> Awaitable<void> {
    EXPECT_EQ(co_await failureText(connector->followUp("pi:missing", "x", {})), "找不到这个 Pi 会话的记录文件");
    // An id made of dots is answered like an unknown one and must not be followed as a path.
    EXPECT_EQ(co_await failureText(connector->followUp("pi:..", "x", {})), "找不到这个 Pi 会话的记录文件");
    EXPECT_EQ(co_await failureText(connector->followUp("codex:x", "x", {})), "任务 id 不属于 pi：codex:x");
    // The name matches the id, so the file is found, but its first line is no session header. That
    // gives a different message from a file that is missing.
    writeFile(paths.sessionsDirectory() / "--p--" / "t_broken.jsonl", "{}\n");
    EXPECT_EQ(co_await failureText(connector->followUp("pi:broken", "x", {})), "这个 Pi 会话的记录文件认不出来");
    // A session the store shows running at the computer.
    sessionFile("desk");
    protocol::TaskRecord desktop{};
    desktop.id = "pi:desk";
    desktop.source = protocol::TaskSource::pi;
    desktop.title = "t";
    desktop.projectPath = project.string();
    desktop.status = TaskStatus::running;
    // Tasks started through the connector have the origin watch. This one has no process in the
    // connector, hence the separate texts for follow-up and interrupt.
    desktop.origin = protocol::TaskOrigin::desktop;
    desktop.startedAt = desktop.updatedAt = "2026-01-01T00:00:00Z";
    (void)store->upsertAndPublish(desktop, false);
    EXPECT_EQ(co_await failureText(connector->followUp("pi:desk", "x", {})), "这个会话正在电脑上运行，等它停下再续聊");
    EXPECT_EQ(co_await failureText(connector->interrupt("pi:desk")), "这个会话是在电脑上启动的，只能在电脑上中断");
    EXPECT_EQ(launcher->count(), 0u);
  });
}

// Pi would start a new session at the path of a file that vanished after the lookup, under a
// name nobody finds again: the follow-up is refused and no pi starts.
TEST_F(PiConnectorTest, AFollowUpWhoseFileVanishesBeforeTheLaunchIsRefused) {
  const fs::path file = sessionFile("gone");
  // The folder to check comes from the file's own header, so the file has been found and read when
  // the hook deletes it. If the hook ran again it would do no harm: removing a missing file is not
  // an error.
  onProbe = [file](const std::string&) { fs::remove(file); };
  run([&]() -> Awaitable<void> {
    EXPECT_EQ(co_await failureText(connector->followUp("pi:gone", "x", {})), "找不到这个 Pi 会话的记录文件");
    EXPECT_EQ(launcher->count(), 0u);
    // Takes the bare session id, without the "pi:" prefix that task ids have.
    EXPECT_FALSE(co_await connector->isActive("gone"));
  });
  // The session is not left marked as launching: with the file back, a follow-up runs.
  onProbe = nullptr;
  // The hook was cleared first; otherwise the next folder check would delete the file again.
  sessionFile("gone");
  run([&]() -> Awaitable<void> {
    auto followed = kit::spawnTask(io.get_executor(), [&] { return connector->followUp("pi:gone", "x", {}); });
    co_await eventually([&] { return launcher->count() == 1; }, "the launch");
    launcher->at(0)->print(R"({"type":"session","id":"gone"})" "\n");
    EXPECT_EQ((co_await followed.wait()).taskId, "pi:gone");
  });
}

TEST_F(PiConnectorTest, AFailedTurnShowsPisErrorWhenItHasNoText) {
  run([&]() -> Awaitable<void> {
    auto started = kit::spawnTask(io.get_executor(), [&] { return connector->startTask(project.string(), "x", {}); });
    co_await eventually([&] { return launcher->count() == 1; }, "the launch");
    launcher->at(0)->print(kSessionLine);
    (void)co_await started.wait();
    // With no text in the content, the record's last message falls back to errorMessage.
    launcher->at(0)->print(
        R"({"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error","errorMessage":"400: fake failure"}})" "\n");
    // The exit status is 0 and the task still fails: the stop reason "error" decides.
    launcher->at(0)->finish(0);
    co_await eventually([&] { return runsFinished == 1; }, "the run's end");
    EXPECT_EQ(task("pi:sess-1")->status, TaskStatus::failed);
    EXPECT_EQ(task("pi:sess-1")->lastMessage, "400: fake failure");
  });
}

TEST_F(PiConnectorTest, ShutdownTerminatesEveryChild) {
  run([&]() -> Awaitable<void> {
    auto started = kit::spawnTask(io.get_executor(), [&] { return connector->startTask(project.string(), "x", {}); });
    co_await eventually([&] { return launcher->count() == 1; }, "the launch");
    launcher->at(0)->print(kSessionLine);
    (void)co_await started.wait();
    // Returns although the child has not exited, because the in-memory handle reports
    // waitUntilReported() as done at once.
    co_await connector->shutdown();
    EXPECT_EQ(launcher->at(0)->terminations, 1);
    launcher->at(0)->finish(143);
    co_await eventually([&] { return runsFinished == 1; }, "the run's end");
    // A child ended by shutdown() counts as interrupted, not failed, even with a non-zero exit
    // status and no finished turn.
    EXPECT_EQ(task("pi:sess-1")->status, TaskStatus::interrupted);
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::pi
