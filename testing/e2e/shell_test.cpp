// mobrel-agent as a new user meets it: its status lines on standard error, and of its log only
// warnings and errors unless asked for more; a line that repeats is logged once per change.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"

#include <boost/json/value.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A loopback port that nothing listens on (bound for a moment, then let go).
unsigned short closedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

constexpr std::string_view kMissingCodexLine = "mobrel-agent: Codex app-server：未找到 codex 可执行文件，只能只读展示";
constexpr std::string_view kMissingCodexLog = "未找到 codex 可执行文件，无法执行命令，只能只读展示";

TEST_F(RoadTest, WithoutCodexTheStatusLinesShowAndTheLogKeepsToWarnings) {
  withoutCodex = true;
  seedAgentCredentials();
  startAgent();
  // The link's changes (connecting, then waiting for the phone's claim) each apply the
  // connector settings again, and each finds no Codex.
  const std::string codexLine = "mobrel-agent: Codex: 本机未检测到 Codex：" + (home / ".codex").string() +
                                " (no codex program in ~/.local/bin, ";
  const bool shown = eventually([&] {
    const std::string log = agentLog();
    return log.find(codexLine) != std::string::npos &&
           log.find("mobrel-agent: relay: 等待手机扫码…") != std::string::npos &&
           log.find("mobrel-agent: Codex history: 未找到 Codex 数据库：") != std::string::npos;
  });
  EXPECT_TRUE(shown) << "no status lines for the relay, the Codex connector and the Codex history";
  stopAgent();
  const std::string log = agentLog();
  // The link was never down: its first line is the connecting one.
  const auto firstRelayLine = log.find("mobrel-agent: relay: ");
  ASSERT_NE(firstRelayLine, std::string::npos) << log;
  EXPECT_EQ(log.substr(firstRelayLine, log.find('\n', firstRelayLine) - firstRelayLine),
            "mobrel-agent: relay: 正在连接 Relay…")
      << log;
  EXPECT_EQ(occurrences(log, "Relay 已断开"), 0u) << log;
  // Said once, in the Codex connector's line: where codex was looked for and how to install it.
  const auto codexLines = linesWith(log, "本机未检测到 Codex");
  ASSERT_EQ(codexLines.size(), 1u) << log;
  EXPECT_TRUE(codexLines[0].starts_with(codexLine)) << codexLines[0];
  for (const std::string_view named : {"/usr/bin", "nvm's node versions", "MOBREL_CODEX_BINARY", "npm install -g @openai/codex"}) {
    EXPECT_NE(codexLines[0].find(named), std::string::npos) << named << " is not named: " << codexLines[0];
  }
  EXPECT_EQ(occurrences(log, kMissingCodexLine), 0u) << "the app-server's line repeats the connector's:\n" << log;
  EXPECT_EQ(occurrences(log, kMissingCodexLog), 0u) << "the log repeats the status line:\n" << log;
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

// A computer that was never paired says so at once, with and without --verbose: the relay line's
// first state is shown like every other line's.
TEST_F(RoadTest, AnUnpairedAgentSaysSoOnce) {
  expectRelayTraffic = false;
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--verbose"}}) {
    SCOPED_TRACE(arguments.empty() ? "default" : "--verbose");
    {
      std::lock_guard lock(*agentOutputMutex);
      agentOutput->clear();
    }
    startAgent(arguments);
    EXPECT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: running; ") != std::string::npos; }));
    stopAgent();
    const std::string log = agentLog();
    EXPECT_EQ(linesWith(log, "mobrel-agent: relay: "), std::vector<std::string>{"mobrel-agent: relay: 未配对"}) << log;
    EXPECT_EQ(linesWith(log, "waiting for approval: ").size(), 1u) << log;
  }
}

// A pairing that no phone claimed (its link shown once, then Ctrl-C): the agent says in its relay
// line how to get a new link, and `relay-url` tells scripts/run that the pairing waits for a claim.
TEST_F(RoadTest, AnUnclaimedPairingSaysHowToGetANewLink) {
  seedAgentCredentials();
  startAgent({"relay-url"});
  waitForAgentExit();
  EXPECT_EQ(linesWith(agentLog(), relay->baseURL()),
            std::vector<std::string>{relay->baseURL() + " (in use by this computer's pairing, which no phone has claimed yet)"})
      << agentLog();
  {
    std::lock_guard lock(*agentOutputMutex);
    agentOutput->clear();
  }
  startAgent();
  const std::string line =
      "mobrel-agent: relay: 等待手机扫码… (no phone has claimed this computer's pairing link; stop the agent and run "
      "`mobrel-agent pair` for a new one)";
  EXPECT_TRUE(eventually([&] { return agentLog().find(line) != std::string::npos; })) << agentLog();
  stopAgent();

  // Claimed, the pairing is the computer's: no hint, and `relay-url` says only that it is in use.
  {
    std::lock_guard lock(*agentOutputMutex);
    agentOutput->clear();
  }
  claimAsPhone(newPairLink());
  startAgent();
  waitUntil([&] { return view.snapshots > 0; }, "the paired agent's snapshot");
  EXPECT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: relay: 已连接 Relay") != std::string::npos; }));
  stopAgent();
  EXPECT_EQ(agentLog().find("no phone has claimed"), std::string::npos) << agentLog();
  {
    std::lock_guard lock(*agentOutputMutex);
    agentOutput->clear();
  }
  startAgent({"relay-url"});
  waitForAgentExit();
  EXPECT_EQ(linesWith(agentLog(), relay->baseURL()),
            std::vector<std::string>{relay->baseURL() + " (in use by this computer's pairing)"})
      << agentLog();
}

