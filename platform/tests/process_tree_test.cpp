#include "platform/process_tree.hpp"

#include "testing/forked_copy.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The command's name may hold spaces and parentheses, and is ended by the last ')' of the line:
// a program named "a) R 1" does not read as state R with parent 1.
TEST(ProcessTree, AStatLineIsReadPastTheLastParenthesis) {
  struct Case {
    const char* line;
    std::optional<ProcessStat> read;
  };
  const Case cases[] = {
      {"42 (sleep) S 7 8 9 0 -1", ProcessStat{'S', 7, 8, 9}},
      {"42 (a) R 1) S 7 8 9 0 -1", ProcessStat{'S', 7, 8, 9}},
      {"42 (x) (y)) Z 3 4 5 0", ProcessStat{'Z', 3, 4, 5}},
      {"42 (a b) T 0 0 0", ProcessStat{'T', 0, 0, 0}},
      {"42 (sleep S 7 8 9", std::nullopt},
      {"42 (sleep) SS 7 8 9", std::nullopt},
      {"42 (sleep) S 7 8", std::nullopt},
      {"42 (sleep) S 7 -8 9", std::nullopt},
  };
  for (const auto& [line, read] : cases) {
    const auto parsed = parseProcessStat(line);
    ASSERT_EQ(parsed.has_value(), read.has_value()) << line;
    if (!read) continue;
    EXPECT_EQ(parsed->state, read->state) << line;
    EXPECT_EQ(parsed->parent, read->parent) << line;
    EXPECT_EQ(parsed->group, read->group) << line;
    EXPECT_EQ(parsed->session, read->session) << line;
  }
}

// The same for a real process of that name: its own state and parent, as the kernel writes them.
TEST(ProcessTree, AProgramNamedLikeAStatLineReadsAsItself) {
  char folder[] = "/tmp/process-stat-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string program = std::string(folder) + "/a) R 1";
  ASSERT_EQ(::symlink("/bin/sleep", program.c_str()), 0);
  pid_t pid = 0;
  std::string argument = "600";
  char* argv[] = {const_cast<char*>(program.c_str()), argument.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  std::optional<ProcessStat> stat;
  for (int i = 0; i < 500; ++i) {
    if (readProcFile("/proc/" + std::to_string(pid) + "/comm") == "a) R 1\n" && (stat = readProcessStat(pid)) &&
        stat->state == 'S') {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::unlink(program.c_str());
  ::rmdir(folder);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->parent, ::getpid());
  EXPECT_EQ(stat->group, ::getpgrp());
  EXPECT_EQ(stat->session, ::getsid(0));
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
        endEveryChild({.grace = 300ms});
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

// Nothing of this process's is left: every child ended and reaped.
bool noChildLeft() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 && errno == ECHILD;
}

// In a copy that is a subreaper: `script` started (it leaves what is to be ended as orphans
// or children), then everything ended with `options`. The copy answers 0 once nothing is left;
// a grace far beyond the copy's time limit shows an end that waited it out.
std::optional<int> endInACopy(const char* script, EndOptions options) {
  return mobrel::testing::runInForkedCopy(
      [&] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
        const pid_t started = startShell(script);
        if (started <= 0) return 2;
        ::waitpid(started, nullptr, 0);
        endEveryChild(options);
        return noChildLeft() ? 0 : 3;
      },
      mobrel::testing::kTestTimeout);
}

constexpr auto kLongerThanTheTest = std::chrono::minutes(10);

// A stopped child that ends on SIGTERM only once it runs again: sent SIGCONT with its SIGTERM,
// it does not wait out the grace.
TEST(ProcessTree, AStoppedChildIsContinuedWithItsTerm) {
  const auto code = endInACopy(
      "sh -c 'trap \"exit 0\" TERM; kill -STOP $$; while :; do sleep 0.05; done' </dev/null >/dev/null 2>&1 & "
      "while [ \"$(cut -d' ' -f3 /proc/$!/stat)\" != T ]; do sleep 0.01; done",
      {.grace = kLongerThanTheTest});
  EXPECT_EQ(code, 0) << "the stopped child waited out the grace (or 1-3: the copy's setup failed)";
}

// SIGTERM reaches the whole tree at once, not only the processes that are our children: a
// grandchild below a parent that ignores SIGTERM ends on its own SIGTERM, and its parent, done
// waiting for it, with it; nothing waits out the grace for the kill.
TEST(ProcessTree, AProcessBelowAParentThatIgnoresTermGetsItsTerm) {
  const auto code = endInACopy(
      "f=$(mktemp); "
      "sh -c 'sleep 600 & trap \"\" TERM; echo > \"$0\"; wait' \"$f\" </dev/null >/dev/null 2>&1 & "
      "while [ ! -s \"$f\" ]; do sleep 0.01; done; rm -f \"$f\"",
      {.grace = kLongerThanTheTest});
  EXPECT_EQ(code, 0) << "the grandchild got no SIGTERM: the end waited out the grace (or 1-3: the copy's setup failed)";
}

