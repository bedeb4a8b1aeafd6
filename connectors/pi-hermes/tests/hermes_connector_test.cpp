// The Hermes connector: its logic over the in-memory launcher, and whole turns over the
// scripted fake `hermes` as a real child process (Hermes was tested against fakes only).
#include "connectors/pi-hermes/hermes_connector.hpp"
#include "connectors/pi-hermes/tests/pi_hermes_test_support.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace mobrel::connectors::hermes {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::Awaitable;
using pihermes::testing::eventually;
using pihermes::testing::failureText;
using pihermes::testing::InMemoryLauncher;
using pihermes::testing::TempDirectory;
using protocol::TaskStatus;

// The id is pasted in unescaped, so it must hold nothing that JSON would need escaped. The closing
// line feed completes the line for the stream reader.
std::string initLine(std::string_view id) { return R"({"type":"system","subtype":"init","session_id":")" + std::string(id) + "\"}\n"; }

// Declaration order matters here: `project` and `paths` are built from `root`, and `io` comes
// first so that it is destroyed after the store and the connector that were given its executor.
// Tests call `make` themselves, since they differ in launcher and environment.
class HermesConnectorTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  TempDirectory root{"hermes-connector"};
  fs::path project = root.path() / "proj";
  kit::HermesPaths paths{root.path() / ".hermes"};
  std::shared_ptr<kit::Clock> clock = kit::RealClock::shared();
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<InMemoryLauncher> memory = std::make_shared<InMemoryLauncher>();
  std::shared_ptr<HermesConnector> connector;
  // Atomic because the connector's callback raises it on one of the two threads that `run` uses
  // while the test body may be polling it on the other.
  std::atomic<int> runsFinished{0};
  std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};

  void SetUp() override {
    fs::create_directories(project);
    store = pihermes::testing::makeStore(io.get_executor(), clock, root.path());
  }

  // Whatever a test puts into `environment` must be there before this call, which passes it on.
  // The paths, by contrast, are looked up through `this` when the connector asks.
  void make(std::shared_ptr<HermesProcessLauncher> launcher, std::string binary = "/usr/bin/hermes") {
    connector = HermesConnector::create(HermesConnector::Options{
        .store = store,
        .paths = [this] { return paths; },
        .binary = [binary] { return std::optional<std::string>(binary); },
        .launcher = std::move(launcher),
        .directoryProbe = kit::DirectoryProbe(root.path().string(), std::chrono::seconds(2), clock),
        .clock = clock,
        .registry = kit::TaskContextRegistry::make(io.get_executor()),
        .onRunFinished = [this]() -> Awaitable<void> {
          ++runsFinished;
          co_return;
        },
        .baseEnvironment = environment,
        .homeDirectory = root.path().string(),
        .executor = io.get_executor(),
    });
  }

  void run(std::function<Awaitable<void>()> body) {
    mobrel::testing::runCo(io, std::move(body), {.timeout = std::chrono::seconds(40), .threads = 2});
  }
};

TEST_F(HermesConnectorTest, AnEarlyExitIsAppliedRightAfterThePublication) {
  make(memory);
  // The hook prints the whole turn and ends the process during the launch itself, so the exit
  // comes while `startTask` has yet to publish the record. The result has to be held and applied
  // afterwards, or the task would stay running.
  memory->onLaunch = [](InMemoryLauncher::Process& process) {
    process.print(initLine("h1") + R"({"type":"result","text":"fast answer"})" "\n");
    process.finish(0);
  };
  run([&]() -> Awaitable<void> {
    // The prompt is blank, so the title falls back to the folder's name, `proj`.
    auto outcome = co_await connector->startTask(project.string(), "  ", {});
    EXPECT_EQ(outcome.taskId, "h1");
    EXPECT_FALSE(outcome.retainsLiveOwnership);
    auto record = store->task("hermes:h1");
    EXPECT_EQ(record->status, TaskStatus::completed);
    EXPECT_EQ(record->lastMessage, "fast answer");
    EXPECT_EQ(record->title, "proj");
    EXPECT_EQ(co_await connector->earlyFinishCount(), 0u);
  });
}