// `pair` while nothing answers at the relay's address: one line that says so, names the address
// and what to run; no source location, no log line about it. Both ways in: a new group's
// registration, and an invitation of a paired computer.
TEST_F(RoadTest, PairingWhileNoRelayAnswersSaysSoInOneLine) {
  expectRelayTraffic = false;
  const std::string url = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
  struct Case {
    std::string name;
    bool paired;
    std::string prefix;
  };
  for (const auto& [name, paired, prefix] :
       {Case{"a new group", false, "配对失败："}, Case{"an invitation", true, "生成邀请码失败："}}) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lock(*agentOutputMutex);
      agentOutput->clear();
    }
    const auto keychain = config / "mobrel" / "keychain.json";
    if (paired) {
      core::KeychainCredentialStore(std::make_shared<platform::FileSecretStore>(keychain))
          .save(core::RelayCredentials{.relayURL = url, .agentId = "agent-1", .agentToken = "token-1",
                                       .pairId = "pair-1", .pairKey = protocol::PairKey::generate().encode()});
    }
    platform::FileUserDefaults(config / "mobrel" / "defaults.json").set("relayURL", boost::json::value(url));
    startAgentUnderTerminal({"pair"});
    const auto status = waitForCommandEnd();
    const std::string log = agentLog();
    EXPECT_FALSE(status.succeeded()) << log;
    // Its one line and nothing else: no link or connector states of a command that is ending.
    EXPECT_EQ(linesWith(log, "mobrel-agent"),
              std::vector<std::string>{"mobrel-agent: pairing failed: " + prefix + "the relay at " + url +
                                       " does not answer: Connection refused; start that relay (the test relay: "
                                       "`scripts/run` starts it and pairs through it), or set another address with "
                                       "`mobrel-agent relay-url <url>`, then run `mobrel-agent pair` again"})
        << log;
    EXPECT_EQ(occurrences(log, prefix), 1u) << log;
    EXPECT_EQ(occurrences(log, "[error]"), 0u) << log;
    EXPECT_EQ(occurrences(log, "boost::"), 0u) << log;
    std::error_code ignored;
    std::filesystem::remove(keychain, ignored);
  }
}

// Ctrl-C that reaches the relay too (scripts/run starts it from the same terminal): the link it
// takes down is not said to come back, as the agent is stopping.
TEST_F(RoadTest, AStopSaysNothingOfARetryThatIsNotComing) {
  pairAndStartAgent();
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: relay: 已连接 Relay") != std::string::npos; }));
  agent->signal(SIGINT);
  // The link goes as soon as the agent has taken the signal, before its stop has got far: a
  // drop the agent sees before it reads the signal is still a running agent's news.
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: shutting down") != std::string::npos; }));
  relay->goDown();
  waitForAgentExit();
  relay->comeBack();
  const std::string log = agentLog();
  EXPECT_EQ(occurrences(log, "Relay 已断开"), 0u) << log;
}

// `unpair` while the relay cannot be reached: the computer is forgotten here, and the person
// learns that the relay was not told and what to do, not that the computer left its group.
TEST_F(RoadTest, UnpairWhileTheRelayIsDownSaysTheRelayWasNotTold) {
  seedAgentCredentials();
  relay->goDown();
  expectRelayTraffic = false;
  startAgent({"unpair"});
  const auto status = waitForCommandEnd();
  relay->comeBack();
  const std::string log = agentLog();
  EXPECT_FALSE(status.succeeded()) << log;
  EXPECT_EQ(log.find("this computer left its group"), std::string::npos) << log;
  EXPECT_NE(log.find("forgotten on this computer, but the relay could not be told"), std::string::npos) << log;
  EXPECT_NE(log.find("Remove this computer on the phone"), std::string::npos) << log;
}

