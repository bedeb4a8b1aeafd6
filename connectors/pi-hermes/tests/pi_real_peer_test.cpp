// The Pi connector and readers against the real, pinned Pi, run offline against the loopback
// fake model (chat-completions API).
#include "connectors/pi-hermes/pi_connector.hpp"
#include "connectors/pi-hermes/pi_message_reader.hpp"
#include "connectors/pi-hermes/pi_session_reader.hpp"
#include "connectors/pi-hermes/tests/pi_hermes_test_support.hpp"
#include "connectors/pi-hermes/tests/pi_peer_support.hpp"

#include "MobrelConnectorKit/store/task_store.hpp"
#include "testing/fake_chat_completions.hpp"
#include "testing/fake_model_server.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mobrel::connectors::pi {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::Awaitable;
using mobrel::testing::FakeModelServer;
namespace chat = mobrel::testing::FakeChatCompletions;
using pihermes::testing::eventually;
using pihermes::testing::failureText;
using pihermes::testing::TempDirectory;
using protocol::TaskStatus;

// Drives a real pi child through the connector, while a fake model server on the same loop answers
// its requests. Each test chooses the answers with setScript(), starts or continues a task, and
// waits for its state in the store. Some then read the session files that pi wrote. Time is real
// here, so the waits have generous limits.
class PiRealPeerTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  TempDirectory root{"pi-real"};
  fs::path home = root.path() / "home";
  fs::path project = root.path() / "project";
  // Empty when pi or its Node is not found. SetUp() then skips the test and leaves model, store
  // and connector null.
  std::optional<std::string> pi = testing::peer::pinnedPi();
  std::shared_ptr<FakeModelServer> model;
  // Guards script: the server may be calling it on one loop thread while a test replaces it.
  std::mutex scriptMutex;
  // The answer for tests that set no script of their own.
  FakeModelServer::Script script = [](const FakeModelServer::Request&, std::size_t) { return chat::textAnswer("hello there"); };
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<PiConnector> connector;
  // Atomic because run() drives the loop with two threads.
  std::atomic<int> runsFinished{0};

  void SetUp() override {
    // Leaves SetUp() at once, but GoogleTest still calls TearDown(), which is why that repeats the
    // check.
    if (!pi) GTEST_SKIP() << testing::peer::kPinnedPiMissing;
    fs::create_directories(project);
    model = FakeModelServer::start(io.get_executor(), [this](const FakeModelServer::Request& request, std::size_t index) {
      // Held while the script runs, so setScript() waits for an answer being built and cannot swap
      // the function under it.
      std::lock_guard lock(scriptMutex);
      return script(request, index);
    });
    // The server has to be running by now, since its address goes into pi's models.json. This call
    // also creates home, which the store and the directory probe are given next.
    testing::peer::writeFakeModelAgent(home, model->baseURL());
    auto clock = kit::RealClock::shared();
    store = pihermes::testing::makeStore(io.get_executor(), clock, home);
    // Unlike the in-memory fixture, no launcher is passed, so real processes are started.
    connector = PiConnector::create(PiConnector::Options{
        .store = store,
        .paths = [this] { return kit::PiPaths{home / ".pi" / "agent"}; },
        .binary = [this] { return pi; },
        .clock = clock,
        .directoryProbe = kit::DirectoryProbe(home.string(), std::chrono::seconds(2), clock),
        .onRunFinished = [this]() -> Awaitable<void> {
          ++runsFinished;
          co_return;
        },
        .baseEnvironment = testing::peer::offlineEnvironment(home),
        .executor = io.get_executor(),
    });
  }

  void TearDown() override {
    if (!pi) return;
    // The children go first, while the model server still runs; the server is stopped only when no
    // pi should be talking to it.
    run([&]() -> Awaitable<void> { co_await connector->shutdown(); });
    model->stop();
  }

  void setScript(FakeModelServer::Script next) {
    std::lock_guard lock(scriptMutex);
    script = std::move(next);
  }

  void run(std::function<Awaitable<void>()> body) {
    // Sixty seconds leaves room for the forty of waitForStatus(), so a single stuck wait fails
    // with its own message, which names the task and the status.
    mobrel::testing::runCo(io, std::move(body), {.timeout = std::chrono::seconds(60), .threads = 2});
  }

  // The status alone is not enough: interrupt() sets it while the child is still running. Waiting
  // for live ownership to end as well means the run is really over and the session can be
  // continued. The id is taken by value because the coroutine uses it after suspending.
  Awaitable<void> waitForStatus(std::string taskId, TaskStatus status) {
    co_await eventually(
        [&] {
          auto record = store->task(taskId);
          return record && record->status == status && !store->isLiveOwned(taskId);
        },
        taskId + " " + std::string(protocol::toRawValue(status)), std::chrono::seconds(40));
  }
};

