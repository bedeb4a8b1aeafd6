// scripts/run as a new user meets it, with the programs of this build (MOBREL_BIN_DIR, so that
// nothing is installed or built): its own usage, the refusal of a second run while an agent
// runs, and the pairing it offers whatever the relay.
#include "testing/e2e/road_fixture.hpp"

#include "platform/user_defaults.hpp"

#include <boost/json/value.hpp>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

const std::string kRunScript = std::string(MOBREL_SOURCE_DIR) + "/scripts/run";

class RunScriptTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped()) return;
    extraEnvironment["MOBREL_BIN_DIR"] = fs::path(MOBREL_AGENT_EXECUTABLE).parent_path().string();
  }

  fs::path testRelayState() const { return root / "state" / "mobrel-test-relay"; }

  // The keepers among the processes below `top`: a mobrel-agent (by any path) with the agent
  // below it.
  static std::vector<pid_t> keepersBelow(pid_t top) {
    const auto isAgent = [](pid_t pid) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string command;
      std::getline(cmdline, command, '\0');
      return fs::path(command).filename() == "mobrel-agent";
    };
    std::vector<pid_t> keepers;
    for (const pid_t pid : descendantsOf(top)) {
      const auto below = childrenOf(pid);
      if (isAgent(pid) && std::count_if(below.begin(), below.end(), isAgent) == 1) keepers.push_back(pid);
    }
    return keepers;
  }

  // scripts/run to its end in the agent's environment; what it printed on both streams.
  mobrel::testing::ProcessRun runScript(std::vector<std::string> arguments,
                                        std::map<std::string, std::string> environment = {}) {
    arguments.insert(arguments.begin(), kRunScript);
    auto variables = agentEnvironment();
    for (auto& [name, value] : environment) variables[name] = std::move(value);
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    auto run = mobrel::testing::runProcess(std::move(arguments), std::move(entries));
    run.out += run.err;
    return run;
  }
};

// --help is the script's own, and it neither installs, builds nor starts anything: no build
// folder is made (MOBREL_BIN_DIR is left out, so a build would run), no test relay starts.
TEST_F(RunScriptTest, HelpSaysWhatItDoesAndStartsNothing) {
  expectRelayTraffic = false;
  const fs::path buildFolder = root / "release-build";
  for (const std::string& flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    extraEnvironment.erase("MOBREL_BIN_DIR");
    const auto run = runScript({flag}, {{"MOBREL_BUILD_DIR", buildFolder.string()}});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.out.starts_with("usage: scripts/run")) << run.out;
    for (const std::string_view named : {"MOBREL_JOBS", "MOBREL_BUILD_DIR", "MOBREL_RELAY_URL", "MOBREL_BIN_DIR",
                                         "mobrel-test-relay", "mobrel-agent pair", "build/release/mobrel-agent --help",
                                         "export PATH=\"$PWD/build/release:$PATH\""}) {
      EXPECT_NE(run.out.find(named), std::string::npos) << named << " is not named:\n" << run.out;
    }
    EXPECT_EQ(run.out.find("usage: mobrel-agent"), std::string::npos) << "the agent's help, not the script's";
    EXPECT_FALSE(fs::exists(buildFolder)) << "scripts/run --help started a build";
    EXPECT_FALSE(fs::exists(testRelayState())) << "scripts/run --help started the test relay";
  }
}