// `relay-url` with another address while paired leaves the group at the previous relay, and
// says as truly as `unpair` does whether that relay heard of it; the new address is set either way.
TEST_F(RoadTest, ChangingTheRelayAddressTellsWhetherThePreviousRelayHeard) {
  struct Case {
    std::string name;
    bool relayUp;
    int status;
    std::string said;
  };
  const std::string other = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
  for (const auto& [name, relayUp, status, said] :
       {Case{"the relay down", false, 1, "; this computer was forgotten here, but the previous relay could not be told ("},
        Case{"the relay up", true, 0, "; this computer left its group at the previous relay"}}) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lock(*agentOutputMutex);
      agentOutput->clear();
    }
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    if (!relayUp) relay->goDown();
    startAgent({"relay-url", other});
    const auto exit = waitForCommandEnd();
    relay->comeBack();
    const std::string log = agentLog();
    EXPECT_EQ(exit, (kit::ExitStatus{.kind = kit::ExitStatus::Kind::exited, .value = status})) << log;
    EXPECT_EQ(relay->isRevoked(registration.agentId), relayUp) << "what the relay knows";
    const auto lines = linesWith(log, "mobrel-agent: ");
    EXPECT_EQ(lines.size(), 1u) << log;
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_TRUE(lines[0].starts_with("mobrel-agent: relay address set to " + other + said)) << lines[0];
    if (!relayUp) EXPECT_NE(lines[0].find("Remove this computer on the phone"), std::string::npos) << lines[0];

    // The address is the new one, and nothing is paired any more.
    startAgent({"relay-url"});
    waitForAgentExit();
    EXPECT_NE(agentLog().find(other + " (used by the next pairing)"), std::string::npos) << agentLog();
  }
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
    const auto status = waitForCommandEnd();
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


// The short commands start only what they need: `relay-url` (which scripts/run calls at every
// start) and `unpair` start no agent (the stand-ins of codex and claude note every run of them)
// and open no relay link, though the computer is paired; `pair` starts the relay link and
// nothing of Codex, so no Codex home appears before the user has set Codex up.
TEST_F(RoadTest, ShortCommandsStartOnlyWhatTheyNeed) {
  const auto ran = root / "agents-ran";
  fs::create_directories(home / ".local" / "bin");
  for (const std::string name : {"codex", "claude"}) {
    const auto standIn = home / ".local" / "bin" / name;
    std::ofstream(standIn) << "#!/bin/sh\necho \"$0 $*\" >> '" << ran.string() << "'\n";
    fs::permissions(standIn, fs::perms::owner_all);
  }
  extraEnvironment["MOBREL_CODEX_BINARY"] = (home / ".local" / "bin" / "codex").string();
  extraEnvironment["MOBREL_CLAUDE_BINARY"] = (home / ".local" / "bin" / "claude").string();
  fs::remove_all(home / ".codex");
  const auto whatRan = [&] { return platform::readFileIfExists(ran, 1u << 16).value_or(""); };

  seedAgentCredentials();
  claimAsPhone(newPairLink());
  const auto upgrades = relay->upgradeCount();
  for (const std::string command : {"relay-url", "unpair"}) {
    SCOPED_TRACE(command);
    startAgent({command});
    const auto status = waitForCommandEnd();
    EXPECT_TRUE(status.succeeded()) << agentLog();
    EXPECT_EQ(whatRan(), "");
    EXPECT_EQ(relay->upgradeCount(), upgrades) << "a relay link was opened";
  }
  EXPECT_TRUE(relay->isRevoked(registration.agentId)) << "unpair did not tell the relay";

  const std::string link = startPairingUnderTerminal();
  ASSERT_FALSE(link.empty()) << agentLog();
  claimAsPhone(link);
  waitForAgentExit();
  EXPECT_NE(agentLog().find("mobrel-agent: paired; group key fingerprint "), std::string::npos) << agentLog();
  EXPECT_EQ(whatRan(), "");
  EXPECT_FALSE(fs::exists(home / ".codex")) << "pair made a Codex home";
}

// A run killed between creating a file's temporary twin and the rename leaves the twin; the
// next start, any command, removes what an ended writer left in the folders it has locked,
// and nothing else.
TEST_F(RoadTest, AReplacementAKilledRunLeftHalfDoneIsClearedAtTheNextStart) {
  expectRelayTraffic = false;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto state = data / "Mobrel";
  const auto settings = config / "mobrel";
  const std::vector<fs::path> twins = {state / (".phone-tasks.json.tmp." + std::to_string(ended) + ".3.77"),
                                       settings / (".defaults.json.tmp." + std::to_string(ended) + ".0.5")};
  const std::vector<fs::path> others = {state / "notes.tmp.1.2.3", settings / ("tasks.json.tmp." + std::to_string(ended) + ".0.1")};
  for (const auto* folder : {&state, &settings}) platform::ensurePrivateDirectory(*folder);
  for (const auto& file : twins) platform::writeFileAtomically(file, "{\"half\":");
  for (const auto& file : others) platform::writeFileAtomically(file, "mine");

  startAgent({"relay-url"});
  EXPECT_TRUE(waitForCommandEnd().succeeded()) << agentLog();
  for (const auto& file : twins) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : others) EXPECT_EQ(platform::readFileIfExists(file).value_or(""), "mine") << file;
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