TEST_F(PiRealPeerTest, ATurnAndAFollowUpInTheSameSession) {
  setScript([](const FakeModelServer::Request& request, std::size_t) {
    // The answer depends on the newest user message: "and again" gets the second answer, " -say
    // hello" the first.
    const std::string asked = chat::lastUserText(request.json());
    return chat::textAnswer(asked.find("again") != std::string::npos ? "second answer" : "first answer");
  });
  run([&]() -> Awaitable<void> {
    // The leading dash tests the added space against pi's real argument parser. The title keeps
    // the prompt as typed, and the model's request is checked for the space below.
    auto first = co_await connector->startTask(project.string(), "-say hello", {});
    EXPECT_TRUE(first.taskId.starts_with("pi:"));
    co_await waitForStatus(first.taskId, TaskStatus::completed);
    EXPECT_EQ(store->task(first.taskId)->lastMessage, "first answer");
    EXPECT_EQ(store->task(first.taskId)->title, "-say hello");

    auto second = co_await connector->followUp(first.taskId, "and again", {});
    EXPECT_EQ(second.taskId, first.taskId);
    co_await waitForStatus(first.taskId, TaskStatus::completed);
    EXPECT_EQ(store->task(first.taskId)->lastMessage, "second answer");
  });
  // The leading space reached the model; the follow-up carried the history.
  const auto requests = model->requests();
  // ASSERT stops the test here, because the next lines index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(chat::lastUserText(requests[0].json()), " -say hello");
  // The first answer can be in the second request only if pi loaded the earlier turn from the
  // session file.
  EXPECT_NE(requests[1].body.find("first answer"), std::string::npos);

  // The session reader on the files the real runs wrote.
  PiSessionReader reader(kit::PiPaths{home / ".pi" / "agent"},
                         [] { return pihermes::secondsSince1970(std::chrono::system_clock::now()); });
  // Built from the files on disk, not from the store, so it must arrive at the same status, title
  // and last message on its own. Both turns went into one session, hence one record.
  auto records = reader.taskRecords("agent-1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, TaskStatus::completed);
  EXPECT_EQ(records[0].lastMessage, "second answer");
  EXPECT_EQ(records[0].title, "-say hello");
  EXPECT_EQ(records[0].projectPath, project.string());
  auto page = PiMessageReader([this] { return kit::PiPaths{home / ".pi" / "agent"}; }).read(records[0].id, 40);
  // Two turns give four entries: prompt, answer, prompt, answer. Entry 0 is shown without the
  // space that was added for pi.
  ASSERT_EQ(page.entries.size(), 4u);
  EXPECT_EQ(page.entries[0].message.text, "-say hello");
  EXPECT_EQ(page.entries[3].message.text, "second answer");
}

TEST_F(PiRealPeerTest, AToolCallRunsAndTheTurnEndsWithTheSecondAnswer) {
  setScript([](const FakeModelServer::Request& request, std::size_t) {
    // The first request holds no tool result and is answered with a tool call. Pi runs the command
    // and sends a second request with the result, which gets the final text.
    if (chat::carriesToolResult(request.json())) return chat::textAnswer("the tool said tool-output-42");
    return chat::toolCall("call_fake1", "bash", R"({"command":"echo tool-output-42"})");
  });
  run([&]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "run the tool", {});
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
    EXPECT_EQ(store->task(outcome.taskId)->lastMessage, "the tool said tool-output-42");
    auto page = PiMessageReader([this] { return kit::PiPaths{home / ".pi" / "agent"}; }).read(outcome.taskId, 40);
    bool sawCall = false;
    // A tool call is shown as the tool's name, a colon and its command.
    for (const auto& entry : page.entries) sawCall = sawCall || entry.message.text == "bash: echo tool-output-42";
    EXPECT_TRUE(sawCall);
  });
}

