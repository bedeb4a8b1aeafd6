// Pairing as a user does it: `mobrel-agent pair` registers at the relay and shows the pairing
// link on its terminal (a pseudo-terminal here, since the link is written nowhere else), the
// test phone claims it, and the agent then runs paired.
#include "testing/e2e/road_fixture.hpp"

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

TEST_F(RoadTest, TheAgentsOwnPairingLinkPairsThePhone) {
  // script(1) gives the command a controlling terminal and copies what it shows to its output.
  const std::string link = startPairingUnderTerminal();
  ASSERT_FALSE(link.empty()) << "mobrel-agent pair showed no link";
  const auto parsed = phone::PairingLink::parse(link);
  EXPECT_TRUE(parsed.agent && parsed.pk) << "a first pairing offers a new group";
  claimAsPhone(link);
  // `pair` ends on its own once the phone's claim has reached the agent.
  waitForAgentExit();

  // The relay still holds the snapshot `pair` published: wait for the new agent's own link.
  const auto upgrades = relay->upgradeCount();
  startAgent();
  waitUntil([&] { return relay->upgradeCount() > upgrades && view.snapshots > 0; }, "the paired agent's link");
  ASSERT_EQ(view.snapshot->agents.size(), 1u);
  EXPECT_EQ(view.snapshot->agents.front().agentId, *parsed.agent);
}

// A phone that starts a task the moment it has paired must not have it run by `pair`, which
// exits straight after (cutting the task short, its command acknowledged and never delivered
// again): the command waits at the relay for the agent's own run.
TEST_F(RoadTest, ACommandSentRightAfterTheClaimWaitsForTheAgentsRun) {
  const std::string link = startPairingUnderTerminal();
  ASSERT_FALSE(link.empty()) << "mobrel-agent pair showed no link";
  const auto parsed = phone::PairingLink::parse(link);
  ASSERT_TRUE(parsed.agent);
  claimAsPhone(link);
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::codex;
  payload.projectPath = project.string();
  payload.prompt = "Say hello once the pairing is done.";
  secrets.insert(payload.prompt);
  const auto id = send(phone->command(std::move(payload)));
  waitForAgentExit();
  EXPECT_FALSE(view.results.contains(id)) << "pair ran the phone's command";
  EXPECT_EQ(relay->unacknowledged(*parsed.agent), 1u) << "the command no longer waits at the relay";

  startAgent();
  const auto& result = resultOf(id);
  ASSERT_TRUE(result.ok) << result.error.value_or("(no error text)");
  ASSERT_TRUE(result.taskId);
  waitForStatus(*result.taskId, protocol::TaskStatus::completed);
  EXPECT_EQ(view.resultEvents[id], 1);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
