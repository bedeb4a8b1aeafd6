// How the real mobrel-agent starts from what it was given: SIGCHLD ignored, a low limit of
// processes, its standard descriptors closed, an output that cannot be written. Each start
// gets a true answer: it runs as it always does, or says in one line why it cannot and exits 1.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/workspace_records.hpp"
#include "testing/process_run.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::kTestTimeout;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class StartRoadTest : public RoadTest {
 protected:
  std::vector<std::string> environmentLines(const std::map<std::string, std::string>& changed = {}) const {
    auto environment = agentEnvironment();
    for (const auto& [name, value] : changed) environment[name] = value;
    std::vector<std::string> lines;
    for (const auto& [name, value] : environment) lines.push_back(name + "=" + value);
    return lines;
  }

  // Every file of the agent's own folders (credentials, settings, state, locks) that holds
  // `text`.
  std::vector<std::string> stateFilesHolding(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& folder : {config, data}) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && fileText(entry.path()).find(text) != std::string::npos) {
          found.push_back(entry.path().string());
        }
      }
    }
    return found;
  }

};

// Started with SIGCHLD ignored (`env --ignore-signal=CHLD`, as a Python program that ignores it
// starts its subprocesses): ignored, the kernel would reap every child itself. The children's
// statuses are their own (the phone's listing of a git project shows the marks a git child
// found), and one SIGTERM ends keeper and agent, which let go of the lock: the next command runs.
TEST_F(StartRoadTest, StartedWithSigchldIgnoredChildrenKeepTheirStatusAndOneTermEndsKeeperAndAgent) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  withoutCodex = true;
  std::ofstream(project / "plan.md") << "the plan\n";
  ASSERT_EQ(git({"init", "-q"}), 0);
  ASSERT_EQ(git({"add", "plan.md"}), 0);
  ASSERT_EQ(git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "plan"}), 0);
  std::ofstream(project / "plan.md") << "the plan, revised\n";
  seedAgentCredentials();
  claimAsPhone(newPairLink());
  spawnAgent("/usr/bin/env", {"--ignore-signal=CHLD", MOBREL_AGENT_EXECUTABLE});
  waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");

  const auto previewId = startRemoteControl();
  auto link = openPreviewLink(previewId);
  const auto& pairing = phone->pairing();
  mobrel::testing::WorkspacePhone workspace(pairing.agentId, pairing.key());
  const auto listing = protocol::ProtocolJSON::decode<protocol::WorkspaceListing>(
      postSealed(*link, workspace, "/fs/list", boost::json::object{{"path", project.string()}}));
  closePreviewLink(link);
  EXPECT_EQ(listing.repoRoot, fs::canonical(project).string());
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].git, "M") << "git's answer was lost";

  stopAgent();  // bounded: the keeper must end with the agent
  EXPECT_NE(agentLog().find("mobrel-agent: stopped"), std::string::npos) << agentLog();
  expectRelayTraffic = false;
  const auto next = mobrel::testing::runProcess({MOBREL_AGENT_EXECUTABLE, "relay-url"}, environmentLines());
  EXPECT_EQ(next.status, 0) << "the lock was still held: " << next.err;
}