// A second stop skips what is left of the grace: what ignores SIGTERM is killed at once.
TEST(ProcessTree, AHurriedEndKillsWithoutWaitingOutTheGrace) {
  int asked = 0;
  const auto code = endInACopy(
      "(trap '' TERM; exec sleep 600) </dev/null >/dev/null 2>&1 & "
      "while [ \"$(cat /proc/$!/comm)\" != sleep ]; do sleep 0.01; done",
                               {.grace = kLongerThanTheTest, .hurry = [&] { return ++asked > 2; }});
  EXPECT_EQ(code, 0) << "the end waited out the grace";
}

// A grace as long as a duration can be is still a grace: it does not wrap around to none, and
// the end waits (asking between its rounds whether to hurry) instead of killing at once.
TEST(ProcessTree, AGraceBeyondTheClocksReachIsNoneTooShort) {
  const auto code = mobrel::testing::runInForkedCopy(
      [] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
        const pid_t started = startShell(
            "(trap '' TERM; exec sleep 600) </dev/null >/dev/null 2>&1 & "
            "while [ \"$(cat /proc/$!/comm)\" != sleep ]; do sleep 0.01; done");
        if (started <= 0) return 2;
        ::waitpid(started, nullptr, 0);
        int asked = 0;
        endEveryChild({.grace = std::chrono::milliseconds::max(), .hurry = [&] { return ++asked > 5; }});
        if (!noChildLeft()) return 3;
        return asked > 5 ? 0 : 4;
      },
      mobrel::testing::kTestTimeout);
  EXPECT_EQ(code, 0) << "4: the grace wrapped around to none (1-3: the copy's setup failed)";
}

// The shell line of a chain that grows a level (a new shell) as fast as it can, to 2000
// levels, each link ignoring SIGTERM and SIGHUP and staying to wait for the next: ending a
// level per round of an end takes far longer than a test may.
constexpr const char* kGrowingChain =
    R"(S='n=$1; [ "$n" -gt 2000 ] && exec sleep 600; sh -c "$0" "$0" $((n + 1)) & wait'; )"
    R"(trap '' TERM HUP; sh -c "$S" "$S" 0 </dev/null >/dev/null 2>&1)";

// Stopped member by member, a chain that keeps growing is ended.
TEST(ProcessTree, AChainThatKeepsGrowingIsEnded) {
  const auto code = endInACopy((std::string(kGrowingChain) + " & sleep 0.5").c_str(), {.grace = 200ms});
  EXPECT_EQ(code, 0) << "the chain outgrew the end";
}

// A child that this process may not signal (root's, below a copy that became nobody) is left
// alone and named once, and the end does not wait for it.
TEST(ProcessTree, AChildThatMayNotBeSignalledIsNamedOnceAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to leave a child of root's below an unprivileged process";
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const auto code = mobrel::testing::runInForkedCopy(
      [&] {
        ::close(pids[0]);
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
        const pid_t root = startShell("exec sleep 600");
        if (root <= 0) return 2;
        (void)::write(pids[1], &root, sizeof root);
        while (readProcFile("/proc/" + std::to_string(root) + "/comm") != "sleep\n") std::this_thread::sleep_for(1ms);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 3;
        const pid_t own = startShell("exec sleep 600");
        if (own <= 0) return 2;
        std::vector<UnendedProcess> named;
        endEveryChild({.grace = kLongerThanTheTest, .leftAlone = [&](const UnendedProcess& p) { named.push_back(p); }});
        if (!gone(own)) return 4;
        if (named.size() != 1 || named[0].pid != root || named[0].command != "sleep" || named[0].reason.empty()) return 5;
        return 0;
      },
      mobrel::testing::kTestTimeout);
  ::close(pids[1]);
  pid_t root = 0;
  const bool told = ::read(pids[0], &root, sizeof root) == sizeof root;
  ::close(pids[0]);
  EXPECT_EQ(code, 0) << "3: no unprivileged user, 4: the own child was not ended, 5: not named once; none: it waited";
  ASSERT_TRUE(told);
  EXPECT_FALSE(gone(root)) << "the child that may not be signalled was ended after all";
  ::kill(root, SIGKILL);
}

// In a PID namespace that sees another's /proc nothing can be told apart: nothing is signalled,
// and the end waits for the grace at most, not for a child that keeps running.
TEST(ProcessTree, WhereProcIsAnotherNamespacesTheEndWaitsNoLongerThanItsGrace) {
  const auto code = mobrel::testing::runInForkedCopy(
      [] {
        if (::unshare(CLONE_NEWPID) != 0) return 10;
        const pid_t first = ::fork();
        if (first < 0) return 11;
        if (first == 0) {
          // The namespace's first process, under the host's /proc; gone with the copy (an end
          // that waits on is the copy's timeout then).
          (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
          if (procShowsThisProcess()) ::_exit(12);
          const pid_t child = startShell("trap '' TERM; exec sleep 600");
          if (child <= 0) ::_exit(13);
          endEveryChild({.grace = 300ms});
          ::_exit(gone(child) ? 14 : 0);
        }
        int status = 0;
        ::waitpid(first, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 15;
      },
      mobrel::testing::kTestTimeout);
  if (code == 10) GTEST_SKIP() << "no new PID namespace may be made here";
  EXPECT_EQ(code, 0) << "none: the end waited on; 14: a child was signalled";
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::platform
