/*
 * Runs the version probe against small shell scripts and checks what it returns, how it ends a
 * hanging program and how its process group is recorded. Each test writes its scripts into a fresh
 * temporary directory that is removed afterwards. Real processes and clocks are used, so the time
 * limits are wide and the waits poll up to a deadline.
 */
#include "MobrelConnectorKit/agents/version_probe.hpp"
#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "testing/recorded_child_groups.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VersionProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "version-probe-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern holds the real directory name
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path script(const std::string& name, const std::string& body) {
    const auto path = dir / name;
    // The temporary stream is closed at the end of this statement. A file still open for writing
    // could fail to start with a busy error.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  fs::path dir;
};

TEST_F(VersionProbeTest, TheOutputOfASuccessfulRunOnly) {
  struct Case {
    std::string body;
    std::optional<std::string> answer;
  };
  // Only standard output counts, and "--version" arrives as the first argument. A non-zero exit
  // status or death by a signal discards what was printed, such as the 1.0 of the second case.
  const Case cases[] = {
      {"echo \"tool $1\"; echo noise >&2", "tool --version\n"},
      {"echo 1.0; exit 1", std::nullopt},
      {"kill -TERM $$", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runVersionProbe(script("tool", c.body).string(), 5s), c.answer) << c.body;
  // A program that cannot be started gives no answer, like a failed run.
  EXPECT_EQ(runVersionProbe((dir / "missing").string(), 5s), std::nullopt);
}

TEST_F(VersionProbeTest, AProgramThatHangsIsKilledWithItsGroupInTime) {
  const auto pidFile = dir / "sleeper.pid";
  // The script prints a version but then waits for its background child, so it is still running at
  // the 500 ms limit. The child's pid goes to a file because the probe returns no output to read
  // it from.
  const auto tool = script("tool", "sleep 60 & echo $! > '" + pidFile.string() + "'; echo 1.0; wait");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runVersionProbe(tool.string(), 500ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t sleeper = 0;
  std::ifstream(pidFile) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // A killed process still answers signal 0 until it is reaped, which may take a moment, hence the
  // polling.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (::kill(sleeper, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(sleeper, 0), 0) << "the wrapper's child outlived the probe";
}

// The probe is one of the agent's children like any other: recorded while it runs, so that a
// probe left by a killed agent is ended by the next start.
TEST_F(VersionProbeTest, TheProbesGroupIsRecordedWhileItRuns) {
  const auto record = dir / "child-groups";
  // Must come before the probe starts, so that its group is written to this file.
  ChildGroupRecord::takeOver(record);
  // The record is written just after the start: the probe waits (up to 5 s) to be listed.
  const auto tool = script("tool", "for i in $(seq 500); do grep -q \"^$$ \" '" + record.string() +
                                       "' 2>/dev/null && break; sleep 0.01; done; echo $$; cat '" + record.string() + "'");
  // The limit of 10 s leaves room for the script's own wait of 500 rounds of 0.01 s.
  const auto answer = runVersionProbe(tool.string(), 10s);
  ASSERT_TRUE(answer);
  std::istringstream lines(*answer);
  pid_t self = 0;
  // The first line is the script's own pid; the rest is the record as the script saw it while
  // running.
  lines >> self;
  const std::string listed((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(mobrel::testing::groupsListedIn(listed).contains(self)) << *answer;
  EXPECT_FALSE(mobrel::testing::recordedGroups(record).contains(self)) << "still listed once reaped";
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::kit
