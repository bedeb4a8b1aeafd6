// A phone drives ACP agents: mobrel-agent as a real process whose home declares two agents by
// manifest (the pinned codex-acp behind the loopback fake model, and the scripted agent on the
// ACP SDK), the test relay and the test phone.
#include "connectors/acp/tests/acp_peer_support.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/e2e/road_fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

using mobrel::testing::FakeModelServer;
using protocol::TaskStatus;
using Request = FakeModelServer::Request;

// Runs whole turns through agents the computer knows only from JSON manifests, and checks what the
// phone sees of them. SetUp writes the manifests and the model settings first, then pairs the
// phone and starts the agent process, so the manifests are already on disk when it comes up. Each
// test sets the fake model's script if it needs one, sends commands through the phone, and waits
// on `view`, which the arriving events fill. The `connectorId` in a command picks the agent, and
// the same id shows up in the task ids and in the snapshot's connector list.
class AcpRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before `model`, `home` and `root` are used.
    if (IsSkipped() || HasFatalFailure()) return;
    codexAcp = connectors::acp::testing::codexAcpBinary();
    if (!codexAcp) GTEST_SKIP() << "the pinned @zed-industries/codex-acp@0.16.0 is missing: run scripts/setup";
    const auto acpHome = root / "codex-acp";
    connectors::acp::testing::writeCodexAcpConfig(acpHome, model->baseURL());
    const auto manifests = home / ".mobrel" / "agents";
    std::filesystem::create_directories(manifests);
    // `permissions` replaces the mode by default, so both folders end up 0700 whatever the umask
    // gave them.
    std::filesystem::permissions(home / ".mobrel", std::filesystem::perms::owner_all);
    std::filesystem::permissions(manifests, std::filesystem::perms::owner_all);
    // `CODEX_HOME` names the folder that was just given the fake model's address; this is how the
    // agent's child process finds its settings.
    writeManifest(manifests, kit::JSONValue::object({
                                 {"id", "codex-agent"},
                                 {"name", "Codex ACP"},
                                 {"command", *codexAcp},
                                 {"env", kit::JSONValue::object({{"CODEX_HOME", acpHome.string()}})},
                             }));
    sdk = connectors::acp::testing::sdkModule();
    node = connectors::acp::testing::nodeBinary();
    // The second agent is optional: without the SDK or node its manifest is not written, and the
    // tests that use only the first agent still run.
    if (sdk && node) {
      writeManifest(manifests, kit::JSONValue::object({
                                   {"id", "scripted"},
                                   {"name", "Scripted"},
                                   {"command", *node},
                                   {"args", kit::JSONValue::array({MOBREL_ACP_SCRIPTED_AGENT})},
                                   {"env", kit::JSONValue::object({{"MOBREL_ACP_SDK", *sdk}})},
                               }));
    }
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  }

  // The file is named after the manifest's id, so "scripted" becomes scripted.json. The id must be
  // present and a string, because it is dereferenced unchecked.
  static void writeManifest(const std::filesystem::path& folder, const kit::JSONValue& manifest) {
    const auto file = folder / (*manifest["id"]->stringValue() + ".json");
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the mode becomes 0600.
    std::ofstream(file) << manifest.jsonText();
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Null means no snapshot yet, no agent in it, or no ACP connector with this id, which lets wait
  // conditions call it early. The pointer refers into the current snapshot, so look it up again
  // after a wait.
  const protocol::ConnectorInfo* acpConnector(const std::string& id) const {
    if (!view.snapshot || view.snapshot->agents.empty()) return nullptr;
    for (const auto& info : view.snapshot->agents.front().connectors) {
      if (info.kind == protocol::ConnectorKind::acp && info.connectorId == id) return &info;
    }
    return nullptr;
  }

  // Returns the new task's id, or an empty string if an accepted command carried none. A refusal
  // throws, since gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string startAcpTask(const std::string& prompt, const std::string& agent = "codex-agent") {
    secrets.insert(prompt);
    protocol::CommandStartTask payload;
    payload.source = protocol::TaskSource::acp;
    payload.connectorId = agent;
    payload.projectPath = project.string();
    payload.prompt = prompt;
    const auto& result = resultOf(send(phone->command(std::move(payload))));
    if (!result.ok) throw std::runtime_error("startTask failed: " + result.error.value_or("(no error text)"));
    return result.taskId.value_or("");
  }

  // Tests can rely on `codexAcp`, because SetUp skips without it; `sdk` and `node` may be empty
  // and need a check.
  std::optional<std::string> codexAcp, sdk, node;
};

