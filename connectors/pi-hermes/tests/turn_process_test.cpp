// The per-turn child process over the scripted fake hermes: output and exit reporting, the
// forced end of a stream a grandchild holds open, and the escalation to SIGKILL.
#include "connectors/pi-hermes/hermes_process.hpp"
#include "connectors/pi-hermes/tests/pi_hermes_test_support.hpp"

#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace mobrel::connectors::pihermes {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::Awaitable;
using testing::eventually;
using testing::TempDirectory;

// Shared between the process callbacks and the test's coroutine, which may run on different
// threads, so every access takes the mutex. `exits` is a counter so that a second exit report
// cannot go unseen.
struct Observed {
  std::mutex mutex;
  std::string output;
  std::optional<std::int32_t> status;
  int exits = 0;
  std::chrono::steady_clock::time_point exitedAt;
};

class TurnProcessTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  TempDirectory root{"turn-process"};
  std::shared_ptr<Observed> observed = std::make_shared<Observed>();

  // Starts the fake program with the scenario named in its environment. The grace is the time from
  // terminate to SIGKILL; tests of a stubborn child shorten it to 300 ms.
  std::shared_ptr<TurnProcessHandle> launch(std::string scenario, std::chrono::milliseconds killGrace = std::chrono::seconds(5)) {
    TurnSubprocessLauncher launcher({.executor = io.get_executor(), .interruptSignal = SIGINT,
                                     .killGrace = std::chrono::duration_cast<kit::Clock::Duration>(killGrace)});
    TurnLaunchRequest request{.executable = MOBREL_FAKE_HERMES,
                              .arguments = {"chat", "-q", "x", "--format", "stream-json", "--in", root.path().string()},
                              .workingDirectory = root.path().string(),
                              .environment = {{"PATH", "/usr/bin:/bin"},
                                              {"FAKE_HERMES_SCENARIO", std::move(scenario)},
                                              {"FAKE_HERMES_PIDFILE", (root.path() / "grandchild.pid").string()}}};
    // The callbacks hold their own share of the record instead of `this`, so a late call cannot
    // reach a destroyed fixture.
    auto seen = observed;
    return launcher.launch(
        request,
        [seen](std::string_view chunk) {
          std::lock_guard lock(seen->mutex);
          seen->output.append(chunk);
        },
        [seen](std::int32_t status) {
          std::lock_guard lock(seen->mutex);
          seen->status = status;
          ++seen->exits;
          seen->exitedAt = std::chrono::steady_clock::now();
        });
  }
  bool exited() {
    std::lock_guard lock(observed->mutex);
    return observed->exits > 0;
  }
  // Two threads drive the io_context, and the time limit of 30 seconds turns a hang into a
  // failure.
  void run(std::function<Awaitable<void>()> body) {
    mobrel::testing::runCo(io, std::move(body), {.timeout = std::chrono::seconds(30), .threads = 2});
  }
  // Ended: no such process, or a zombie waiting for whoever adopted it.
  static bool gone(pid_t pid) {
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still does, so its
    // state is read from the third field of its stat file. If the process vanishes between the two
    // steps the state stays empty and the answer is false; the next poll then sees it gone.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    stat >> id >> name >> state;
    return state == "Z";
  }
};

TEST_F(TurnProcessTest, OutputThenExactlyOneExitReport) {
  run([&]() -> Awaitable<void> {
    auto handle = launch("ok");
    co_await handle->waitUntilReported();
    std::lock_guard lock(observed->mutex);
    // The report has been made by now, so the count, the status and the output can be checked
    // without polling.
    EXPECT_EQ(observed->exits, 1);
    EXPECT_EQ(observed->status, 0);
    EXPECT_NE(observed->output.find(R"("type":"result")"), std::string::npos);
  });
}

TEST_F(TurnProcessTest, AGrandchildHoldingTheOutputIsCutOffTwoSecondsAfterTheExit) {
  run([&]() -> Awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    auto handle = launch("grandchild");
    co_await handle->waitUntilReported();
    const auto waited = std::chrono::steady_clock::now() - started;
    // The wait is about two seconds; the lower bound leaves 100 ms of slack, the upper one allows
    // for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    std::ifstream in(root.path() / "grandchild.pid");
    pid_t grandchild = 0;
    in >> grandchild;
    EXPECT_GT(grandchild, 0);
    // EXPECT_GT does not stop the test. With 0 or less, kill would address a process group instead
    // of one process, and the wait below could not end properly.
    if (grandchild <= 0) co_return;
    // The grandchild was killed with the group; as the test process is not its parent, it may
    // linger as a zombie of init for a moment.
    co_await eventually([&] { return gone(grandchild); }, "the grandchild's end");
  });
}

TEST_F(TurnProcessTest, TerminateEscalatesToSigkillForAChildThatIgnoresIt) {
  run([&]() -> Awaitable<void> {
    auto handle = launch("stubborn", std::chrono::milliseconds(300));
    // Waiting for the first output makes sure the child is running before it gets the signal. The
    // lock is taken anew in each poll, so the output callback can get in between.
    co_await eventually([&] {
      std::lock_guard lock(observed->mutex);
      return !observed->output.empty();
    }, "the init line");
    handle->terminate();
    co_await handle->waitUntilReported();
    std::lock_guard lock(observed->mutex);
    // A child killed by a signal is reported with the bare signal number, 9 here, while one that
    // exits by itself after a signal gives 128 plus the number, such as 143.
    EXPECT_EQ(observed->status, SIGKILL);
  });
}

