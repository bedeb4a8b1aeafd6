// Pairing as a user does it: `mobrel-agent pair` registers at the relay and shows the pairing
// link on its terminal (a pseudo-terminal here, since the link is written nowhere else), the
// test phone claims it, and the agent then runs paired.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/host/agent_host.hpp"
#include "platform/user_defaults.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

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

std::size_t countWith(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// From the claim on, as scripts/run shows it (`pair`, then the agent's run): the fingerprint
// once, in `pair`'s outcome; then each of the run's lines once, none going back to an earlier
// state (a link that connects, drops and connects again; a Codex line that starts over).
TEST_F(RoadTest, AfterTheClaimEveryLineShowsOnce) {
  const std::string link = startPairingUnderTerminal();
  ASSERT_FALSE(link.empty()) << "mobrel-agent pair showed no link";
  claimAsPhone(link);
  waitForAgentExit();
  const auto paired = linesWith(agentLog(), "mobrel-agent: ");
  EXPECT_EQ(paired.size(), 1u) << agentLog();
  EXPECT_TRUE(!paired.empty() && paired.back().starts_with("mobrel-agent: paired; group key fingerprint ")) << agentLog();
  {
    std::lock_guard lock(*agentOutputMutex);
    agentOutput->clear();
  }

  const auto upgrades = relay->upgradeCount();
  startAgent();
  waitUntil([&] { return relay->upgradeCount() > upgrades && view.snapshots > 0; }, "the paired agent's link");
  // Codex's app-server has come up and the history has been read: the lines a start shows.
  ASSERT_TRUE(eventually([&] {
    const auto lines = linesWith(agentLog(), "mobrel-agent: ");
    return countWith(lines, "mobrel-agent: Codex app-server：运行中") > 0 && countWith(lines, "mobrel-agent: Codex history: ") > 0 &&
           countWith(lines, "mobrel-agent: relay: 已连接 Relay") > 0;
  })) << agentLog();
  stopAgent();
  const auto lines = linesWith(agentLog(), "mobrel-agent: ");
  EXPECT_EQ(countWith(lines, "fingerprint"), 0u) << agentLog();
  // Codex's connector line shows a task count only once the history has been read.
  const auto read = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("mobrel-agent: Codex history: ") && line.find(core::AgentHost::codexNotReadText) == std::string::npos;
  });
  const auto counted = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("mobrel-agent: Codex: ") && line.find("个任务") != std::string::npos;
  });
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("mobrel-agent: Codex: "); }))
      << agentLog();
  EXPECT_TRUE(counted == lines.end() || counted > read) << "a task count before the history was read:\n" << agentLog();
  std::vector<std::string> relayLines;
  for (const auto& line : lines) {
    if (line.starts_with("mobrel-agent: relay: ")) relayLines.push_back(line);
  }
  EXPECT_EQ(relayLines, (std::vector<std::string>{"mobrel-agent: relay: 正在连接 Relay…", "mobrel-agent: relay: 已连接 Relay"}))
      << agentLog();
  std::map<std::string, int> seen;
  for (const auto& line : lines) ++seen[line];
  for (const auto& [line, times] : seen) EXPECT_EQ(times, 1) << "shown again: " << line << "\n" << agentLog();
}

// A pairing link claimed while the agent runs (no `pair` waited for it): the run shows the
// fingerprint the phone shows, once.
TEST_F(RoadTest, AClaimWhileTheAgentRunsShowsTheFingerprint) {
  seedAgentCredentials();
  startAgent();
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: relay: 等待手机扫码…") != std::string::npos; }));
  claimAsPhone(newPairLink());
  waitUntil([&] { return view.snapshots > 0; }, "the agent's snapshot after the claim");
  const std::string fingerprint =
      "mobrel-agent: group key fingerprint " + core::AgentHost::readableFingerprint(phone->pairing().key().fingerprint());
  EXPECT_TRUE(eventually([&] { return agentLog().find(fingerprint) != std::string::npos; })) << agentLog();
  stopAgent();
  EXPECT_EQ(linesWith(agentLog(), "fingerprint").size(), 1u) << agentLog();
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

// Ctrl-C on `pair`'s terminal while it waits for the phone: it says the pairing was stopped,
// and ends with status 1. (The terminal's shell outlives the Ctrl-C, its trap, to say so.)
TEST_F(RoadTest, CtrlCAtThePairingPromptSaysThePairingWasStopped) {
  agentInputPiped = true;
  platform::FileUserDefaults(config / "mobrel" / "defaults.json").set("relayURL", boost::json::value(relay->baseURL()));
  spawnAgent("/usr/bin/script",
             {"-qefc", "trap : INT; '" + std::string(MOBREL_AGENT_EXECUTABLE) + "' pair; echo pair-status-$?", "/dev/null"});
  ASSERT_FALSE(waitForPairingLink().empty()) << "mobrel-agent pair showed no link\n" << agentLog();
  onIo<int>([this]() -> kit::Awaitable<int> {
    co_await boost::asio::async_write(*agent->standardInput(), boost::asio::buffer("\x03", 1), boost::asio::use_awaitable);
    co_return 0;
  });
  (void)waitForCommandEnd();
  const std::string log = agentLog();
  EXPECT_NE(log.find("pair-status-1"), std::string::npos) << log;
  EXPECT_NE(log.find("mobrel-agent: pairing stopped: no phone was paired (`mobrel-agent pair` shows a new link)"),
            std::string::npos)
      << log;
}

// Ctrl-C while `pair` invites a further phone into a paired computer's group: the phone paired
// before still is, and the line says so rather than that no phone was paired.
TEST_F(RoadTest, CtrlCWhileInvitingAFurtherPhoneSaysTheGroupStaysPaired) {
  pairAndStartAgent();
  stopAgent();
  {
    std::lock_guard lock(*agentOutputMutex);
    agentOutput->clear();
  }
  agentInputPiped = true;
  spawnAgent("/usr/bin/script",
             {"-qefc", "trap : INT; '" + std::string(MOBREL_AGENT_EXECUTABLE) + "' pair; echo pair-status-$?", "/dev/null"});
  ASSERT_FALSE(waitForPairingLink().empty()) << "mobrel-agent pair showed no link\n" << agentLog();
  onIo<int>([this]() -> kit::Awaitable<int> {
    co_await boost::asio::async_write(*agent->standardInput(), boost::asio::buffer("\x03", 1), boost::asio::use_awaitable);
    co_return 0;
  });
  (void)waitForCommandEnd();
  const std::string log = agentLog();
  EXPECT_NE(log.find("This invites a further phone"), std::string::npos) << log;
  EXPECT_NE(log.find("pair-status-1"), std::string::npos) << log;
  EXPECT_NE(log.find("mobrel-agent: pairing stopped: no further phone joined; the phones paired before stay paired "
                     "(`mobrel-agent pair` invites one again)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("no phone was paired"), std::string::npos) << log;
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
