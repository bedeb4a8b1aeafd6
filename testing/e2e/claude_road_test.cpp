// A phone starts a Claude Code task and sees it through: mobrel-agent as a real process, the
// test relay, the test phone and the real pinned Claude Code behind the loopback fake of the
// Messages API. The fixture checks afterwards that the relay's record holds routing fields
// only and that no process of the agent's is left.
#include "testing/claude_peer.hpp"
#include "testing/e2e/road_fixture.hpp"
#include "testing/fake_messages_api.hpp"

#include <gmock/gmock.h>

namespace mobrel::e2e {
namespace {

namespace messages = mobrel::testing::messages;
using mobrel::testing::FakeModelServer;
using protocol::Notify;
using protocol::TaskStatus;
using Request = FakeModelServer::Request;

class ClaudeRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    claude = mobrel::testing::pinnedClaudeExecutable();
    if (!claude) {
      GTEST_SKIP() << "the pinned Claude Code (@anthropic-ai/claude-code@2.1.348) is not installed: run "
                      "scripts/setup, or set MOBREL_CLAUDE_BINARY";
    }
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The agent's own environment reaches claude: the peer's offline settings go there.
    for (const auto& [name, value] : mobrel::testing::claudePeerEnvironment(home, messages::baseURL(*model))) {
      if (name != "HOME" && name != "PATH") extraAgentEnvironment[name] = value;
    }
    extraAgentEnvironment["MOBREL_CLAUDE_BINARY"] = *claude;
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  }

  std::string startClaudeTask(const std::string& prompt) {
    secrets.insert(prompt);
    protocol::CommandStartTask payload;
    payload.source = protocol::TaskSource::claude;
    payload.projectPath = project.string();
    payload.prompt = prompt;
    // The connector is registered a moment after the agent's first snapshot; a start that
    // comes before it is refused and tried again.
    for (int attempt = 0;; ++attempt) {
      const auto& result = resultOf(send(phone->command(payload)));
      if (result.ok && result.taskId) return *result.taskId;
      if (attempt == 40) throw std::runtime_error("startTask failed: " + result.error.value_or("(no error text)"));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  std::optional<std::string> claude;
};

TEST_F(ClaudeRoadTest, AClaudeTaskStreamsToCompletedWithItsLastMessageAndADoneNotice) {
  const std::string answer = "the answer claude streamed";
  secrets.insert(answer);
  setModelScript(messages::messagesScript([answer](const Request&, std::size_t) { return messages::textAnswer(answer); }));

  const auto taskId = startClaudeTask("say something on the claude road");
  EXPECT_THAT(taskId, ::testing::StartsWith("claude:"));
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->lastMessage, answer);
  EXPECT_EQ(view.task(taskId)->projectPath, project.string());
  waitUntil([&] { return view.notice(taskId, Notify::Category::taskDone) != nullptr; }, "the TASK_DONE notice");
}

TEST_F(ClaudeRoadTest, AnApprovalRoundTripRunsTheCommand) {
  const std::string answer = "claude made the file";
  secrets.insert(answer);
  setModelScript(messages::messagesScript([answer](const Request& request, std::size_t) {
    if (messages::endsWithToolResult(request)) return messages::textAnswer(answer);
    return messages::bashWrite("toolu_road", "touch claude-approved.txt");
  }));

  const auto taskId = startClaudeTask("make a file on the claude road");
  waitForStatus(taskId, TaskStatus::waitingApproval);
  const auto* pending = view.task(taskId);
  ASSERT_TRUE(pending->pendingRequest);
  EXPECT_EQ(pending->pendingRequest->id, "toolu_road");
  EXPECT_FALSE(std::filesystem::exists(project / "claude-approved.txt"));

  protocol::CommandApprove approve;
  approve.taskId = taskId;
  approve.requestId = pending->pendingRequest->id;
  approve.decision = protocol::CommandApprove::Decision::allow;
  const auto& result = resultOf(send(phone->command(std::move(approve))));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->lastMessage, answer);
  EXPECT_TRUE(std::filesystem::exists(project / "claude-approved.txt"));
}

}  // namespace
}  // namespace mobrel::e2e
