#include "MobrelConnectorKit/transports/child_process.hpp"

#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "testing/forked_copy.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::runCo;

constexpr const char* kShell = "/bin/sh";

Awaitable<std::string> readAll(ChildProcess::Pipe& pipe) {
  std::string out;
  while (auto chunk = co_await readChunk(pipe)) out += *chunk;
  co_return out;
}

// Reads until `text` has arrived (the child's "I am ready" line).
Awaitable<std::string> readUntil(ChildProcess::Pipe& pipe, std::string_view text) {
  std::string out;
  while (out.find(text) == std::string::npos) {
    auto chunk = co_await readChunk(pipe);
    if (!chunk) break;
    out += *chunk;
  }
  co_return out;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "child-process-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<ChildProcess> shell(std::string script, SpawnOptions options = {}) {
    options.executable = kShell;
    options.arguments = {"-c", std::move(script)};
    return spawnProcess(io_.get_executor(), std::move(options));
  }

  boost::asio::io_context io_;
  fs::path dir_;
};

TEST_F(ChildProcessTest, RunsAProgramWithSeparateArgumentsAndReportsItsExitCode) {
  runCo(io_, [&]() -> Awaitable<void> {
    // The argument with shell syntax reaches the child as one plain argv element.
    auto child = spawnProcess(io_.get_executor(), {.executable = kShell,
                                                   .arguments = {"-c", "printf '%s|' \"$@\"; exit 3", "sh",
                                                                 "a b", "$(echo no)", "; rm -rf x"}});
    EXPECT_GT(child->pid(), 0);
    EXPECT_EQ(co_await readAll(*child->standardOutput()), "a b|$(echo no)|; rm -rf x|");
    const ExitStatus status = co_await child->wait();
    EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::exited, 3}));
    EXPECT_EQ(status.shellStatus(), 3);
    EXPECT_EQ(child->exitStatus(), status);
    // Waiting again gives the same status at once.
    EXPECT_EQ(co_await child->wait(), status);
  });
}

TEST_F(ChildProcessTest, ExecFailuresAreClearErrors) {
  const fs::path notExecutable = dir_ / "plain.txt";
  std::ofstream(notExecutable) << "just text\n";
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path notAProgram = dir_ / "garbage";
  std::ofstream(notAProgram) << "\x01\x02\x03 not an ELF file";
  fs::permissions(notAProgram, fs::perms::owner_all);

  struct Case {
    std::string executable;
    int code;
  };
  const Case cases[] = {
      {(dir_ / "missing").string(), ENOENT},
      {notExecutable.string(), EACCES},
      {notAProgram.string(), ENOEXEC},
      {dir_.string(), EACCES},  // a folder
      {"sh", ENOENT},           // no search path lookup, no relative paths
  };
  for (const Case& c : cases) {
    try {
      spawnProcess(io_.get_executor(), {.executable = c.executable});
      ADD_FAILURE() << c.executable << " started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.code(), c.code) << c.executable << ": " << e.what();
      EXPECT_EQ(e.executable(), c.executable);
      EXPECT_NE(std::string(e.what()).find(c.executable), std::string::npos);
    }
  }
  try {
    shell("exit 0", {.workingDirectory = dir_ / "no-such-folder"});
    ADD_FAILURE() << "started in a missing folder";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("working directory"), std::string::npos) << e.what();
  }
}

TEST_F(ChildProcessTest, EnvironmentAndWorkingDirectory) {
  runCo(io_, [&]() -> Awaitable<void> {
    auto child = shell("printf '%s|%s|' \"$FOO\" \"${HOME-unset}\"; pwd",
                       {.environment = std::map<std::string, std::string>{{"FOO", "bar baz"}}, .workingDirectory = dir_});
    EXPECT_EQ(co_await readAll(*child->standardOutput()), "bar baz|unset|" + dir_.string() + "\n");
    EXPECT_TRUE((co_await child->wait()).succeeded());
  });
}

