// The host's connector management as the phone meets it, through a real mobrel-agent on a
// computer with the pinned Codex, Claude Code, Pi and an ACP agent (codex-acp) and without
// Hermes, OpenClaw and DeepSeek Harness: every connector kind listed with its real status,
// each switched off and on from the phone and remembered across a restart of the agent; and
// the shell's desktop resume line for a task the phone ran.
#include "connectors/acp/tests/acp_peer_support.hpp"
#include "connectors/pi-hermes/tests/pi_peer_support.hpp"
#include "testing/claude_peer.hpp"
#include "testing/e2e/road_fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::FakeModelServer;
using protocol::ConnectorKind;
using protocol::ConnectorRef;

// Each test starts with the agent running and its first snapshot already on the phone. The helpers
// read connector state from view.snapshot, so they check what the phone was told and not the
// agent's own files.
class HostRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto claude = mobrel::testing::pinnedClaudeExecutable();
    // GTEST_SKIP returns from SetUp, and the test body does not run then, so a missing tool is
    // reported as a skip and not as a failure.
    if (!claude) GTEST_SKIP() << "the pinned Claude Code is not installed: run scripts/setup";
    const auto pi = connectors::pi::testing::peer::pinnedPi();
    if (!pi) GTEST_SKIP() << connectors::pi::testing::peer::kPinnedPiMissing;
    const auto codexAcp = connectors::acp::testing::codexAcpBinary();
    if (!codexAcp) GTEST_SKIP() << "the pinned @zed-industries/codex-acp is missing: run scripts/setup";
    // Where a user's installers put them.
    fs::create_directories(home / ".local" / "bin");
    fs::create_symlink(*pi, home / ".local" / "bin" / "pi");
    // codex is optional here, so the link is made only when the fixture has one.
    if (codex) fs::create_symlink(*codex, home / ".local" / "bin" / "codex");
    // Claude gets no link: its path goes into the agent's environment. All of this must be in
    // place before startAgent, since a process gets its environment when it is spawned.
    extraAgentEnvironment["MOBREL_CLAUDE_BINARY"] = *claude;
    extraEnvironment["PATH"] = bin.string() + ":" + connectors::pi::testing::peer::nodeBinDirectory().value_or("") +
                               ":/usr/local/bin:/usr/bin:/bin";
    const auto manifests = home / ".mobrel" / "agents";
    fs::create_directories(manifests);
    // The modes are set outright, 0700 for both folders and 0600 for the manifest, so they do not
    // depend on the umask of whoever runs the tests.
    fs::permissions(home / ".mobrel", fs::perms::owner_all);
    fs::permissions(manifests, fs::perms::owner_all);
    const auto manifest = manifests / "codex-agent.json";
    // The stream is a temporary that closes at the end of this statement, so the whole manifest is
    // written before the agent starts. Its id, codex-agent, is the one the test looks the
    // connector up by.
    std::ofstream(manifest) << kit::JSONValue::object({{"id", "codex-agent"}, {"name", "Codex ACP"}, {"command", *codexAcp}})
                                   .jsonText();
    fs::permissions(manifest, fs::perms::owner_read | fs::perms::owner_write);
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  }

  // Null means either that no snapshot has come or that the connector is not listed. The pointer
  // aims into the current snapshot, so look it up again after waiting for a newer one. Only the
  // first agent is searched.
  const protocol::ConnectorInfo* connector(const ConnectorRef& ref) const {
    if (!view.snapshot || view.snapshot->agents.empty()) return nullptr;
    for (const auto& info : view.snapshot->agents.front().connectors) {
      // Kind and id must both match: the ACP agent is found only with its id, the built-in kinds
      // with none.
      if (ConnectorRef(info.kind, info.connectorId) == ref) return &info;
    }
    return nullptr;
  }

  // A connector that is not listed counts as not there yet, so the wait goes on and never reads
  // through null.
  void waitForEnabled(const ConnectorRef& ref, bool enabled) {
    waitUntil(
        [&] {
          const auto* info = connector(ref);
          return info && info->enabled == enabled;
        },
        std::string(protocol::toRawValue(ref.kind())) + (enabled ? " on" : " off") + " in a snapshot");
  }

  // Returns once a snapshot shows the new state, not just when the command is answered. A refused
  // command fails the test and skips the wait, but the ASSERT leaves only this helper, not its
  // caller.
  void switchConnector(const ConnectorRef& ref, bool enabled) {
    protocol::CommandSetConnectorEnabled payload;
    payload.connector = ref.kind();
    payload.enabled = enabled;
    payload.connectorId = ref.id();
    const auto& result = resultOf(send(phone->command(std::move(payload))));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    waitForEnabled(ref, enabled);
  }
};

