// An agent inside a phone task shares its work: the connector hands the agent the local tool
// service's address, the task token and the `mobrel` tools; the agent runs the command line
// (Codex) or calls the MCP tool (Claude Code); the link lands on the task and the phone sees
// it as an artifact. The real mobrel-agent, the test relay and phone, and the real pinned
// agents behind their loopback fake models.
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/claude_peer.hpp"
#include "testing/e2e/road_fixture.hpp"
#include "testing/fake_messages_api.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace mobrel::e2e {
namespace {

namespace messages = mobrel::testing::messages;
using mobrel::testing::FakeModelServer;
using protocol::TaskStatus;
using Request = FakeModelServer::Request;

const protocol::Artifact* sharedLink(const PhoneView& view, const std::string& taskId) {
  const auto* task = view.task(taskId);
  if (!task || !task->artifacts) return nullptr;
  for (const auto& artifact : *task->artifacts) {
    if (artifact.kind == protocol::ArtifactKind::link) return &artifact;
  }
  return nullptr;
}

class CodexToolsRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pairAndStartAgent();
  }
};

TEST_F(CodexToolsRoadTest, ACodexTaskSharesALinkThroughTheCommandLine) {
  secrets.insert("share the docs link");
  setModelScript([](const Request& request, std::size_t index) {
    return index == 0 ? mobrel::connectors::codex::testing::peer::shellCall(
                            request.json(), "\"$MOBREL_CLI\" link https://example.com/x --title T")
                      : FakeModelServer::textAnswer("shared");
  });
  const auto taskId = startTask("share the docs link");
  allowTheShellCallIfAsked(taskId);
  waitUntil([&] { return sharedLink(view, taskId) != nullptr; }, "the shared link on the phone");
  const auto* link = sharedLink(view, taskId);
  EXPECT_EQ(link->url, "https://example.com/x");
  EXPECT_EQ(link->title, "T");
  waitForStatus(taskId, TaskStatus::completed);
}

TEST_F(CodexToolsRoadTest, ACodexTaskSharesAFileThatTheRelayHoldsOnlySealed) {
  const std::string picture = "\x89PNG\r\n\x1a\n the picture bytes of the road test";
  secrets.insert("the picture bytes of the road test");
  secrets.insert("share the screenshot");
  {
    std::ofstream file(project / "shot.png", std::ios::binary);
    file << picture;
  }
  setModelScript([](const Request& request, std::size_t index) {
    return index == 0 ? mobrel::connectors::codex::testing::peer::shellCall(
                            request.json(), "\"$MOBREL_CLI\" share shot.png --title Shot")
                      : FakeModelServer::textAnswer("shared the file");
  });
  const auto taskId = startTask("share the screenshot");
  allowTheShellCallIfAsked(taskId);
  const protocol::Artifact* image = nullptr;
  waitUntil([&] {
    const auto* task = view.task(taskId);
    if (!task || !task->artifacts) return false;
    for (const auto& artifact : *task->artifacts) {
      if (artifact.kind == protocol::ArtifactKind::image) image = &artifact;
    }
    return image != nullptr;
  }, "the shared image on the phone");
  EXPECT_EQ(image->title, "Shot");
  EXPECT_EQ(image->contentType, "image/png");
  EXPECT_EQ(image->size, static_cast<std::int64_t>(picture.size()));
  EXPECT_TRUE(image->expiresAt.has_value());
  const auto stored = relay->artifact(registration.agentId, image->id);
  ASSERT_TRUE(stored) << "the relay holds no artifact " << image->id;
  EXPECT_GT(stored->size(), picture.size());
  EXPECT_EQ(stored->find("the picture bytes"), std::string::npos);
  waitForStatus(taskId, TaskStatus::completed);
}

class ClaudeToolsRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    claude = mobrel::testing::pinnedClaudeExecutable();
    if (!claude) GTEST_SKIP() << "the pinned Claude Code is not installed: run scripts/setup, or set MOBREL_CLAUDE_BINARY";
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const auto& [name, value] : mobrel::testing::claudePeerEnvironment(home, messages::baseURL(*model))) {
      if (name != "HOME" && name != "PATH") extraAgentEnvironment[name] = value;
    }
    extraAgentEnvironment["MOBREL_CLAUDE_BINARY"] = *claude;
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  }

  std::optional<std::string> claude;
};

TEST_F(ClaudeToolsRoadTest, AClaudeTaskSharesALinkThroughTheMCPServer) {
  setModelScript(messages::messagesScript([](const Request& request, std::size_t) {
    if (messages::endsWithToolResult(request)) return messages::textAnswer("shared it");
    return messages::toolUse("toolu_share", "mcp__mobrel__share_link",
                             R"({"url":"https://example.com/claude","title":"From Claude"})");
  }));
  secrets.insert("share a link from claude");
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::claude;
  payload.projectPath = project.string();
  payload.prompt = "share a link from claude";
  std::string taskId;
  for (int attempt = 0;; ++attempt) {
    const auto& result = resultOf(send(phone->command(payload)));
    if (result.ok && result.taskId) {
      taskId = *result.taskId;
      break;
    }
    ASSERT_LT(attempt, 40) << result.error.value_or("");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  waitUntil([&] { return sharedLink(view, taskId) != nullptr; }, "the link Claude shared on the phone");
  const auto* link = sharedLink(view, taskId);
  EXPECT_EQ(link->url, "https://example.com/claude");
  EXPECT_EQ(link->title, "From Claude");
  waitForStatus(taskId, TaskStatus::completed);
}

}  // namespace
}  // namespace mobrel::e2e