// Below a limit of processes (RLIMIT_NPROC, which counts this user's processes and threads;
// as root no limit holds, so each start runs as a user of its own, whose count starts at
// nought), from one that refuses the keeper's agent to one past what the run needs: whatever
// thread or process is refused, the start says so in one line and exits 1, or it runs, and
// stops on the SIGTERM that comes after a while. It never waits for a thread that never comes,
// and a SIGTERM always ends it. Eight is too few for any run.
TEST_F(StartRoadTest, AStartThatCannotMakeItsThreadsOrProcessesSaysSoInOneLineAndExits) {
  expectRelayTraffic = false;
  withoutCodex = true;
  if (!fs::exists("/usr/bin/prlimit") || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "prlimit or setpriv is missing";
  const auto asUser = [](uid_t user) {
    const auto id = std::to_string(user);
    return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  };
  if (::geteuid() == 0) {
    auto probe = asUser(3'000'000 + (::getpid() % 100'000) * 20);
    probe.push_back("/bin/true");
    if (mobrel::testing::runProcess(probe, {}).status != 0) GTEST_SKIP() << "root here cannot run a process as another user";
  }
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  for (int limit = 1; limit <= 16; ++limit) {
    SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(limit));
    const auto folder = root / ("limited-" + std::to_string(limit));
    std::map<std::string, std::string> changed{
        {"HOME", (folder / "home").string()},           {"XDG_CONFIG_HOME", (folder / "config").string()},
        {"XDG_DATA_HOME", (folder / "data").string()},  {"XDG_CACHE_HOME", (folder / "cache").string()},
        {"XDG_STATE_HOME", (folder / "state").string()}, {"TMPDIR", folder.string()},
        // The leak check at the exit runs in a thread of its own, which the limit refuses too.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    for (const auto& [name, value] : changed) {
      if (name != "ASAN_OPTIONS") fs::create_directories(value);
    }
    const auto bound = std::to_string(kTestTimeout.count() / 1000);
    // SIGTERM after 3 s (status 124 then), SIGKILL when that did not end it (137).
    std::vector<std::string> command{"/usr/bin/timeout", "-k", bound, "3", "/usr/bin/prlimit",
                                     "--nproc=" + std::to_string(limit) + ":" + std::to_string(limit)};
    if (::geteuid() == 0) {
      const auto user = static_cast<uid_t>(3'000'000 + (::getpid() % 100'000) * 20 + limit);
      ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        ASSERT_EQ(::chown(entry.path().c_str(), user, user), 0) << entry.path();
      }
      for (auto& argument : asUser(user)) command.push_back(std::move(argument));
    }
    command.push_back(MOBREL_AGENT_EXECUTABLE);
    const auto run = mobrel::testing::runProcess(command, environmentLines(changed));
    if (run.status == 124) {
      EXPECT_GT(limit, 8) << "a run below eight threads and processes:\n" << run.err;
      EXPECT_NE(run.err.find("mobrel-agent: stopped"), std::string::npos) << "SIGTERM did not stop it as ever:\n" << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 1) << "(137: SIGTERM did not end it)\n" << run.out << run.err;
    const auto lines = linesOf(run.err);
    EXPECT_EQ(lines.size(), 1u) << run.err;
    if (!lines.empty()) EXPECT_TRUE(lines[0].starts_with("mobrel-agent: cannot start: ")) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// Started with descriptors 0, 1 and 2 closed: they are opened on /dev/null before anything
// else, so that no lock, credential or state file takes one of their numbers and gets the status
// and log lines written into it; the run goes on as ever, and stops on SIGTERM.
TEST_F(StartRoadTest, StartedWithItsStandardDescriptorsClosedItWritesNothingIntoItsFiles) {
  extraAgentEnvironment["MOBREL_LOG_LEVEL"] = "info";
  seedAgentCredentials();
  claimAsPhone(newPairLink());
  const std::string closed = " <&- >&- 2>&-";
  spawnAgent("/bin/sh", {"-c", "exec '" + std::string(MOBREL_AGENT_EXECUTABLE) + "'" + closed});
  waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  stopAgent();
  const auto relayURL = mobrel::testing::runProcess(
      {"/bin/sh", "-c", "exec '" + std::string(MOBREL_AGENT_EXECUTABLE) + "' relay-url" + closed}, environmentLines());
  EXPECT_EQ(relayURL.status, 0);
  // Its status lines, its log's lines, the line `relay-url` prints.
  for (const auto* line : {"mobrel-agent: ", "running; Ctrl-C stops", "mobrel.agent.", "in use by this computer's pairing"}) {
    EXPECT_EQ(stateFilesHolding(line), std::vector<std::string>{}) << line;
  }
  for (const auto& folder : {config / "mobrel", data / "Mobrel"}) {
    EXPECT_EQ(fs::file_size(folder / "instance.lock"), 0u) << folder;
  }
}

// The one line of `relay-url` that cannot be written (a full disk, a pipe whose reader has
// gone) is a failure, as for any command whose output is its answer: status 1, and the reason
// on standard error.
TEST_F(StartRoadTest, ACommandWhoseLineCannotBeWrittenExitsOne) {
  expectRelayTraffic = false;
  struct Case {
    const char* output;
    std::string command;
    const char* reason;
  };
  const std::string agent = MOBREL_AGENT_EXECUTABLE;
  const Case cases[] = {
      {"/dev/full", "exec '" + agent + "' relay-url >/dev/full", "No space left on device"},
      {"a pipe whose reader has gone",
       "exec python3 -c 'import os, subprocess, sys\n"
       "r, w = os.pipe()\nos.close(r)\nsys.exit(subprocess.call(sys.argv[1:], stdout=w))' '" + agent + "' relay-url",
       "Broken pipe"},
  };
  for (const auto& [output, command, reason] : cases) {
    const auto run = mobrel::testing::runProcess({"/bin/sh", "-c", command}, environmentLines());
    EXPECT_EQ(run.status, 1) << output << ": " << run.err;
    EXPECT_NE(run.err.find(std::string("mobrel-agent: cannot write to standard output: ") + reason), std::string::npos)
        << output << ": " << run.err;
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