// README's Usage as a new user types it after scripts/run, in the repository's folder (here one
// whose build/release is this build's folder, the relay the run set up this test's): the block's
// first line puts the agent on the search path, and then every line runs as written. A line
// with a <placeholder> runs with a value of the user's in its place, and the first line says
// so. The agent's own runs (and `pair`, which waits for a phone) run on a terminal until they
// say they wait, and are stopped there; every other line ends, with status 0 or the answer
// its filled-in value gets here.
TEST_F(RunScriptTest, TheReadmesUsageRunsAsWrittenAfterTheRun) {
  std::ifstream readme(std::string(MOBREL_SOURCE_DIR) + "/README.md");
  std::string line, block;
  bool inUsage = false, inBlock = false;
  while (std::getline(readme, line)) {
    if (line.starts_with("## ")) inUsage = line == "## Usage";
    if (!inUsage) continue;
    if (line.starts_with("```")) {
      if (inBlock) break;
      inBlock = true;
      continue;
    }
    if (inBlock) block += line + "\n";
  }
  std::vector<std::string> lines;
  std::istringstream blockLines(block);
  while (std::getline(blockLines, line)) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u) << block;
  const std::string pathLine = lines.front().substr(0, lines.front().find(" #"));
  ASSERT_TRUE(pathLine.starts_with("export PATH=")) << "the block does not begin with the search path:\n" << block;
  EXPECT_NE(lines.front().find("<placeholder>"), std::string::npos)
      << "the block's first line does not say how its placeholders read:\n" << lines.front();

  // A value of the user's for each placeholder, and what the line then answers here.
  struct Filled {
    std::string value;
    int status;
    std::string says;
  };
  const std::map<std::string, Filled> placeholders{
      {"<url>", {relay->baseURL(), 0, "mobrel-agent: relay address set to "}},
      // No task of that id on this computer: the agent's own answer, not its usage.
      {"<taskId>", {"codex:none", 1, "mobrel-agent: no task codex:none"}},
  };
  platform::FileUserDefaults(config / "mobrel" / "defaults.json").set("relayURL", boost::json::value(relay->baseURL()));
  const fs::path clone = root / "clone";
  fs::create_directories(clone / "build");
  fs::create_directory_symlink(fs::path(MOBREL_AGENT_EXECUTABLE).parent_path(), clone / "build" / "release");
  auto variables = agentEnvironment();
  variables["PATH"] = "/usr/bin:/bin";  // no build folder on it
  extraEnvironment["PATH"] = variables["PATH"];
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  // The line as a shell script run from the clone, after the block's first line (or not).
  const auto script = [&](const std::string& command, bool withPath) {
    const fs::path file = root / "usage-line.sh";
    std::ofstream(file, std::ios::trunc) << "cd '" << clone.string() << "'\n"
                                         << (withPath ? pathLine + "\n" : std::string()) << "exec " << command << "\n";
    return file.string();
  };

  std::set<std::string> ran;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string command = lines[i].substr(0, lines[i].find(" #"));
    while (command.ends_with(' ')) command.pop_back();
    SCOPED_TRACE(command);
    std::optional<Filled> filled;
    static const std::regex marked("<[A-Za-z]+>");
    for (std::smatch found; std::regex_search(command, found, marked);) {
      const auto value = placeholders.find(found.str());
      ASSERT_NE(value, placeholders.end()) << found.str() << " has no value here: add one to this test";
      EXPECT_NE(lines[i].find("# placeholder"), std::string::npos) << "the line does not say it holds a placeholder";
      filled = value->second;
      command.replace(found.position(), found.length(), value->second.value);
    }
    ASSERT_EQ(command.find_first_of("<>|&;"), std::string::npos) << "a line that cannot run as written";
    ASSERT_TRUE(command.starts_with("mobrel-agent")) << block;
    ran.insert(command);
    {
      std::lock_guard lock(*agentOutputMutex);
      agentOutput->clear();
    }
    std::vector<std::string> words;
    std::istringstream split(command);
    for (std::string word; split >> word;) words.push_back(word);
    const bool runsUntilStopped = std::all_of(words.begin() + 1, words.end(), [](const std::string& w) {
      return w == "--verbose" || w == "-v";
    });
    if (runsUntilStopped || (words.size() == 2 && words[1] == "pair")) {
      // On a terminal, in its foreground, so Ctrl-C is what stops it; stopped at its keeper.
      spawnAgent("/usr/bin/script", {"-qefc", "/bin/bash " + script(command, true), "/dev/null"});
      const std::string waiting =
          runsUntilStopped ? "mobrel-agent: running; Ctrl-C stops" : "Waiting for the phone (Ctrl-C stops)";
      ASSERT_TRUE(eventually([&] { return agentLog().find(waiting) != std::string::npos; })) << agentLog();
      const auto keepers = keepersBelow(agent->pid());
      ASSERT_EQ(keepers.size(), 1u) << agentLog();
      ::kill(keepers[0], SIGTERM);
      if (runsUntilStopped) {
        waitForAgentExit();
      } else {
        (void)waitForCommandEnd();
        EXPECT_NE(agentLog().find("pairing stopped"), std::string::npos) << agentLog();
      }
      EXPECT_EQ(agentLog().find("command not found"), std::string::npos) << agentLog();
      continue;
    }
    const auto bare = mobrel::testing::runProcess({"/bin/bash", script(command, false)}, entries);
    EXPECT_EQ(bare.status, 127) << "found without the Usage's first line: " << bare.err;
    const auto run = mobrel::testing::runProcess({"/bin/bash", script(command, true)}, entries);
    EXPECT_EQ(run.status, filled ? filled->status : 0) << run.out << run.err;
    if (filled) EXPECT_NE((run.out + run.err).find(filled->says), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.err.find("command not found"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("usage:"), std::string::npos) << run.err;
  }
  for (const std::string wanted : {"mobrel-agent", "mobrel-agent --help", "mobrel-agent relay-url", "mobrel-agent pair",
                                   "mobrel-agent claude-hooks status"}) {
    EXPECT_TRUE(ran.contains(wanted)) << wanted << " is not in the Usage block:\n" << block;
  }
}

