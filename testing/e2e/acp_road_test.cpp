// A phone drives an ACP agent: mobrel-agent as a real process with one configured ACP agent
// (the pinned codex-acp behind the loopback fake model), the test relay and the test phone.
#include "connectors/acp/tests/acp_peer_support.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/e2e/road_fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace mobrel::e2e {
namespace {

using mobrel::testing::FakeModelServer;
using protocol::TaskStatus;
using Request = FakeModelServer::Request;

class AcpRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    codexAcp = connectors::acp::testing::codexAcpBinary();
    if (!codexAcp) GTEST_SKIP() << "the pinned @zed-industries/codex-acp@0.16.0 is missing: run scripts/setup";
    const auto acpHome = root / "codex-acp";
    std::filesystem::create_directories(acpHome);
    std::ofstream(acpHome / "config.toml") << "model = \"gpt-5.4-mini\"\nmodel_provider = \"fake\"\n"
                                              "approval_policy = \"on-request\"\nsandbox_mode = \"read-only\"\n"
                                              "[model_providers.fake]\nname = \"Fake\"\nbase_url = \""
                                           << model->baseURL()
                                           << "\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n";
    kit::JSONValue agent = kit::JSONValue::object({
        {"id", "codex-acp"},
        {"name", "Codex ACP"},
        {"command", kit::JSONValue::array({*codexAcp})},
        {"env", kit::JSONValue::object({{"CODEX_HOME", acpHome.string()}})},
    });
    extraEnvironment["MOBREL_ACP_AGENT"] = agent.jsonText();
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  }

  std::string startAcpTask(const std::string& prompt) {
    secrets.insert(prompt);
    protocol::CommandStartTask payload;
    payload.source = protocol::TaskSource::acp;
    payload.connectorId = "codex-acp";
    payload.projectPath = project.string();
    payload.prompt = prompt;
    const auto& result = resultOf(send(phone->command(std::move(payload))));
    if (!result.ok) throw std::runtime_error("startTask failed: " + result.error.value_or("(no error text)"));
    return result.taskId.value_or("");
  }

  std::optional<std::string> codexAcp;
};

TEST_F(AcpRoadTest, AnAcpTaskFromThePhoneCompletesWithItsTranscript) {
  const std::string answer = "the answer of the acp agent";
  secrets.insert(answer);
  setModelScript([answer](const Request&, std::size_t) { return FakeModelServer::textAnswer(answer); });
  const std::string prompt = "a prompt for the acp agent";
  const auto taskId = startAcpTask(prompt);
  EXPECT_THAT(taskId, ::testing::StartsWith("acp:codex-acp:"));
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->lastMessage, answer);
  EXPECT_EQ(view.task(taskId)->connectorId, "codex-acp");
  waitUntil([&] { return view.notice(taskId, protocol::Notify::Category::taskDone) != nullptr; }, "the TASK_DONE notice");

  protocol::CommandFetchMessages fetch;
  fetch.taskId = taskId;
  const auto& result = resultOf(send(phone->command(std::move(fetch))));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  waitUntil([&] { return std::any_of(view.pages.begin(), view.pages.end(), [&](const auto& p) { return p.taskId == taskId; }); },
            "the transcript page");
  const auto page = std::find_if(view.pages.begin(), view.pages.end(), [&](const auto& p) { return p.taskId == taskId; });
  std::vector<std::pair<protocol::Message::Role, std::string>> messages;
  for (const auto& message : page->messages) messages.emplace_back(message.role, message.text);
  EXPECT_THAT(messages, ::testing::Contains(::testing::Pair(protocol::Message::Role::user, prompt)));
  EXPECT_THAT(messages, ::testing::Contains(::testing::Pair(protocol::Message::Role::agent, answer)));
}

TEST_F(AcpRoadTest, AnApprovalRoundTripOverTheRelay) {
  const std::string answer = "the acp agent made the file";
  secrets.insert(answer);
  setModelScript([answer](const Request& request, std::size_t) {
    if (connectors::codex::testing::peer::hasToolOutput(request.json())) return FakeModelServer::textAnswer(answer);
    return connectors::codex::testing::peer::shellCall(request.json(), "touch acp-approved.txt");
  });
  const auto taskId = startAcpTask("make a file through acp, asking first");
  waitForStatus(taskId, TaskStatus::waitingApproval);
  const auto* pending = view.task(taskId);
  ASSERT_TRUE(pending->pendingRequest);
  EXPECT_EQ(pending->pendingRequest->kind, protocol::PendingRequest::Kind::command);
  waitUntil([&] { return view.notice(taskId, protocol::Notify::Category::taskApproval) != nullptr; },
            "the TASK_APPROVAL notice");

  protocol::CommandApprove approve;
  approve.taskId = taskId;
  approve.requestId = pending->pendingRequest->id;
  approve.decision = protocol::CommandApprove::Decision::allow;
  const auto& result = resultOf(send(phone->command(std::move(approve))));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->lastMessage, answer);
  EXPECT_TRUE(std::filesystem::exists(project / "acp-approved.txt"));
  waitUntil([&] { return view.notice(taskId, protocol::Notify::Category::taskDone) != nullptr; }, "the TASK_DONE notice");
}

}  // namespace
}  // namespace mobrel::e2e