TEST_F(HostRoadTest, EveryConnectorKindShowsItsStatusAndItsSwitchOutlivesARestart) {
  const ConnectorRef acp(ConnectorKind::acp, std::string("codex-agent"));
  // The first snapshot may come before the ACP agent is listed, so this is waited for.
  waitUntil([&] { return connector(acp) != nullptr; }, "the ACP agent in a snapshot");
  const auto* codexInfo = connector(ConnectorRef(ConnectorKind::codex, std::nullopt));
  ASSERT_NE(codexInfo, nullptr);
  EXPECT_TRUE(codexInfo->available);
  const auto* claudeInfo = connector(ConnectorRef(ConnectorKind::claude, std::nullopt));
  ASSERT_NE(claudeInfo, nullptr);
  EXPECT_TRUE(claudeInfo->available);
  // Claude is installed but has no hooks, which the error text says, so it is available and
  // degraded at once.
  EXPECT_EQ(claudeInfo->status, protocol::ConnectorInfo::Status::degraded);
  EXPECT_EQ(claudeInfo->lastError, "还没安装 hooks，看不到电脑上的 Claude 会话（设置里可一键安装）");
  const auto* piInfo = connector(ConnectorRef(ConnectorKind::pi, std::nullopt));
  ASSERT_NE(piInfo, nullptr);
  EXPECT_TRUE(piInfo->available);
  EXPECT_EQ(piInfo->status, protocol::ConnectorInfo::Status::ok);
  // A tool that is not installed has no entry at all, as opposed to one marked unavailable.
  for (auto absent : {ConnectorKind::hermes, ConnectorKind::openclaw, ConnectorKind::dsh}) {
    EXPECT_EQ(connector(ConnectorRef(absent, std::nullopt)), nullptr) << protocol::toRawValue(absent) << " is listed";
  }
  // The shell's status lines name each of them too.
  EXPECT_TRUE(eventually([&] {
    const auto log = agentLog();
    return log.find("mobrel-agent: Pi: ") != std::string::npos &&
           log.find("mobrel-agent: Claude Code: ") != std::string::npos;
  })) << agentLog();

  const std::vector<ConnectorRef> refs = {ConnectorRef(ConnectorKind::codex, std::nullopt),
                                          ConnectorRef(ConnectorKind::claude, std::nullopt),
                                          ConnectorRef(ConnectorKind::pi, std::nullopt), acp};
  for (const auto& ref : refs) switchConnector(ref, false);
  // Off means off: the phone's new Codex task is refused.
  {
    protocol::CommandStartTask payload;
    payload.source = protocol::TaskSource::codex;
    payload.projectPath = project.string();
    payload.prompt = "while codex is off";
    // Registered before it is sent, because the prompt leaves the phone even though the task is
    // refused.
    secrets.insert(payload.prompt);
    const auto& refused = resultOf(send(phone->command(std::move(payload))));
    EXPECT_FALSE(refused.ok) << "a disabled Codex took a task";
  }
  restartAgent();
  waitUntil([&] { return connector(acp) != nullptr; }, "the ACP agent after the restart");
  // The flag is read as it stands, without waitForEnabled, so that a connector that came up on is
  // not given time to turn off.
  for (const auto& ref : refs) {
    const auto* info = connector(ref);
    ASSERT_NE(info, nullptr) << protocol::toRawValue(ref.kind());
    EXPECT_FALSE(info->enabled) << protocol::toRawValue(ref.kind()) << " came back on after the restart";
  }
  // The second round shows that on is remembered too, and that the first did not pass merely
  // because connectors start off.
  for (const auto& ref : refs) switchConnector(ref, true);
  restartAgent();
  waitUntil([&] { return connector(acp) != nullptr; }, "the ACP agent after the second restart");
  for (const auto& ref : refs) {
    const auto* info = connector(ref);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->enabled) << protocol::toRawValue(ref.kind());
  }

  // A restart from the phone ends with the connector running again.
  protocol::CommandRestartConnector restart;
  restart.connector = ConnectorKind::pi;
  const auto& restarted = resultOf(send(phone->command(std::move(restart))));
  EXPECT_TRUE(restarted.ok) << restarted.error.value_or("");
  waitForEnabled(ConnectorRef(ConnectorKind::pi, std::nullopt), true);
}

TEST_F(HostRoadTest, TheShellPrintsTheResumeLineOfAPhoneTask) {
  setModelScript([](const FakeModelServer::Request&, std::size_t) { return FakeModelServer::textAnswer("resumable"); });
  const auto taskId = startTask("a task to resume at the desk");
  waitForStatus(taskId, protocol::TaskStatus::completed);
  // An ASSERT, since substr(6) below relies on this six-character prefix: codex:abc becomes abc.
  ASSERT_THAT(taskId, ::testing::StartsWith("codex:"));
  stopAgent();
  {
    // Cleared after the agent has stopped, and under the lock that guards the buffer, so the log
    // read below holds the resume command's output alone.
    std::lock_guard lock(*agentOutputMutex);
    agentOutput->clear();
  }
  startAgent({"resume", taskId});
  waitForAgentExit();
  const auto output = agentLog();
  // The line has the form cd 'project' && '/path/codex' 'resume' 'id'. It is matched in two
  // pieces, which leaves the folder of the codex executable open.
  EXPECT_THAT(output, ::testing::HasSubstr("cd '" + project.string() + "' && '"));
  EXPECT_THAT(output, ::testing::HasSubstr("codex' 'resume' '" + taskId.substr(6) + "'\n"));

  // A task the store does not know gives a clear line and a failing status.
  {
    std::lock_guard lock(*agentOutputMutex);
    agentOutput->clear();
  }
  // The prefix is valid but the rest looks like a command-line option. It has to be refused as an
  // unknown task, not printed in a line for the user to run.
  startAgent({"resume", "codex:--yolo"});
  const auto status = waitForCommandEnd();
  EXPECT_FALSE(status.succeeded());
  EXPECT_THAT(agentLog(), ::testing::HasSubstr("mobrel-agent: no task codex:--yolo"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
