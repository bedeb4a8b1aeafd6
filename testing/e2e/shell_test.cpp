// mobrel-agent as a new user meets it: its status lines on standard error, and of its log only
// warnings and errors unless asked for more; a line that repeats is logged once per change.
#include "testing/e2e/road_fixture.hpp"

#include <string>
#include <string_view>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

constexpr std::string_view kMissingCodexLine = "mobrel-agent: Codex app-server：未找到 codex 可执行文件，只能只读展示";
constexpr std::string_view kMissingCodexLog = "未找到 codex 可执行文件，无法执行命令，只能只读展示";

TEST_F(RoadTest, WithoutCodexTheStatusLinesShowAndTheLogKeepsToWarnings) {
  withoutCodex = true;
  seedAgentCredentials();
  startAgent();
  // The link's changes (connecting, then waiting for the phone's claim) each apply the
  // connector settings again, and each finds no Codex.
  const bool shown = eventually([&] {
    const std::string log = agentLog();
    return log.find(kMissingCodexLine) != std::string::npos &&
           log.find("mobrel-agent: relay: 等待手机扫码…") != std::string::npos &&
           log.find("mobrel-agent: Codex history: 未找到 Codex 数据库：") != std::string::npos;
  });
  EXPECT_TRUE(shown) << "no status lines for the relay, the Codex app-server and the Codex history";
  stopAgent();
  const std::string log = agentLog();
  // The link was never down: its first line is the connecting one.
  const auto firstRelayLine = log.find("mobrel-agent: relay: ");
  ASSERT_NE(firstRelayLine, std::string::npos) << log;
  EXPECT_EQ(log.substr(firstRelayLine, log.find('\n', firstRelayLine) - firstRelayLine),
            "mobrel-agent: relay: 正在连接 Relay…")
      << log;
  EXPECT_EQ(occurrences(log, "Relay 已断开"), 0u) << log;
  EXPECT_EQ(occurrences(log, kMissingCodexLine), 1u);
  EXPECT_EQ(occurrences(log, kMissingCodexLog), 1u) << "logged once, at error level, when it is first found";
  EXPECT_EQ(occurrences(log, "] [info] "), 0u) << "informational log lines at the default level";
  EXPECT_EQ(occurrences(log, "] [debug] "), 0u);
}

TEST_F(RoadTest, VerboseAndTheLogLevelVariableAskForMore) {
  seedAgentCredentials();
  startAgent({"--verbose"});
  EXPECT_TRUE(eventually([&] { return agentLog().find("] [info] relay state: ") != std::string::npos; }))
      << "--verbose shows no informational lines";
  stopAgent();
  {
    std::lock_guard lock(*agentOutputMutex);
    agentOutput->clear();
  }

  extraEnvironment["MOBREL_LOG_LEVEL"] = "debug";
  startAgent();
  EXPECT_TRUE(eventually([&] { return agentLog().find("] [info] relay state: ") != std::string::npos; }))
      << "MOBREL_LOG_LEVEL=debug shows no informational lines";
  stopAgent();
}

// `unpair` while the relay cannot be reached: the computer is forgotten here, and the person
// learns that the relay was not told and what to do, not that the computer left its group.
TEST_F(RoadTest, UnpairWhileTheRelayIsDownSaysTheRelayWasNotTold) {
  seedAgentCredentials();
  relay->goDown();
  expectRelayTraffic = false;
  startAgent({"unpair"});
  auto child = agent;
  const auto status =
      onIo<kit::ExitStatus>([child]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await child->wait(); });
  waitForAgentOutput();
  agent.reset();
  relay->comeBack();
  const std::string log = agentLog();
  EXPECT_FALSE(status.succeeded()) << log;
  EXPECT_EQ(log.find("this computer left its group"), std::string::npos) << log;
  EXPECT_NE(log.find("forgotten on this computer, but the relay could not be told"), std::string::npos) << log;
  EXPECT_NE(log.find("Remove this computer on the phone"), std::string::npos) << log;
}

// A wrong command line is named on the first line, before the usage text, and ends with the
// usage status.
TEST_F(RoadTest, AWrongCommandLineIsNamedBeforeTheUsage) {
  expectRelayTraffic = false;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"frobnicate"}, "mobrel-agent: unknown command: frobnicate"},
      {{"--bogus"}, "mobrel-agent: unknown option: --bogus"},
      {{"pair", "--bogus"}, "mobrel-agent: unknown option: --bogus"},
      {{"resume"}, "mobrel-agent: resume needs a task id (resume <taskId>)"},
      {{"pair", "extra"}, "mobrel-agent: pair takes no argument: extra"},
      {{"relay-url", "http://127.0.0.1:1", "more"}, "mobrel-agent: relay-url takes one address at most: more"},
      {{"claude-hooks", "frob"}, "mobrel-agent: claude-hooks needs install, remove or status, not frob"},
  };
  for (const auto& [arguments, firstLine] : cases) {
    {
      std::lock_guard lock(*agentOutputMutex);
      agentOutput->clear();
    }
    startAgent(arguments);
    auto child = agent;
    const auto status =
        onIo<kit::ExitStatus>([child]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await child->wait(); });
    waitForAgentOutput();
    agent.reset();
    const std::string log = agentLog();
    EXPECT_EQ(status, (kit::ExitStatus{.kind = kit::ExitStatus::Kind::exited, .value = 2})) << firstLine;
    EXPECT_EQ(log.substr(0, log.find('\n')), firstLine) << log;
    EXPECT_NE(log.find("usage: mobrel-agent"), std::string::npos) << log;
  }
}

TEST_F(RoadTest, HelpNamesTheWaysToSeeMoreOfTheLog) {
  expectRelayTraffic = false;
  startAgent({"--help"});
  waitForAgentExit();
  const std::string help = agentLog();
  EXPECT_NE(help.find("--verbose"), std::string::npos) << help;
  EXPECT_NE(help.find("MOBREL_LOG_LEVEL"), std::string::npos) << help;
  // The variables a new user meets on the way to the first task.
  EXPECT_NE(help.find("MOBREL_INSTANCE_PORT"), std::string::npos) << help;
  EXPECT_NE(help.find("MOBREL_RELAY_URL"), std::string::npos) << help;
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
