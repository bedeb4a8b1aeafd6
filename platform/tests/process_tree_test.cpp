#include "platform/process_tree.hpp"

#include "testing/forked_copy.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

extern char** environ;

namespace mobrel::platform {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;

pid_t startShell(const char* script) {
  pid_t pid = 0;
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  std::string line = script;
  char* argv[] = {shell, dashC, line.data(), nullptr};
  return ::posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ProcessTree, TheChildrenOfThisProcessAreListed) {
  ASSERT_TRUE(procShowsThisProcess());
  EXPECT_FALSE(pidNamespace().empty());
  const pid_t child = startShell("exec sleep 30");
  ASSERT_GT(child, 0);
  const auto children = childrenOfThisProcess();
  EXPECT_NE(std::find(children.begin(), children.end(), child), children.end());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A subreaper's tree, whatever its groups and sessions: a daemon that left with setsid, a
// background job that ignores SIGTERM (it needs the SIGKILL after the grace), and one that
// forks a grandchild as it dies. All of it ends and is reaped; a process that is no child of
// the copy (its sibling, started by the test) is never signalled.
TEST(ProcessTree, EveryChildEndsRoundAfterRoundAndNothingElseIsSignalled) {
  const pid_t sibling = startShell("exec sleep 60");
  ASSERT_GT(sibling, 0);
  const auto code = mobrel::testing::runInForkedCopy(
      [] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
        const pid_t shell = startShell(
            "setsid -f sleep 600 </dev/null >/dev/null 2>&1; "
            "(trap '' TERM; exec sleep 600) </dev/null >/dev/null 2>&1 & "
            "(trap 'sleep 600 & exit 0' TERM; while :; do sleep 0.05; done) </dev/null >/dev/null 2>&1 & "
            "exit 0");
        if (shell <= 0) return 2;
        ::waitpid(shell, nullptr, 0);
        // The shell's three orphans are ours now.
        std::vector<pid_t> orphans;
        for (int i = 0; i < 200 && orphans.size() < 3; ++i) {
          std::this_thread::sleep_for(10ms);
          orphans = childrenOfThisProcess();
        }
        if (orphans.size() < 3) return 3;
        endEveryChild(300ms);
        for (const pid_t pid : orphans) {
          if (!gone(pid)) return 4;
        }
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 || errno != ECHILD) return 5;
        return 0;
      },
      std::chrono::seconds(20));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(gone(sibling)) << "a process that was no child was signalled";
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, nullptr, 0);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::platform