TEST_F(ChildProcessTest, ChildStartsWithOnlyItsStandardDescriptorsAndCleanSignals) {
  // A descriptor opened without close-on-exec, a blocked signal and an ignored SIGPIPE in
  // the parent must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  // SIGPIPE is ignored in this process (the spawner sees to it); the child gets it back.
  ::signal(SIGPIPE, SIG_IGN);

  std::string output;
  runCo(io_, [&]() -> Awaitable<void> {
    auto child = shell("if [ -e /proc/self/fd/" + std::to_string(leaked) +
                       " ]; then echo leaked; else echo closed; fi; "
                       "while read -r name value; do case $name in SigBlk:|SigIgn:) echo \"$name $value\";; esac; "
                       "done < /proc/self/status");
    output = co_await readAll(*child->standardOutput());
    co_await child->wait();
  });
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Signals 32 and up belong to the C library's threads and real-time use; the standard ones
  // must all be unblocked and at their default action.
  std::istringstream lines(output);
  std::string fd, blockedName, blocked, ignoredName, ignored;
  lines >> fd >> blockedName >> blocked >> ignoredName >> ignored;
  EXPECT_EQ(fd, "closed");
  EXPECT_EQ(blockedName, "SigBlk:");
  EXPECT_EQ(std::stoull(blocked, nullptr, 16) & 0x7fffffffull, 0u) << output;
  EXPECT_EQ(ignoredName, "SigIgn:");
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffull, 0u) << output;
}

TEST_F(ChildProcessTest, StdioModes) {
  runCo(io_, [&]() -> Awaitable<void> {
    auto child = shell("read line; echo \"got $line\"; echo oops >&2; exit 0",
                       {.stdio = {.input = Stdio::pipe, .output = Stdio::pipe, .error = Stdio::pipe}});
    co_await boost::asio::async_write(*child->standardInput(), boost::asio::buffer(std::string("ping\n")),
                                      boost::asio::use_awaitable);
    child->standardInput().reset();
    EXPECT_EQ(co_await readAll(*child->standardOutput()), "got ping\n");
    EXPECT_EQ(co_await readAll(*child->standardError()), "oops\n");
    co_await child->wait();

    auto quiet = shell("read line; echo \"[$line]\"", {.stdio = {.input = Stdio::null, .error = Stdio::null}});
    EXPECT_FALSE(quiet->standardInput().has_value());
    EXPECT_FALSE(quiet->standardError().has_value());
    EXPECT_EQ(co_await readAll(*quiet->standardOutput()), "[]\n");
    co_await quiet->wait();
  });
}

TEST_F(ChildProcessTest, AnOpenedFileCanBeTheChildsInputAndIsReopenedThroughProcSelf) {
  const auto path = dir_ / "input.txt";
  { std::ofstream(path) << "the opened file"; }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The name goes away: the child still reads the very file that was opened.
  fs::remove(path);
  runCo(io_, [&]() -> Awaitable<void> {
    auto child = shell("cat /proc/self/fd/0; echo; cat", {.inputDescriptor = fd});
    EXPECT_FALSE(child->standardInput().has_value());
    EXPECT_EQ(co_await readAll(*child->standardOutput()), "the opened file\nthe opened file");
    EXPECT_TRUE((co_await child->wait()).succeeded());
  });
  ::close(fd);
}

// A pseudo-terminal's shell, or a dev server: a session of its own, both output streams on
// one descriptor (their order kept).
TEST_F(ChildProcessTest, AChildCanLeadASessionOfItsOwnAndShareOneDescriptorForItsOutput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  runCo(io_, [&]() -> Awaitable<void> {
    // Fields 6 and 5 of the shell's stat line: its session and its group.
    auto child = shell("echo out; echo err >&2; echo out2; awk '{print $6 \":\" $5}' /proc/$$/stat",
                       {.stdio = {.input = Stdio::null},
                        .outputDescriptor = fds[1],
                        .errorDescriptor = fds[1],
                        .processGroup = ProcessGroup::session});
    ::close(fds[1]);
    EXPECT_TRUE(child->ownsProcessGroup());
    EXPECT_FALSE(child->standardOutput().has_value());
    EXPECT_FALSE(child->standardError().has_value());
    const auto status = co_await child->wait();
    EXPECT_TRUE(status.succeeded()) << status.description();
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    const std::string pid = std::to_string(child->pid());
    EXPECT_EQ(seen, "out\nerr\nout2\n" + pid + ":" + pid + "\n");
  });
  ::close(fds[0]);
}

