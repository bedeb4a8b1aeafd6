// The road under attack: what a hostile relay, a replaying token holder or a dying agent
// process can do to a paired mobrel-agent, seen through the test phone.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/relay/command_replay_guard.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "testing/foreign_listener.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

using mobrel::testing::FakeModelServer;
using protocol::TaskStatus;

class AttackedRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pairAndStartAgent();
  }

  protocol::Command startTaskCommand(const std::string& prompt) {
    secrets.insert(prompt);
    protocol::CommandStartTask payload;
    payload.source = protocol::TaskSource::codex;
    payload.projectPath = project.string();
    payload.prompt = prompt;
    return phone->command(std::move(payload));
  }

  bool allAcknowledged() const { return eventually([&] { return relay->unacknowledged(registration.agentId) == 0; }); }

  // The agent's `codex app-server` child, if one runs.
  std::optional<pid_t> appServerPid() const {
    const auto found = childrenOf(agentProcess(), std::string("app-server\0", 11));
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  // Reads the phone's events for `duration`, expecting the task's status to stay `status`.
  void expectStatusFor(const std::string& taskId, TaskStatus status, std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
      const auto* task = view.task(taskId);
      ASSERT_TRUE(task && task->status == status)
          << "the task became " << (task ? std::string(protocol::toRawValue(task->status)) : std::string("gone"));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return;
      try {
        view.apply(onIo<protocol::Event>([this, left]() -> kit::Awaitable<protocol::Event> { co_return co_await phone->nextEvent(left); }, left));
      } catch (const phone::PhoneTimeout&) {
        return;
      }
    }
  }
};

TEST_F(AttackedRoadTest, AReplayedCommandDoesNotRunAgainAfterTheAgentRestarts) {
  setModelScript([](const FakeModelServer::Request&, std::size_t) { return FakeModelServer::textAnswer("ran once"); });
  const auto command = startTaskCommand("a prompt that must run once");
  const auto sealed = phone->sealer().sealCommand(command);
  send(command);
  const auto& first = resultOf(command.id);
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  waitForStatus(*first.taskId, TaskStatus::completed);
  const auto prompts = model->requests().size();

  // The memory of what ran is on disk, private.
  struct stat info {};
  ASSERT_EQ(::stat((data / "Mobrel" / core::CommandReplayGuard::fileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  restartAgent();
  // Whoever can deliver frames hands the same sealed body to the new run.
  relay->deliverCommand(sealed);
  ASSERT_TRUE(allAcknowledged()) << "the replayed command was not acknowledged";
  // A fresh task after it, seen to its end: a replay that ran would have answered by then.
  const auto& fresh = resultOf(send(startTaskCommand("a fresh prompt after the replay")));
  ASSERT_TRUE(fresh.ok) << fresh.error.value_or("");
  waitForStatus(*fresh.taskId, TaskStatus::completed);

  EXPECT_EQ(view.resultEvents[command.id], 0) << "the replayed command was answered again";
  EXPECT_EQ(model->requests().size(), prompts + 1) << "Codex ran the replayed prompt again";
}

TEST_F(AttackedRoadTest, ACommandFromAPhoneWithAWrongClockIsAnsweredAsFailedAndNotRun) {
  auto command = startTaskCommand("a prompt from a phone whose clock is 20 minutes slow");
  command.createdAt = protocol::ProtocolJSON::timestamp(std::chrono::system_clock::now() - std::chrono::minutes(20));
  const auto& result = resultOf(send(command));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, std::string(core::CommandReplayGuard::staleText));
  EXPECT_FALSE(result.taskId);
  EXPECT_TRUE(model->requests().empty());

  // The same command again stays silent; the next one is answered on its own.
  relay->deliverCommand(phone->sealer().sealCommand(command));
  ASSERT_TRUE(allAcknowledged());
  protocol::CommandSetConnectorEnabled enable{.connector = protocol::ConnectorKind::codex, .enabled = true};
  EXPECT_TRUE(resultOf(send(phone->command(enable))).ok);
  EXPECT_EQ(view.resultEvents[command.id], 1);
}

TEST_F(AttackedRoadTest, AnOversizedOrUnopenableCommandDoesNotCutTheComputerOff) {
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::codex;
  payload.projectPath = project.string();
  payload.prompt = std::string(2'100'000, 'x');  // sealed: about 2.8 MB
  const auto big = phone->command(std::move(payload));

  // The relay refuses it at the door.
  try {
    onIo<void>([&]() -> kit::Awaitable<void> { (void)co_await phone->send(big); });
    ADD_FAILURE() << "the relay took a command over the limit";
  } catch (const core::RelayAPIError& error) {
    EXPECT_EQ(error.status(), 413);
  }

  // A relay that lets it through anyway, then a command sealed under another key.
  const auto upgrades = relay->upgradeCount();
  relay->deliverCommand(phone->sealer().sealCommand(big));
  auto stranger = phone->command(protocol::CommandSetConnectorEnabled{.connector = protocol::ConnectorKind::codex, .enabled = false});
  relay->deliverCommand(protocol::PairSealer(protocol::PairKey::generate()).sealCommand(stranger));

  // The command behind them runs, on the same link.
  protocol::CommandSetConnectorEnabled enable{.connector = protocol::ConnectorKind::codex, .enabled = true};
  const auto& after = resultOf(send(phone->command(enable)));
  EXPECT_TRUE(after.ok) << after.error.value_or("");
  const auto& refused = resultOf(big.id);
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.error.value_or(""), ::testing::HasSubstr("命令太大"));
  ASSERT_TRUE(allAcknowledged()) << "the relay still holds commands it will deliver on every link";
  EXPECT_EQ(view.resultEvents.count(stranger.id), 0u);
  EXPECT_EQ(relay->upgradeCount(), upgrades) << "the link was cut";
  EXPECT_TRUE(model->requests().empty());
}

TEST_F(AttackedRoadTest, ATaskWhoseCodexIsKilledMidTurnEndsFailedAndAFollowUpStartsANewTurn) {
  setModelScript([](const FakeModelServer::Request&, std::size_t index) {
    return index == 0 ? FakeModelServer::slowAnswer("thinking slowly") : FakeModelServer::textAnswer("after the crash");
  });
  secrets.insert("after the crash");
  const auto taskId = startTask("a turn that loses its process");
  waitForStatus(taskId, TaskStatus::running);
  ASSERT_TRUE(eventually([&] { return !model->requests().empty(); })) << "the turn never reached the model";
  const auto server = appServerPid();
  ASSERT_TRUE(server) << "no codex app-server under the agent";
  ASSERT_EQ(::kill(*server, SIGKILL), 0);

  waitUntil(
      [&] {
        const auto* task = view.task(taskId);
        return task && task->status == TaskStatus::failed;
      },
      "the task failed with its process");
  EXPECT_EQ(view.task(taskId)->lastMessage,
            std::optional<std::string>("Codex 进程在这一轮中途退出了（被信号 SIGKILL 结束），这一轮没有完成"));

  // The connector starts a new app-server and resumes the thread (which Codex then calls idle,
  // while its history keeps the dead turn in progress): the phone still sees it failed, through
  // several cycles of the history observer.
  ASSERT_TRUE(eventually([&] {
    const auto next = appServerPid();
    return next && *next != *server;
  })) << "the app-server was not restarted";
  expectStatusFor(taskId, TaskStatus::failed, std::chrono::seconds(8));

  protocol::CommandFollowUp followUp;
  followUp.taskId = taskId;
  followUp.prompt = "try again";
  secrets.insert(followUp.prompt);
  const auto& result = resultOf(send(phone->command(std::move(followUp))));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->lastMessage, std::optional<std::string>("after the crash"));
}

