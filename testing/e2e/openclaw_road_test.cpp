// A phone drives OpenClaw: mobrel-agent as a real process, the test relay, the test phone and
// the real pinned OpenClaw gateway (offline, on loopback) behind the loopback fake model. The
// gateway is started by the test in the agent's home, as a user runs it beside the agent.
#include "testing/e2e/road_fixture.hpp"
#include "testing/fake_chat_completions.hpp"
#include "testing/openclaw_peer.hpp"

#include <gmock/gmock.h>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::FakeModelServer;
namespace chat = mobrel::testing::FakeChatCompletions;
using protocol::TaskStatus;

class OpenClawRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto executable = mobrel::testing::OpenClawPeer::executable();
    if (!executable) GTEST_SKIP() << "openclaw is not installed (run scripts/setup)";
    // The agent finds openclaw where a user's installer puts it (the connector's availability).
    fs::create_directories(home / ".local" / "bin");
    fs::create_symlink(*executable, home / ".local" / "bin" / "openclaw");
    setModelScript([](const FakeModelServer::Request& request, std::size_t) {
      const auto body = request.json();
      const auto* tools = body["tools"];
      if (!tools || !tools->arrayValue() || tools->arrayValue()->empty()) return chat::textAnswer("OpenClaw title");
      if (mobrel::testing::OpenClawPeer::toolOutputAfterLastCall(body)) return chat::textAnswer(kAfterCommand);
      // The turn's own prompt: what follows the last answer.
      const auto text = request.body.substr(std::min(request.body.size(), request.body.rfind("\"assistant\"") == std::string::npos ? 0 : request.body.rfind("\"assistant\"")));
      if (text.find("openclaw road command") != std::string::npos) {
        return chat::toolCall("call_fake1", "exec", kit::JSONValue::object({{"command", "echo road-ok"}}).jsonText());
      }
      return chat::textAnswer(kAnswer);
    });
    gateway = std::make_unique<mobrel::testing::OpenClawPeer>(home, model->port(), mobrel::testing::OpenClawPeer::Options{});
    gateway->start();
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
    // OpenClaw is off until the phone turns it on.
    protocol::CommandSetConnectorEnabled enable;
    enable.connector = protocol::ConnectorKind::openclaw;
    enable.enabled = true;
    const auto& result = longResultOf(send(phone->command(std::move(enable))));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
  }

  void TearDown() override {
    // The gateway goes first: it is this test's child, not one the agent may leave behind.
    if (gateway) gateway->stop();
    RoadTest::TearDown();
  }

  // The gateway's turns take seconds each (tens of them on a loaded machine): the phone waits
  // several rounds of its bound.
  void waitLong(const std::function<bool()>& done, const std::string& what) { RoadTest::waitLong(done, what, 8); }

  // A command's result, as long as a gateway round trip may take: the connector's answer waits
  // for the gateway's own.
  const protocol::CommandResult& longResultOf(const std::string& commandId) {
    waitLong([&] { return view.results.contains(commandId); }, "the result of command " + commandId);
    return view.results.at(commandId);
  }

  // The start, sent again while the connector still connects to the gateway (right after it
  // was turned on, on a loaded machine for tens of seconds); any other refusal ends the wait.
  const protocol::CommandResult& startOnceConnected(const protocol::CommandStartTask& payload) {
    const std::string notConnected = "OpenClaw Gateway 没有连上";
    const auto deadline = std::chrono::steady_clock::now() + 8 * mobrel::testing::kTestTimeout;
    for (;;) {
      const auto& result = longResultOf(send(phone->command(payload)));
      if (result.ok || result.error.value_or("").find(notConnected) == std::string::npos ||
          std::chrono::steady_clock::now() > deadline) {
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  static constexpr const char* kAnswer = "openclaw answers the phone";
  static constexpr const char* kAfterCommand = "openclaw ran the command";
  std::unique_ptr<mobrel::testing::OpenClawPeer> gateway;
};

TEST_F(OpenClawRoadTest, APhoneTaskCompletesAndItsApprovalRoundTripWorks) {
  secrets.insert(kAnswer);
  secrets.insert(kAfterCommand);
  const std::string prompt = "openclaw road prompt";
  secrets.insert(prompt);
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::openclaw;
  payload.projectPath = project.string();
  payload.prompt = prompt;
  const auto& started = startOnceConnected(payload);
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const auto taskId = started.taskId.value_or("");
  ASSERT_THAT(taskId, ::testing::StartsWith("openclaw:"));
  waitLong([&] {
    const auto* task = view.task(taskId);
    return task && task->status == TaskStatus::completed && task->lastMessage == kAnswer;
  }, "the OpenClaw task's answer");
  EXPECT_EQ(view.task(taskId)->source, protocol::TaskSource::openclaw);

  // A command the agent wants to run asks the phone first; allowed once, it runs.
  const std::string followPrompt = "openclaw road command please";
  secrets.insert(followPrompt);
  protocol::CommandFollowUp followUp;
  followUp.taskId = taskId;
  followUp.prompt = followPrompt;
  const auto& followed = longResultOf(send(phone->command(std::move(followUp))));
  ASSERT_TRUE(followed.ok) << followed.error.value_or("");
  waitLong([&] {
    const auto* task = view.task(taskId);
    return task && task->status == TaskStatus::waitingApproval && task->pendingRequest;
  }, "the approval on the phone");
  const auto request = *view.task(taskId)->pendingRequest;
  EXPECT_THAT(request.summary, ::testing::HasSubstr("echo road-ok"));
  protocol::CommandApprove approve;
  approve.taskId = taskId;
  approve.requestId = request.id;
  approve.decision = protocol::CommandApprove::Decision::allow;
  approve.answers = std::map<std::string, std::vector<std::string>>{{"scope", {"只这一次"}}};
  const auto& approved = longResultOf(send(phone->command(std::move(approve))));
  ASSERT_TRUE(approved.ok) << approved.error.value_or("");
  waitLong([&] {
    const auto* task = view.task(taskId);
    return task && task->status == TaskStatus::completed && task->lastMessage == kAfterCommand;
  }, "the answer after the command");
  // The relay's record is checked for plaintext when the test ends.
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