TEST_F(HermesConnectorTest, StartFailures) {
  make(memory);
  run([&]() -> Awaitable<void> {
    EXPECT_EQ(co_await failureText(connector->startTask(project.string(), "x", {"/a.png"})), "这个 Agent 暂不支持发图");
    // Exit code 1 without any output puts the reader's own error after the missing session id. In
    // the next case a result line and code 0 leave no error, so the message ends at `session id`.
    memory->onLaunch = [](InMemoryLauncher::Process& process) { process.finish(1); };
    EXPECT_EQ(co_await failureText(connector->startTask(project.string(), "x", {})),
              "hermes 退出了，没有拿到 session id：hermes 没有正常结束（退出码 1）");
    memory->onLaunch = [](InMemoryLauncher::Process& process) {
      process.print(R"({"type":"result","text":"done"})" "\n");
      process.finish(0);
    };
    EXPECT_EQ(co_await failureText(connector->startTask(project.string(), "x", {})), "hermes 退出了，没有拿到 session id");
    EXPECT_EQ(co_await failureText(connector->startTask((root.path() / "nope").string(), "x", {})),
              "项目目录不存在：" + (root.path() / "nope").string());
    EXPECT_EQ(co_await failureText(connector->startTaskWithModel(project.string(), "x", {}, {.effort = "low"})),
              "这个 agent 不能从手机选模型");
    EXPECT_EQ(co_await failureText(connector->approve("hermes:x", "r", protocol::CommandApprove::Decision::allow)),
              "Hermes 的 -q 模式没有审批通道：危险命令会按它自己的 approvals.single_query_mode 处理，请在电脑上操作");
    EXPECT_EQ(co_await failureText(connector->interrupt("hermes:nothing")), "这个会话是在电脑上启动的，只能在电脑上中断");
    EXPECT_EQ(co_await connector->earlyFinishCount(), 0u) << "results of runs never published are dropped";
  });
  connector = HermesConnector::create(HermesConnector::Options{.store = store,
                                                              .paths = [this] { return paths; },
                                                              .binary = [] { return std::optional<std::string>(); },
                                                              .launcher = memory,
                                                              .clock = clock,
                                                              .executor = io.get_executor()});
  run([&]() -> Awaitable<void> {
    try {
      (void)co_await connector->startTask(project.string(), "x", {});
      ADD_FAILURE();
    } catch (const kit::ConnectorError& error) {
      EXPECT_EQ(error.message(), "本机没找到 hermes 可执行文件");
      EXPECT_EQ(error.diagnosis(), protocol::FailureDiagnosis::agentNotInstalled());
    }
  });
}

TEST_F(HermesConnectorTest, FollowUpFindsTheFolderAndRefusesUnsafeIds) {
  make(memory);
  {
    // The inner block closes the database before the connector reads it. The row supplies the
    // folder for `known`, since this connector has not run that session itself.
    fs::create_directories(paths.hermesHome);
    kit::SQLiteDatabase database((paths.hermesHome / "state.db").string(), kit::SQLiteDatabase::Access::readWrite);
    database.execute("CREATE TABLE sessions (id TEXT, cwd TEXT, last_activity_at REAL);");
    database.query("INSERT INTO sessions VALUES ('known', ?, 1)", {kit::SQLiteValue::text(project.string())});
  }
  run([&]() -> Awaitable<void> {
    // `followUp` finishes only after the init line has arrived, and the test prints that line
    // further down. Awaiting it right here would never get there, so it runs as a task of its own.
    auto followed = kit::spawnTask(io.get_executor(), [&] { return connector->followUp("hermes:known", "@file", {}); });
    co_await eventually([&] { return memory->count() == 1; }, "the launch");
    // The prompt gains a leading space because it starts with `@`, and `--resume` takes the id
    // without its `hermes:` prefix.
    EXPECT_EQ(memory->requests[0].arguments, (std::vector<std::string>{"chat", "-q", " @file", "--format", "stream-json",
                                                                        "--in", project.string(), "--resume", "known"}));
    EXPECT_EQ(co_await failureText(connector->followUp("hermes:known", "again", {})), "这个会话还在跑，等这一轮结束再续聊");
    memory->at(0)->print(initLine("known"));
    auto outcome = co_await followed.wait();
    EXPECT_EQ(outcome.taskId, "known");
    EXPECT_EQ(store->task("hermes:known")->status, TaskStatus::running);

    // Interrupted: stays interrupted even when the child then fails.
    (void)co_await connector->interrupt("hermes:known");
    EXPECT_EQ(memory->at(0)->interrupts, 1);
    // No result line comes, and code 130 alone would count as a failure. The interrupted status
    // wins, yet the last text is still stored.
    memory->at(0)->print(R"({"type":"text","text":"last words"})" "\n");
    memory->at(0)->finish(130);
    co_await eventually([&] { return runsFinished == 1; }, "the run's end");
    EXPECT_EQ(store->task("hermes:known")->status, TaskStatus::interrupted);
    EXPECT_EQ(store->task("hermes:known")->lastMessage, "last words");

    EXPECT_EQ(co_await failureText(connector->followUp("hermes:unknown", "x", {})), "找不到这个 Hermes 会话的项目目录");
    // The id becomes an argument of `hermes`, where a leading dash could be taken for an option. A
    // space or a slash is refused as well, and the error repeats the full id.
    for (const char* id : {"hermes:-rf", "hermes:a b", "hermes:x/y", "hermes:--resume"}) {
      EXPECT_EQ(co_await failureText(connector->followUp(id, "x", {})), std::string("任务 id 不合法：") + id);
    }
    EXPECT_EQ(memory->count(), 1u);
  });
}