TEST_F(ChildProcessTest, StopEndsAPoliteChildWithSIGTERM) {
  auto clock = std::make_shared<ManualClock>();
  runCo(io_, [&]() -> Awaitable<void> {
    auto child = shell("echo ready; read x", {.clock = clock});
    co_await readUntil(*child->standardOutput(), "ready");
    const ExitStatus status = co_await child->stop();
    EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::signaled, SIGTERM}));
    EXPECT_EQ(status.shellStatus(), 128 + SIGTERM);
  });
}

TEST_F(ChildProcessTest, StopKillsAChildThatIgnoresSIGTERMAfterTheGracePeriod) {
  auto clock = std::make_shared<ManualClock>();
  runCo(io_, [&]() -> Awaitable<void> {
    auto child = shell("trap '' TERM; echo ready; read x", {.clock = clock});
    co_await readUntil(*child->standardOutput(), "ready");
    auto stopping = boost::asio::co_spawn(io_, child->stop(std::chrono::seconds(5)), boost::asio::use_awaitable);
    boost::asio::co_spawn(io_, [&]() -> Awaitable<void> {
      co_await clock->waitForSleepers(1);
      EXPECT_FALSE(child->tryReap().has_value());  // still running: SIGTERM was ignored
      clock->advance(std::chrono::seconds(5));
    }, boost::asio::detached);
    const ExitStatus status = co_await std::move(stopping);
    EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  });
}

TEST_F(ChildProcessTest, OwnProcessGroupLetsStopReachDescendants) {
  auto clock = std::make_shared<ManualClock>();
  runCo(io_, [&]() -> Awaitable<void> {
    // The grandchild holds the output pipe open; end of file proves it is gone too.
    auto child = shell("sleep 1000 & echo ready; wait", {.processGroup = ProcessGroup::own, .clock = clock});
    EXPECT_TRUE(child->ownsProcessGroup());
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    co_await readUntil(*child->standardOutput(), "ready");
    co_await child->stop();
    co_await readAll(*child->standardOutput());
  });
}

TEST_F(ChildProcessTest, ReleasingTheOwnerKillsAndReapsTheChild) {
  pid_t pid = 0;
  {
    auto child = shell("read x");
    pid = child->pid();
    EXPECT_TRUE(::kill(pid, 0) == 0);
  }
  // Reaped already: neither a zombie nor a running process is left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildProcessTest, WritingToAnExitedChildIsAnErrorNotASignal) {
  runCo(io_, [&]() -> Awaitable<void> {
    auto child = shell("exit 0");
    co_await child->wait();
    try {
      co_await boost::asio::async_write(*child->standardInput(), boost::asio::buffer(std::string("late\n")),
                                        boost::asio::use_awaitable);
      ADD_FAILURE() << "wrote to a closed pipe";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::broken_pipe);
    }
  });
}

TEST_F(ChildProcessTest, SeveralWaitersSeeTheSameExit) {
  runCo(io_, [&]() -> Awaitable<void> {
    auto child = shell("read x; exit 7");
    // Both waits are parked on the pidfd before the child ends.
    auto first = OneShotContinuation<ExitStatus>::make();
    auto second = OneShotContinuation<ExitStatus>::make();
    const std::shared_ptr<OneShotContinuation<ExitStatus>> boxes[] = {first, second};
    for (const auto& box : boxes) {
      boost::asio::co_spawn(io_, child->wait(), [box](std::exception_ptr, ExitStatus status) { box->resumeReturning(status); });
    }
    co_await boost::asio::post(io_, boost::asio::use_awaitable);
    EXPECT_FALSE(first->isFinished());
    child->standardInput().reset();  // end of file lets `read` return
    const ExitStatus a = co_await first->value();
    const ExitStatus b = co_await second->value();
    EXPECT_EQ(a.value, 7);
    EXPECT_EQ(b.value, 7);
    child->signal(SIGKILL);  // after the reap: nothing is sent to a reused pid
  });
}