TEST_F(PiRealPeerTest, AProviderErrorEndsTheTurnFailedWithPisMessage) {
  setScript([](const FakeModelServer::Request&, std::size_t) { return chat::providerError(); });
  run([&]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "fail please", {});
    co_await waitForStatus(outcome.taskId, TaskStatus::failed);
    // A missing message becomes an empty text, so the check below fails with a readable result and
    // does not read an empty optional.
    const auto message = store->task(outcome.taskId)->lastMessage.value_or("");
    EXPECT_NE(message.find("fake failure requested"), std::string::npos) << message;
  });
}

TEST_F(PiRealPeerTest, AnInterruptedTurnStaysInterruptedAndItsSessionCanBeFollowedUp) {
  setScript([](const FakeModelServer::Request& request, std::size_t) {
    // The follow-up also carries the earlier prompt, so only the last user text can tell it from
    // the slow turn.
    if (chat::lastUserText(request.json()).find("resume") != std::string::npos) return chat::textAnswer("resumed fine");
    return chat::slowAnswer("partial words");
  });
  run([&]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "slow one", {});
    // Interrupts only once the model has been asked, so that a turn is really under way.
    co_await eventually([&] { return model->requests().size() == 1; }, "the model request", std::chrono::seconds(30));
    (void)co_await connector->interrupt(outcome.taskId);
    co_await waitForStatus(outcome.taskId, TaskStatus::interrupted);
    EXPECT_EQ(co_await connector->launchCount(), 0u);
    // Pi hung up; the held stream ends now, while the server still runs.
    model->release();

    // Pi wrote the aborted turn into the file, so the session reads as interrupted and goes on.
    PiSessionReader reader(kit::PiPaths{home / ".pi" / "agent"},
                           [] { return pihermes::secondsSince1970(std::chrono::system_clock::now()); });
    auto records = reader.taskRecords("agent-1");
    EXPECT_EQ(records.size(), 1u);
    // An ASSERT cannot be used inside a coroutine because it expands to a plain return. This check
    // keeps records[0] from being read when the list is empty.
    if (records.size() != 1) co_return;
    EXPECT_EQ(records[0].status, TaskStatus::interrupted);

    // Continues the same session after the aborted turn, so the task id must not change and the
    // status goes from interrupted to completed.
    auto next = co_await connector->followUp(outcome.taskId, "resume now", {});
    EXPECT_EQ(next.taskId, outcome.taskId);
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
    EXPECT_EQ(store->task(outcome.taskId)->lastMessage, "resumed fine");
  });
}

TEST_F(PiRealPeerTest, AFollowUpOfAVanishedFileIsRefusedBeforeLaunching) {
  run([&]() -> Awaitable<void> {
    auto outcome = co_await connector->startTask(project.string(), "hello", {});
    co_await waitForStatus(outcome.taskId, TaskStatus::completed);
    // Cuts off the three characters of "pi:", since the lookup takes the bare session id.
    auto file = PiSessionReader::findSessionFile(outcome.taskId.substr(3), home / ".pi" / "agent" / "sessions");
    EXPECT_TRUE(file);
    fs::remove(*file);
    EXPECT_EQ(co_await failureText(connector->followUp(outcome.taskId, "again", {})), "找不到这个 Pi 会话的记录文件");
  });
  // The one request belongs to the first turn; the refused follow-up did not reach the model.
  EXPECT_EQ(model->requests().size(), 1u);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::pi