TEST_F(HermesConnectorTest, PruningKeepsSessionsWithARun) {
  make(memory);
  run([&]() -> Awaitable<void> {
    for (int i = 0; i < 201; ++i) {
      char stamp[32];
      // Zero-padded, so that comparing the stamps as text gives their order in time: i = 75
      // becomes `00:01:15`.
      std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
      // Only s0 gets a run. It is also the oldest of the 201, so pruning by age alone would remove
      // it; to come down to 200, the next oldest, s1, has to go.
      co_await connector->insertSessionForTesting(
          HermesConnector::Session{.sessionID = "s" + std::to_string(i), .updatedAt = stamp}, i == 0);
    }
    co_await connector->pruneForTesting();
    EXPECT_EQ(co_await connector->sessionCount(), 200u);
    EXPECT_TRUE(co_await connector->session("s0"));
    EXPECT_FALSE(co_await connector->session("s1"));
  });
}

// ---- over the scripted fake hermes ----

class FakeHermesTest : public HermesConnectorTest {
 protected:
  fs::path log = root.path() / "argv.log";
  void SetUp() override {
    HermesConnectorTest::SetUp();
    environment["FAKE_HERMES_LOG"] = log.string();
  }
  // The scenario must be set before `make`, and so must any other variable meant for the fake,
  // because `make` is where the child's base environment is passed on.
  void useFake(std::string scenario) {
    environment["FAKE_HERMES_SCENARIO"] = std::move(scenario);
    make(makeHermesSubprocessLauncher(io.get_executor(), clock), MOBREL_FAKE_HERMES);
  }
  std::string logged() {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(FakeHermesTest, AWholeTurnAndAFollowUp) {
  environment["FAKE_HERMES_ANSWER"] = "the fake answer";
  useFake("ok");
  run([&]() -> Awaitable<void> {
    // The leading dash costs the argument a space in front, which the log check below expects,
    // while the title keeps the prompt as typed.
    auto outcome = co_await connector->startTask(project.string(), "-q trick", {});
    EXPECT_EQ(outcome.taskId, "fake-session-1");
    co_await eventually([&] { return runsFinished == 1; }, "the run's end");
    auto record = store->task("hermes:fake-session-1");
    EXPECT_EQ(record->status, TaskStatus::completed);
    EXPECT_EQ(record->lastMessage, "the fake answer");
    EXPECT_EQ(record->title, "-q trick");
    // The callback's count does not tell that live ownership has been given up, so that is awaited
    // separately before the follow-up.
    co_await eventually([&] { return !store->isLiveOwned("hermes:fake-session-1"); }, "the release");

    (void)co_await connector->followUp("hermes:fake-session-1", "more", {});
    co_await eventually([&] { return runsFinished == 2; }, "the second run's end");
  });
  const std::string argv = logged();
  // The log holds one argument per line, so the line feeds in the pattern show that the prompt
  // went over as a single argument, space included.
  EXPECT_NE(argv.find("-q\n -q trick\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--resume\nfake-session-1\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--- cwd\n" + project.string() + "\n"), std::string::npos) << argv;
}

TEST_F(FakeHermesTest, AFailedResultShowsHermesError) {
  useFake("failed");
  run([&]() -> Awaitable<void> {
    (void)co_await connector->startTask(project.string(), "x", {});
    co_await eventually([&] { return runsFinished == 1; }, "the run's end");
    auto record = store->task("hermes:fake-session-1");
    EXPECT_EQ(record->status, TaskStatus::failed);
    EXPECT_EQ(record->lastMessage, "model refused");
  });
}

TEST_F(FakeHermesTest, InterruptEndsTheTurnInterrupted) {
  // In this scenario the child is still busy when `startTask` returns with the session id, which
  // leaves time to interrupt it. The text streamed up to then becomes the last message.
  useFake("slow");
  run([&]() -> Awaitable<void> {
    (void)co_await connector->startTask(project.string(), "x", {});
    (void)co_await connector->interrupt("hermes:fake-session-1");
    co_await eventually([&] { return runsFinished == 1; }, "the run's end");
    EXPECT_EQ(store->task("hermes:fake-session-1")->status, TaskStatus::interrupted);
    EXPECT_EQ(store->task("hermes:fake-session-1")->lastMessage, "partial");
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::hermes