// In a copy of the process, outside any coroutine: start `sh -c "exit <code>"` and wait for
// it by polling. The copy's answer: 0 when the child ran and gave the code back.
int runsAChildInTheCopy(int code) {
  boost::asio::io_context io;
  auto child = spawnProcess(io.get_executor(), {.executable = kShell,
                                                .arguments = {"-c", "exit " + std::to_string(code)},
                                                .stdio = {.input = Stdio::null, .output = Stdio::null,
                                                          .error = Stdio::null}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!child->tryReap()) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return child->exitStatus() == ExitStatus{ExitStatus::Kind::exited, code} ? 0 : 4;
}

// A library that forks and then starts a program: the copy has no spawner thread of the
// parent's (only the forking thread is copied), and must not wait for one for good. Here the
// forks come while another thread keeps spawning, so that some find its locks held.
TEST_F(ChildProcessTest, ACopyMadeByForkStartsChildrenOfItsOwn) {
  std::atomic<bool> stop{false};
  std::thread spawning([&] {
    boost::asio::io_context io;
    while (!stop) {
      auto child = spawnProcess(io.get_executor(), {.executable = "/bin/true",
                                                    .stdio = {.input = Stdio::null, .output = Stdio::null,
                                                              .error = Stdio::null},
                                                    .processGroup = ProcessGroup::own});
      // Reaped, not dropped: dropping logs, and a copy forked amid a log line could not log.
      while (!child->tryReap()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int copy = 0; copy < 5; ++copy) {
    const auto outcome =
        mobrel::testing::runInForkedCopy([] { return runsAChildInTheCopy(7); }, mobrel::testing::kTestTimeout);
    if (outcome != 0) {
      ADD_FAILURE() << "copy " << copy << " answered " << outcome.value_or(-1) << " (-1: it hung or was killed)";
      break;
    }
  }
  stop = true;
  spawning.join();
  EXPECT_EQ(runsAChildInTheCopy(5), 0) << "the parent still spawns";
}

// The spawner thread cannot be made (here: no process or thread may be added under this
// user): that is a SpawnError like any other failed start, and the next spawn, once threads
// can be made again, starts it. It runs in a copy, whose spawner is made at its first spawn.
TEST_F(ChildProcessTest, ASpawnerThatCannotStartIsASpawnErrorAndTheNextSpawnStartsIt) {
  const auto outcome = mobrel::testing::runInForkedCopy(
      [] {
        // Root may exceed the limit: become nobody for it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
        const rlimit none{.rlim_cur = 0, .rlim_max = limit.rlim_max};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 12;
        try {
          (void)runsAChildInTheCopy(7);
          std::fprintf(stderr, "started a child without a spawner thread\n");
          return 13;
        } catch (const SpawnError& error) {
          if (error.code() != EAGAIN || error.executable() != kShell ||
              std::string_view(error.what()).find("spawner thread") == std::string_view::npos) {
            std::fprintf(stderr, "unexpected SpawnError: %s\n", error.what());
            return 14;
          }
        }
        const rlimit restored{.rlim_cur = limit.rlim_max, .rlim_max = limit.rlim_max};
        if (::setrlimit(RLIMIT_NPROC, &restored) != 0) return 15;
        return runsAChildInTheCopy(7);
      },
      mobrel::testing::kTestTimeout);
  EXPECT_EQ(outcome, 0);
}

}  // namespace
}  // namespace mobrel::kit