TEST_F(AcpRoadTest, AnAcpTaskFromThePhoneCompletesWithItsTranscript) {
  const std::string answer = "the answer of the acp agent";
  secrets.insert(answer);
  setModelScript([answer](const Request&, std::size_t) { return FakeModelServer::textAnswer(answer); });
  const std::string prompt = "a prompt for the acp agent";
  const auto taskId = startAcpTask(prompt);
  EXPECT_THAT(taskId, ::testing::StartsWith("acp:codex-agent:"));
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->lastMessage, answer);
  EXPECT_EQ(view.task(taskId)->connectorId, "codex-agent");
  // The notice is waited for separately, as seeing the completed status does not show that it has
  // arrived too.
  waitUntil([&] { return view.notice(taskId, protocol::Notify::Category::taskDone) != nullptr; }, "the TASK_DONE notice");

  const auto messages = fetchTranscript(taskId);
  EXPECT_THAT(messages, ::testing::Contains(::testing::Pair(protocol::Message::Role::user, prompt)));
  EXPECT_THAT(messages, ::testing::Contains(::testing::Pair(protocol::Message::Role::agent, answer)));
}

TEST_F(AcpRoadTest, AnApprovalRoundTripOverTheRelay) {
  const std::string answer = "the acp agent made the file";
  secrets.insert(answer);
  // The reply depends on the request's content, not its number. A request without tool output gets
  // the `touch` call, which waits for approval; once the command has run, the next request carries
  // its output and gets the final answer.
  setModelScript([answer](const Request& request, std::size_t) {
    if (connectors::codex::testing::peer::hasToolOutput(request.json())) return FakeModelServer::textAnswer(answer);
    return connectors::codex::testing::peer::shellCall(request.json(), "touch acp-approved.txt");
  });
  const auto taskId = startAcpTask("make a file through acp, asking first");
  waitForStatus(taskId, TaskStatus::waitingApproval);
  const auto* pending = view.task(taskId);
  // Fatal on purpose: the lines below dereference the pending request.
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
  // The path in the command is relative, so the file shows both that the approved command ran and
  // that it ran in the project folder.
  EXPECT_TRUE(std::filesystem::exists(project / "acp-approved.txt"));
  waitUntil([&] { return view.notice(taskId, protocol::Notify::Category::taskDone) != nullptr; }, "the TASK_DONE notice");
}

// Both manifest agents reach the phone's connector list with their health; a task started on
// the second one lands there, and switching that one off stops only it.
TEST_F(AcpRoadTest, TwoManifestAgentsAreListedAndSwitchedOneByOne) {
  // Without these the second manifest was never written, and the wait below could only time out.
  if (!sdk || !node) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk@2.12.1 or node is missing: run scripts/setup";
  waitUntil([&] { return acpConnector("codex-agent") && acpConnector("scripted"); }, "both ACP agents in the snapshot");
  EXPECT_EQ(acpConnector("scripted")->displayName, "Scripted");
  EXPECT_EQ(acpConnector("scripted")->status, protocol::ConnectorInfo::Status::ok);
  // An absent `canStartTask` counts as allowed; only an explicit false fails here.
  EXPECT_TRUE(acpConnector("codex-agent")->canStartTask.value_or(true));

  // The scripted agent answers with what follows "text ", so this prompt yields "hello from the
  // second agent".
  const auto taskId = startAcpTask("text hello from the second agent", "scripted");
  EXPECT_THAT(taskId, ::testing::StartsWith("acp:scripted:"));
  secrets.insert("hello from the second agent");
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->connectorId, "scripted");
  EXPECT_EQ(view.task(taskId)->lastMessage, "hello from the second agent");

  protocol::CommandSetConnectorEnabled off;
  off.connector = protocol::ConnectorKind::acp;
  off.connectorId = "scripted";
  off.enabled = false;
  EXPECT_TRUE(resultOf(send(phone->command(std::move(off)))).ok);
  // The agent must still be listed, with `enabled` false; vanishing from the list would not
  // satisfy the wait.
  waitUntil([&] { return acpConnector("scripted") && !acpConnector("scripted")->enabled; }, "the second agent switched off");
  EXPECT_TRUE(acpConnector("codex-agent")->enabled);

  // Built by hand because `startAcpTask` throws on a refusal, which is the expected result here.
  protocol::CommandStartTask refused;
  refused.source = protocol::TaskSource::acp;
  refused.connectorId = "scripted";
  refused.projectPath = project.string();
  refused.prompt = "text not any more";
  // Recorded before the move below, after which `refused.prompt` can no longer be relied on.
  secrets.insert(refused.prompt);
  const auto& result = resultOf(send(phone->command(std::move(refused))));
  EXPECT_FALSE(result.ok);

  // The first agent still serves the phone.
  const std::string answer = "the first agent still answers";
  secrets.insert(answer);
  setModelScript([answer](const Request&, std::size_t) { return FakeModelServer::textAnswer(answer); });
  const auto first = startAcpTask("a prompt for the first agent");
  waitForStatus(first, TaskStatus::completed);
  EXPECT_EQ(view.task(first)->lastMessage, answer);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