TEST_F(TurnProcessTest, AStoppedTurnLeavesNoProcessBehind) {
  run([&]() -> Awaitable<void> {
    auto handle = launch("leaves-worker", std::chrono::milliseconds(300));
    pid_t worker = 0;
    // The worker writes its pid at a time of its own, so the file is opened again in each poll
    // until it holds a positive number.
    co_await eventually([&] {
      std::ifstream(root.path() / "grandchild.pid") >> worker;
      return worker > 0;
    }, "the worker");
    handle->terminate();
    co_await handle->waitUntilReported();
    {
      // The block releases the lock before the next co_await. The coroutine may resume on the
      // other thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(observed->mutex);
      EXPECT_EQ(observed->status, 143);
    }
    // The child ended in time; the worker that ignored SIGTERM goes with the group's SIGKILL.
    co_await eventually([&] { return gone(worker); }, "the worker's end");
  });
}

TEST_F(TurnProcessTest, InterruptSendsTheAgentsSignal) {
  run([&]() -> Awaitable<void> {
    auto handle = launch("slow");
    // The interrupt must arrive in the middle of the answer, so the test waits for the first piece
    // of text.
    co_await eventually([&] {
      std::lock_guard lock(observed->mutex);
      return observed->output.find("partial") != std::string::npos;
    }, "the first text");
    handle->interrupt();
    co_await handle->waitUntilReported();
    std::lock_guard lock(observed->mutex);
    // 130 is 128 plus SIGINT's number 2, the signal set in the launcher's options.
    EXPECT_EQ(observed->status, 130);
    EXPECT_NE(observed->output.find("interrupted"), std::string::npos);
    // Nothing once it has exited.
    handle->interrupt();
    handle->terminate();
  });
}

// The group kill of a stopped turn comes after the kill grace, when the child itself may long
// have ended. Until that kill the child stays unreaped, so that its pid, the group's id,
// cannot have gone to another process whose group the kill would hit.
TEST_F(TurnProcessTest, AStoppedTurnsChildIsReapedOnlyAfterTheLastKillOfItsGroup) {
  // With this clock the grace passes only when the test moves it on, so the state before the kill
  // can be looked at without a race.
  auto manual = std::make_shared<kit::ManualClock>();
  const auto pidFile = root.path() / "child.pid";
  run([&]() -> Awaitable<void> {
    TurnSubprocessLauncher launcher({.executor = io.get_executor(), .clock = manual, .killGrace = std::chrono::seconds(5)});
    // The shell writes its pid, sets the trap and only then prints "started", so that word proves
    // the trap is in place. A shell runs a trap once its foreground command has ended, and the
    // short sleeps keep that delay small.
    TurnLaunchRequest request{.executable = "/bin/sh",
                              .arguments = {"-c", "echo $$ > '" + pidFile.string() +
                                                      "'; trap 'exit 143' TERM; echo started; while :; do sleep 0.1; done"},
                              .workingDirectory = root.path().string(),
                              .environment = {{"PATH", "/usr/bin:/bin"}}};
    auto seen = observed;
    auto handle = launcher.launch(
        request,
        [seen](std::string_view chunk) {
          std::lock_guard lock(seen->mutex);
          seen->output.append(chunk);
        },
        [seen](std::int32_t status) {
          std::lock_guard lock(seen->mutex);
          seen->status = status;
          ++seen->exits;
        });
    pid_t child = 0;
    // Both signs are needed: the pid to look the child up, and "started" because a SIGTERM before
    // the trap would end the shell without 143.
    co_await eventually([&] {
      std::lock_guard lock(observed->mutex);
      std::ifstream(pidFile) >> child;
      return child > 0 && observed->output.find("started") != std::string::npos;
    }, "the child's start");
    handle->terminate();
    // The report arrives while the manual clock stands still, so it does not wait for the group
    // kill.
    co_await handle->waitUntilReported();
    {
      std::lock_guard lock(observed->mutex);
      EXPECT_EQ(observed->status, 143);
    }
    std::string state;
    {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string id, name;
      stat >> id >> name >> state;
    }
    EXPECT_EQ(state, "Z") << "the ended child is kept unreaped while its group's kill is still to come";
    // The timer must already be waiting when the clock moves. If it started after the advance, its
    // five seconds would begin at the new time and never pass.
    co_await manual->waitForSleepers(1);
    manual->advance(std::chrono::seconds(5));
    // A zombie keeps its /proc entry until it is reaped, so the entry's end proves the reap. The
    // helper `gone` would not do here, as it counts a zombie as ended.
    co_await eventually([&] { return !fs::exists("/proc/" + std::to_string(child)); }, "the reap after the group kill");
  });
}

// The failure comes out of launch itself, so no callback is needed and both are null. The working
// directory exists, which leaves the missing program as the cause of the message.
TEST_F(TurnProcessTest, AProgramThatCannotRunThrows) {
  TurnSubprocessLauncher launcher({.executor = io.get_executor()});
  TurnLaunchRequest request{.executable = (root.path() / "missing").string(), .workingDirectory = root.path().string()};
  try {
    (void)launcher.launch(request, nullptr, nullptr);
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_EQ(TurnSubprocessLauncher::describeLaunchError(error), "No such file or directory");
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::pihermes