// `nohup scripts/run &` in a terminal's shell: a background job, which Ctrl-C on that terminal
// does not reach, so the agent's line in nohup.out names the signal that stops it (sent to the
// keeper it names, it does), and git leaves nohup.out out of the clone's changes.
TEST_F(RunScriptTest, NohupScriptsRunInTheBackgroundIsToldWhatStopsItAndLeavesNothingUntracked) {
  // A computer paired before, whose agent has the group key: scripts/run starts it at once.
  pairAndStartAgent();
  stopAgent();
  view = PhoneView{};
  const auto upgrades = relay->upgradeCount();
  const fs::path clone = root / "clone";
  fs::create_directories(clone);
  fs::copy_file(fs::path(MOBREL_SOURCE_DIR) / ".gitignore", clone / ".gitignore");
  auto variables = agentEnvironment();
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  const auto git = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/git", "-C", clone.string()});
    return mobrel::testing::runProcess(std::move(arguments), entries);
  };
  ASSERT_EQ(git({"init", "-q"}).status, 0);
  ASSERT_EQ(git({"add", ".gitignore"}).status, 0);
  // The terminal's shell with job control, as an interactive one has it.
  const fs::path shell = root / "terminal-shell.sh";
  std::ofstream(shell) << "set -m\ncd '" << clone.string() << "'\nnohup '" << kRunScript << "' &\nwait\n";
  spawnAgent("/usr/bin/script", {"-qefc", "/bin/bash " + shell.string(), "/dev/null"});
  const fs::path out = clone / "nohup.out";
  const auto written = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(eventually([&] { return written().find("mobrel-agent: running; ") != std::string::npos; }))
      << written() << agentLog();
  waitUntil([&] { return relay->upgradeCount() > upgrades && view.snapshots > 0; }, "the agent's snapshot");
  const auto keepers = keepersBelow(agent->pid());
  ASSERT_EQ(keepers.size(), 1u) << agentLog();
  const std::string said = written();
  EXPECT_EQ(said.find("Ctrl-C"), std::string::npos) << said;
  EXPECT_NE(said.find("mobrel-agent: running; SIGTERM stops (kill " + std::to_string(keepers[0]) + ")\n"), std::string::npos)
      << said;
  const auto status = git({"status", "--porcelain", "--untracked-files=all"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "A  .gitignore\n");
  ::kill(keepers[0], SIGTERM);
  waitForAgentExit();
}

