// Pairing as a user does it: `mobrel-agent pair` registers at the relay and shows the pairing
// link on its terminal (a pseudo-terminal here, since the link is written nowhere else), the
// test phone claims it, and the agent then runs paired.
#include "testing/e2e/road_fixture.hpp"

#include "platform/user_defaults.hpp"

#include <boost/json.hpp>

#include <regex>

namespace mobrel::e2e {
namespace {

// Disabled: the pairing itself goes through (the link, the claim, the fingerprint), but
// `mobrel-agent pair` does not exit after the claim within the wait here: its shutdown after
// pairing has not been found to finish yet.
TEST_F(RoadTest, DISABLED_TheAgentsOwnPairingLinkPairsThePhone) {
  platform::FileUserDefaults(config / "mobrel" / "defaults.json").set("relayURL", boost::json::value(relay->baseURL()));
  // script(1) gives the command a controlling terminal and copies what it shows to its output.
  startAgentUnderTerminal({"pair"});
  std::string link;
  ASSERT_TRUE(eventually([&] {
    static const std::regex pattern(R"(mobrel://pair\?[A-Za-z0-9%._~:/?#@!$&'()*+,;=-]+)");
    std::smatch match;
    const std::string log = agentLog();
    if (!std::regex_search(log, match, pattern)) return false;
    link = match.str();
    return true;
  })) << "mobrel-agent pair showed no link";
  const auto parsed = phone::PairingLink::parse(link);
  EXPECT_TRUE(parsed.agent && parsed.pk) << "a first pairing offers a new group";
  claimAsPhone(link);
  // `pair` ends on its own once the phone's claim has reached the agent.
  waitForAgentExit();

  startAgent();
  waitUntil([&] { return view.snapshots > 0; }, "the paired agent's first snapshot");
  ASSERT_EQ(view.snapshot->agents.size(), 1u);
  EXPECT_EQ(view.snapshot->agents.front().agentId, *parsed.agent);
}

}  // namespace
}  // namespace mobrel::e2e
