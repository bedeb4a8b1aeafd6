#include "shell/process_keeper.hpp"

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "platform/process_tree.hpp"
#include "testing/forked_copy.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace mobrel::shell {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;

// Runs `script` through the kit's spawner (as the agent starts its children) and gives the
// pid it printed on its first line; the shell itself is reaped.
pid_t pidPrintedBy(boost::asio::io_context& io, const std::string& script) {
  auto shell = kit::spawnProcess(io.get_executor(), {.executable = "/bin/sh",
                                                     .arguments = {"-c", script},
                                                     .stdio = {.input = kit::Stdio::null, .output = kit::Stdio::pipe,
                                                               .error = kit::Stdio::null}});
  std::string text;
  mobrel::testing::runCo(io, [&]() -> kit::Awaitable<void> {
    while (text.find('\n') == std::string::npos) {
      auto chunk = co_await kit::readChunk(*shell->standardOutput());
      if (!chunk) break;
      text += *chunk;
    }
    co_await shell->wait();
  });
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// How many of `runs` children started by `start` (which gives the status it got back) did not
// come back with exit code `code`.
template <class Start>
int wrongStatuses(int runs, int code, Start start) {
  int wrong = 0;
  for (int run = 0; run < runs; ++run) {
    const int status = start();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != code) ++wrong;
  }
  return wrong;
}

// How the command was given SIGCHLD: at its default action, or ignored (`env
// --ignore-signal=CHLD`, a Python parent that ignores it), which an exec keeps.
enum class ChildSignal { atItsDefault, ignored };

class ProcessKeeperStartTest : public ::testing::TestWithParam<ChildSignal> {};

// In a process that runs as the agent does, below its keeper, while orphans are handed over and
// end all the time: the children that library code starts and waits for itself (the C
// library's system() and popen(), GLib's g_spawn_sync) get their own exit status, every time.
// The orphans go to the keeper, which reaps them as they end, and one still running when the
// agent ends is ended by the keeper, which then ends itself with the agent's status: with
// SIGCHLD inherited ignored too.
TEST_P(ProcessKeeperStartTest, ChildrenOfLibrariesKeepTheirStatusWhileOrphansGoToTheKeeper) {
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const auto outcome = mobrel::testing::runInForkedCopy(
      [&] {
        ::close(pids[0]);
        if (GetParam() == ChildSignal::ignored) ::signal(SIGCHLD, SIG_IGN);
        const pid_t keeper = runUnderKeeper();  // the copy keeps; this is the agent
        if (keeper == ::getpid()) return 10;
        std::atomic<bool> done{false};
        std::thread orphans([&] {
          boost::asio::io_context io;
          while (!done) {
            auto parent = kit::spawnProcess(io.get_executor(), {.executable = "/bin/sh",
                                                                .arguments = {"-c", "sleep 0.01 & sleep 0.02 & exit 0"},
                                                                .stdio = {.input = kit::Stdio::null,
                                                                          .output = kit::Stdio::null,
                                                                          .error = kit::Stdio::null}});
            while (!parent->tryReap()) std::this_thread::sleep_for(1ms);
          }
        });
        int wrong = wrongStatuses(200, 3, [] { return std::system("exit 3"); });
        wrong += wrongStatuses(200, 4, [] {
          FILE* pipe = ::popen("exit 4", "r");
          return pipe ? ::pclose(pipe) : -1;
        });
        wrong += wrongStatuses(200, 5, [] {
          char shell[] = "/bin/sh", dashC[] = "-c", line[] = "exit 5";
          char* argv[] = {shell, dashC, line, nullptr};
          int status = -1;
          GError* error = nullptr;
          if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status, &error)) {
            g_error_free(error);
            return -1;
          }
          return status;
        });
        done = true;
        orphans.join();
        if (wrong != 0) {
          std::fprintf(stderr, "%d children of libraries lost their status\n", wrong);
          return 1;
        }

        boost::asio::io_context io;
        // Handed to the keeper, not to the agent, and reaped there as it ends.
        const pid_t ending = pidPrintedBy(io, "sleep 1 & echo $!");
        const auto stat = platform::readProcessStat(ending);
        if (!stat || stat->parent != keeper) return 2;
        bool reaped = false;
        mobrel::testing::runCo(io, [&]() -> kit::Awaitable<void> {
          reaped = co_await mobrel::testing::eventually([&] { return !platform::readProcessStat(ending); });
        });
        if (!reaped) return 3;
        // Still running when the agent ends: the keeper ends it.
        const pid_t left = pidPrintedBy(io, "sleep 600 & echo $!");
        if (left <= 0 || ::write(pids[1], &left, sizeof left) != sizeof left) return 4;
        return 0;
      },
      4 * mobrel::testing::kTestTimeout);
  ::close(pids[1]);
  pid_t left = 0;
  const bool told = ::read(pids[0], &left, sizeof left) == sizeof left;
  ::close(pids[0]);
  if (outcome == 10) GTEST_SKIP() << "the kernel makes no subreaper here";
  EXPECT_EQ(outcome, 0) << "1: a library's child lost its status, 2: an orphan was not the keeper's, 3: it was not "
                           "reaped, 4: no orphan was left; none: the keeper did not end with the agent";
  ASSERT_TRUE(told);
  EXPECT_TRUE(::kill(left, 0) != 0 && errno == ESRCH) << "the orphan left running outlived the keeper";
  if (::kill(left, 0) == 0) ::kill(left, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Started, ProcessKeeperStartTest,
                         ::testing::Values(ChildSignal::atItsDefault, ChildSignal::ignored),
                         [](const ::testing::TestParamInfo<ChildSignal>& info) {
                           return info.param == ChildSignal::ignored ? "WithSigchldIgnored" : "WithSigchldAtItsDefault";
                         });

// The grace is a whole number of milliseconds up to ten minutes; a longer one, however many
// digits it has, is ten minutes, and anything else the default.
TEST(ProcessKeeperTest, TheStopGraceIsBounded) {
  struct Case {
    const char* text;
    std::chrono::milliseconds grace;
    bool warned;
  };
  const Case cases[] = {
      {nullptr, 2000ms, false},
      {"0", 0ms, false},
      {"500", 500ms, false},
      {"000750", 750ms, false},
      {"600000", 600000ms, false},
      {"600001", 600000ms, true},
      {"99999999999999999999", 600000ms, true},
      {"-5", 2000ms, true},
      {"", 2000ms, true},
      {"2s", 2000ms, true},
      {" 100", 2000ms, true},
  };
  for (const auto& [text, grace, warned] : cases) {
    const auto setting = stopGraceFrom(text);
    EXPECT_EQ(setting.grace, grace) << (text ? text : "(unset)");
    EXPECT_EQ(setting.warning.has_value(), warned) << (text ? text : "(unset)");
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::shell
