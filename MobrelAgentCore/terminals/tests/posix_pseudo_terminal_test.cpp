#include "MobrelAgentCore/terminals/posix_pseudo_terminal.hpp"
#include "MobrelAgentCore/terminals/tests/terminal_test_support.hpp"

#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "testing/forked_copy.hpp"
#include "testing/recorded_child_groups.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace mobrel::core::terminaltest;
using mobrel::testing::eventually;
using mobrel::testing::runCo;

class POSIXPseudoTerminalTest : public ::testing::Test {
 protected:
  boost::asio::io_context& io = terminaltest::terminalTestIo();
};

TEST_F(POSIXPseudoTerminalTest, AMissingHelperFailsAtTheTrampolineStep) {
  try {
    POSIXPseudoTerminal::spawn(shellLaunch("true"), "/nonexistent/mobrel");
    FAIL() << "spawned";
  } catch (const PseudoTerminalError& error) {
    EXPECT_EQ(error.step(), "trampoline");
    EXPECT_EQ(error.code(), ENOENT);
    EXPECT_EQ(std::string(error.what()), std::string("trampoline: ") + std::strerror(ENOENT));
  }
  EXPECT_FALSE(PseudoTerminals::posixFactory("/nonexistent/mobrel"));
  EXPECT_FALSE(PseudoTerminals::posixFactory("/tmp"));
  EXPECT_TRUE(PseudoTerminals::posixFactory(MOBREL_PTY_HELPER));
}

TEST_F(POSIXPseudoTerminalTest, AnUnenterableDirectoryFailsTheSpawnItself) {
  try {
    spawnTerminal(shellLaunch("true", "/nonexistent-directory"));
    FAIL() << "spawned";
  } catch (const PseudoTerminalError& error) {
    EXPECT_EQ(error.step(), "spawn");
    EXPECT_EQ(error.code(), ENOENT);
  }
}

TEST_F(POSIXPseudoTerminalTest, AMissingProgramPrintsTheExecMessageAndExits127) {
  auto terminal = spawnTerminal({.executable = "/nonexistent/program",
                                 .arguments = {"program"},
                                 .directory = "/tmp",
                                 .environment = plainEnvironment()});
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const std::string seen = co_await readAll(*terminal);
    EXPECT_NE(seen.find("mobrel: exec /nonexistent/program failed: No such file or directory\r"), std::string::npos)
        << seen;
    EXPECT_EQ(co_await terminal->waitExit(), 127);
  });
}

TEST_F(POSIXPseudoTerminalTest, ExitCodesAndSignals) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"exit 3", 3}, {"kill -KILL $$", 137}, {"kill -HUP $$", 129}, {"true", 0}};
  for (const auto& [script, code] : cases) {
    auto terminal = spawnTerminal(shellLaunch(script));
    runCo(io, [&]() -> boost::asio::awaitable<void> {
      EXPECT_EQ(co_await terminal->waitExit(), code) << script;
      // Called again after the exit: the stored code at once.
      EXPECT_EQ(co_await terminal->waitExit(), code) << script;
      co_await readAll(*terminal);
    });
  }
}

TEST_F(POSIXPseudoTerminalTest, TheProgramHasOnlyTheTerminalAndItIsTheControllingOne) {
  // A descriptor the parent leaves inheritable must still not reach the shell.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  auto terminal = spawnTerminal(shellLaunch(
      "for n in $(seq 0 64); do [ -e /proc/$$/fd/$n ] && printf 'FD%s ' $n; done; "
      "(exec 9</dev/tty) && echo CTTY-OK; ps -o sid= -o pgid= -p $$ | tr -s ' ' ':'; echo PID-$$; echo END"));
  ::close(leak[0]);
  ::close(leak[1]);
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const std::string seen = co_await readAll(*terminal);
    EXPECT_NE(seen.find("FD0 FD1 FD2 CTTY-OK"), std::string::npos) << seen;
    // The child leads a session of its own.
    const std::string pid = std::to_string(terminal->pid());
    EXPECT_NE(seen.find(pid + ":" + pid), std::string::npos) << seen;
    EXPECT_EQ(co_await terminal->waitExit(), 0);
  });
}

TEST_F(POSIXPseudoTerminalTest, InputReachesTheShellAndResizeReachesStty) {
  auto terminal = spawnTerminal(shellLaunch("exec /bin/sh", "/tmp", 80, 24));
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    std::string seen;
    EXPECT_TRUE(terminal->write(bytesOf("stty size; echo got-$((6*7))\n")));
    EXPECT_TRUE(co_await readUntil(*terminal, seen, "got-42"));
    EXPECT_NE(seen.find("24 80"), std::string::npos) << seen;
    terminal->resize(132, 41);
    seen.clear();
    EXPECT_TRUE(terminal->write(bytesOf("stty size; echo sized\n")));
    EXPECT_TRUE(co_await readUntil(*terminal, seen, "41 132"));
    EXPECT_TRUE(terminal->write(bytesOf("exit 5\n")));
    EXPECT_EQ(co_await terminal->waitExit(), 5);
    co_await readAll(*terminal);
    // After the read loop ended input is dropped but reported taken, and resizes do nothing.
    EXPECT_TRUE(terminal->write(bytesOf("late")));
    terminal->resize(10, 10);
  });
}

