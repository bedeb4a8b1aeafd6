// A phone drives DeepSeek Harness: mobrel-agent as a real process whose home has a `dsh` where
// a user's installer puts it (the scripted ACP agent on the pinned ACP SDK, standing in for
// dsh's ACP profile), the test relay and the test phone.
#include "connectors/acp/tests/acp_peer_support.hpp"
#include "MobrelConnectorKit/runtime/shell_quote.hpp"
#include "testing/e2e/road_fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using protocol::TaskStatus;

class DshRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto sdk = connectors::acp::testing::sdkModule();
    const auto node = connectors::acp::testing::nodeBinary();
    if (!sdk || !node) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk@2.12.1 or node is missing: run scripts/setup";
    const auto dsh = home / ".local" / "bin" / "dsh";
    fs::create_directories(dsh.parent_path());
    std::ofstream(dsh) << "#!/bin/sh\nprintf '%s\\n' \"$*\" \"$DSH_HOME\" > "
                       << kit::shellQuoted((root / "dsh-launch.txt").string()) << "\nMOBREL_ACP_SDK="
                       << kit::shellQuoted(*sdk) << " exec " << kit::shellQuoted(*node) << " "
                       << kit::shellQuoted(MOBREL_ACP_SCRIPTED_AGENT) << "\n";
    fs::permissions(dsh, fs::perms(0755));
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  }

  const protocol::ConnectorInfo* dshConnector() const {
    if (!view.snapshot || view.snapshot->agents.empty()) return nullptr;
    for (const auto& info : view.snapshot->agents.front().connectors) {
      if (info.kind == protocol::ConnectorKind::dsh) return &info;
    }
    return nullptr;
  }
};

TEST_F(DshRoadTest, ADshTaskFromThePhoneRunsItsAcpProfileToCompletion) {
  waitUntil([&] { return dshConnector() && dshConnector()->available; }, "DeepSeek Harness in the connector list");
  const std::string prompt = "text the harness finished the job";
  secrets.insert(prompt);
  secrets.insert("the harness finished the job");
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::dsh;
  payload.projectPath = project.string();
  payload.prompt = prompt;
  const auto& result = resultOf(send(phone->command(std::move(payload))));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  const auto taskId = result.taskId.value_or("");
  EXPECT_THAT(taskId, ::testing::StartsWith("dsh:"));
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->lastMessage, "the harness finished the job");
  EXPECT_EQ(view.task(taskId)->source, protocol::TaskSource::dsh);
  std::ifstream launch(root / "dsh-launch.txt");
  std::string arguments, dshHome;
  std::getline(launch, arguments);
  std::getline(launch, dshHome);
  EXPECT_EQ(arguments, "--profile acp");
  EXPECT_EQ(dshHome, (home / ".dsh").string());
  // Its health reached the phone: dsh is installed, so the connector is ok.
  waitUntil([&] { return dshConnector() && dshConnector()->status == protocol::ConnectorInfo::Status::ok; },
            "the connector's health in a snapshot");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