// While an agent runs, a second scripts/run is refused in the agent's own words before the test
// relay starts, which would otherwise fail on the first run's port (the port its state file
// keeps: here one that the running relay holds).
TEST_F(RunScriptTest, ASecondRunIsRefusedBeforeTheTestRelayStarts) {
  expectRelayTraffic = false;
  fs::create_directories(testRelayState());
  {
    std::ofstream state(testRelayState() / "relay.json");
    state << R"({"agents":[],"codes":{},"pairs":[],"port":)" << relay->port() << R"(,"serial":0})";
  }
  startAgent();
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: running; ") != std::string::npos; }));
  const std::string keeper = std::to_string(agent->pid());
  const auto run = runScript({});
  stopAgent();
  EXPECT_EQ(run.status, 1) << run.out;
  // The running agent by its process, and how to stop it.
  EXPECT_NE(run.out.find("mobrel-agent 已在这台电脑上运行（进程 " + keeper + "）。请先停止它（在它的终端按 Ctrl-C，或运行 kill " +
                         keeper + "），再重试。"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("改名前"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("mobrel-agent: mobrel-agent"), std::string::npos) << "the program named twice: " << run.out;
  EXPECT_EQ(run.out.find("Address already in use"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("test relay"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(testRelayState() / "relay.out")) << "the test relay was started:\n" << run.out;
}

// A relay of the user's own and no pairing: scripts/run shows the pairing link first, as it
// does for the test relay, then runs the paired agent.
TEST_F(RunScriptTest, ARelayOfTheUsersOwnIsPairedToo) {
  platform::FileUserDefaults(config / "mobrel" / "defaults.json").set("relayURL", boost::json::value(relay->baseURL()));
  agentRelayURL = relay->baseURL();
  spawnAgent("/usr/bin/script", {"-qefc", "'" + kRunScript + "'", "/dev/null"});
  const std::string link = waitForPairingLink();
  ASSERT_FALSE(link.empty()) << "scripts/run showed no pairing link:\n" << agentLog();
  claimAsPhone(link);
  EXPECT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: relay: 已连接 Relay") != std::string::npos; }))
      << agentLog();
  waitUntil([&] { return view.snapshots > 0; }, "the paired agent's snapshot");
  stopAgent();
  const std::string log = agentLog();
  EXPECT_NE(log.find("scripts/run: no phone is paired with this computer yet"), std::string::npos) << log;
  EXPECT_EQ(log.find("relay: 未配对"), std::string::npos) << log;
}

// The road the README gives: no relay configured, so scripts/run starts the test relay, shows
// the pairing link and, once the phone has claimed it, runs the agent; Ctrl-C stops the agent,
// and the relay goes with it.
TEST_F(RunScriptTest, WithoutARelayTheTestRelayStandsInAndStopsWithTheAgent) {
  expectRelayTraffic = false;  // the relay here is the script's, not the fixture's
  spawnAgent("/usr/bin/script", {"-qefc", "'" + kRunScript + "'", "/dev/null"});
  const std::string link = waitForPairingLink();
  ASSERT_FALSE(link.empty()) << "scripts/run showed no pairing link:\n" << agentLog();
  std::string relayURL;
  std::getline(std::ifstream(testRelayState() / "url"), relayURL);
  EXPECT_EQ(phone::PairingLink::parse(link).relay, relayURL);
  claimAsPhone(link);
  waitUntil([&] { return view.snapshots > 0; }, "the paired agent's snapshot");
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: running; ") != std::string::npos; }));

  // An interrupt reaches the agent through its keeper, the topmost mobrel-agent (the relay runs
  // in a session of its own).
  std::vector<pid_t> keepers;
  for (const pid_t pid : descendantsOf(agent->pid())) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string command;
    std::getline(cmdline, command, '\0');
    if (command == MOBREL_AGENT_EXECUTABLE && childrenOf(pid, MOBREL_AGENT_EXECUTABLE).size() == 1) keepers.push_back(pid);
  }
  ASSERT_EQ(keepers.size(), 1u) << agentLog();
  ::kill(keepers[0], SIGINT);
  waitForAgentExit();  // and nothing left behind: the test relay stopped too
  EXPECT_NE(agentLog().find("scripts/run: no relay configured; the loopback test relay stands in at " + relayURL),
            std::string::npos)
      << agentLog();
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