TEST_F(POSIXPseudoTerminalTest, InputBeyondTheBacklogIsRefused) {
  // The program never reads, so the first megabyte stays pending.
  auto terminal = spawnTerminal(shellLaunch("exec sleep 30"));
  EXPECT_TRUE(terminal->write({}));
  EXPECT_TRUE(terminal->write(TerminalBytes(PseudoTerminalLimits::pendingInput, 'a')));
  EXPECT_FALSE(terminal->write(TerminalBytes(1, 'b')));
  terminal->hangUp();
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    co_await readAll(*terminal);
    co_await terminal->waitSwept();
    EXPECT_EQ(co_await terminal->waitExit(), 129);
  });
}

TEST_F(POSIXPseudoTerminalTest, TwoHangUpsStartOneSweepThatEndsEveryGroupOfTheSession) {
  // A background job that ignores the hang-up: it gets SIGHUP and SIGCONT, then SIGKILL.
  auto terminal = spawnTerminal(shellLaunch("trap '' HUP; sleep 60 & echo JOB-$!; wait"));
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    std::string seen;
    EXPECT_TRUE(co_await readUntil(*terminal, seen, "\n"));
    const auto at = seen.find("JOB-");
    if (at == std::string::npos) {
      ADD_FAILURE() << seen;
      co_return;
    }
    const pid_t job = std::stoi(seen.substr(at + 4));
    const auto start = std::chrono::steady_clock::now();
    terminal->hangUp();
    terminal->hangUp();
    co_await terminal->waitSwept();
    co_await terminal->waitSwept();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_TRUE(co_await eventually([&] { return processGone(job); }));
    EXPECT_EQ(co_await terminal->waitExit(), 137);
  });
}

TEST_F(POSIXPseudoTerminalTest, AHangUpAfterTheShellExitedStillSweepsItsBackgroundJobs) {
  // The job has a process group of its own and keeps the terminal open after the shell exits.
  auto terminal = spawnTerminal(shellLaunch("perl -e 'setpgrp(0, 0); sleep 60' & echo JOB-$!; sleep 0.3; exit 0"));
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    std::string seen;
    EXPECT_TRUE(co_await readUntil(*terminal, seen, "\n"));
    const pid_t job = std::stoi(seen.substr(seen.find("JOB-") + 4));
    EXPECT_EQ(co_await terminal->waitExit(), 0);
    EXPECT_FALSE(processGone(job));
    terminal->hangUp();
    co_await terminal->waitSwept();
    EXPECT_TRUE(co_await eventually([&] { return processGone(job); }));
    co_await readAll(*terminal);
  });
}

// A subreaper of the terminals' jobs (the agent once its keeper is gone): a job whose shell went
// first is handed to it and, once ended, is its zombie until reaped. The sweep is not held by it: with a grace
// longer than the test's whole wait, the sweep still ends, while the zombie is there. In a
// copy, which is the subreaper and reaps no orphan.
TEST_F(POSIXPseudoTerminalTest, ASweepThatMeetsAZombieEndsAtOnce) {
  const auto outcome = mobrel::testing::runInForkedCopy(
      [] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
        boost::asio::io_context copyIo;
        // The job ignores the hang-up and ends at the end of a pipe that only its parent
        // writes to, so it ends as its parent goes on SIGHUP and cannot be reaped by it.
        auto launch = shellLaunch("");
        launch.executable = "/usr/bin/perl";
        launch.arguments = {"perl", "-e", R"(pipe(my $r, my $w) or die; my $job = fork(); die unless defined $job;
if ($job == 0) { $SIG{HUP} = "IGNORE"; close $w; my $b; 1 while sysread($r, $b, 1); exit 0 }
close $r; print "ready\n"; sleep 600;)"};
        auto terminal = POSIXPseudoTerminal::spawn(launch, MOBREL_PTY_HELPER, 2 * mobrel::testing::kTestTimeout);
        int answer = 0;
        runCo(copyIo, [&]() -> boost::asio::awaitable<void> {
          std::string seen;
          if (!co_await readUntil(*terminal, seen, "ready")) answer = 2;
          terminal->hangUp();
          co_await readAll(*terminal);
          co_await terminal->waitExit();
          co_await terminal->waitSwept();
        });
        if (answer != 0) return answer;
        // The job ended and is this process's zombie (the shell was reaped by the terminal).
        siginfo_t ended{};
        if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) return 3;
        return 0;
      },
      2 * mobrel::testing::kTestTimeout);
  EXPECT_EQ(outcome, 0) << "1: no subreaper, 2: the shell did not start, 3: no zombie was met, "
                           "99: the sweep waited on the zombie";
}

// The terminal's shell is one of the agent's children like any other: recorded while it runs,
// so that one left by a killed agent is ended by the next start (and gets SIGKILL with it).
TEST_F(POSIXPseudoTerminalTest, TheShellsSessionIsRecordedUntilItIsReaped) {
  std::string pattern = (std::filesystem::temp_directory_path() / "pty-record-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path record = std::filesystem::path(pattern) / "child-groups";
  kit::ChildGroupRecord::takeOver(record);
  auto terminal = spawnTerminal(shellLaunch("echo ready; exec sleep 30"));
  EXPECT_TRUE(mobrel::testing::recordedGroups(record).contains(terminal->pid()));
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    // Hung up once the shell runs on its terminal (before, the trampoline would find it gone).
    std::string seen;
    EXPECT_TRUE(co_await readUntil(*terminal, seen, "ready"));
    terminal->hangUp();
    co_await readAll(*terminal);
    co_await terminal->waitSwept();
    EXPECT_EQ(co_await terminal->waitExit(), 129);
  });
  EXPECT_FALSE(mobrel::testing::recordedGroups(record).contains(terminal->pid()));
  std::filesystem::remove_all(pattern);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