TEST_F(AttackedRoadTest, AnotherUserHoldingTheRelaysPortNeverGetsTheAgentsToken) {
  // The one-machine set-up: a plain-http relay on loopback goes down, and another local user
  // takes its port before it comes back.
  const auto port = relay->port();
  relay->stop();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen on the relay's port as another user";
  // The relay's listener closes on its own thread: the port is free a moment later.
  std::unique_ptr<mobrel::testing::ForeignListener> squatter;
  ASSERT_TRUE(eventually([&] {
    squatter = mobrel::testing::ForeignListener::start({.port = port, .accepts = true});
    return squatter != nullptr;
  })) << "no listener of another user could take port " << port;

  // The agent comes back within its back-off, finds the port held by someone else, and tries
  // again later: each try refused before a byte is written.
  ASSERT_TRUE(eventually([&] { return squatter->connections() > 0; })) << "the agent never tried the port again";
  const auto tries = squatter->connections();
  ASSERT_TRUE(eventually([&] { return squatter->connections() > tries || !squatter->received().empty(); }));
  const auto received = squatter->received();
  EXPECT_THAT(received, ::testing::Not(::testing::HasSubstr(registration.agentToken)));
  EXPECT_EQ(received, "") << "bytes reached the other user's listener";
  ASSERT_TRUE(eventually([&] { return agentLog().find("不属于当前用户") != std::string::npos; }))
      << "the agent did not say why it does not connect";
  // Said once, not on every try.
  const auto log = agentLog();
  const auto first = log.find("不属于当前用户");
  EXPECT_EQ(log.find("不属于当前用户", first + 1), std::string::npos) << log;
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
