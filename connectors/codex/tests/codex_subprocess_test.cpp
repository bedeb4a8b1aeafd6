// The local child process behind the app-server contracts, with real programs on real pipes.
#include "connectors/codex/codex_process.hpp"

#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

using kit::Awaitable;

class CodexSubprocessTest : public ::testing::Test {
 protected:
  std::shared_ptr<CodexSubprocess> shell(const std::string& script, StderrHandling stderrHandling = StderrHandling::capture) {
    return std::make_shared<CodexSubprocess>(io.get_executor(), "/bin/sh", std::vector<std::string>{"-c", script},
                                             std::nullopt, std::nullopt, stderrHandling);
  }

  static Awaitable<std::string> readAll(CodexProcessHandle& process) {
    std::string out;
    while (auto chunk = co_await process.nextChunk()) out += *chunk;
    co_return out;
  }

  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body)); }

  boost::asio::io_context io;
};

TEST(CodexStderrSummaryTest, LastNonEmptyLineTrimmedAndCut) {
  EXPECT_EQ(stderrSummary(""), std::nullopt);
  EXPECT_EQ(stderrSummary("text\n\n   \n"), std::nullopt);
  EXPECT_EQ(stderrSummary("first\n  second line \n"), "second line");
  EXPECT_EQ(stderrSummary("only"), "only");
  EXPECT_EQ(stderrSummary(std::string(300, 'e')), std::string(200, 'e'));
  EXPECT_EQ(stderrSummary("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

TEST_F(CodexSubprocessTest, OutputEndsAtEndOfFileWithTheLastLinesAndTheExitCarriesTheStderrReason) {
  run([&]() -> Awaitable<void> {
    auto child = shell("printf 'one\\ntwo\\n'; echo 'warming up' >&2; echo '  fatal: broken  ' >&2; exit 3");
    EXPECT_EQ(co_await readAll(*child), "one\ntwo\n");
    const CodexProcessExit expected{3, "fatal: broken"};
    EXPECT_EQ(co_await child->waitForExit(), expected);
  });
}

TEST_F(CodexSubprocessTest, BlankStderrGivesNoReason) {
  run([&]() -> Awaitable<void> {
    auto child = shell("echo text >&2; echo >&2; echo '   ' >&2; exit 1");
    (void)co_await readAll(*child);
    const CodexProcessExit expected{1, std::nullopt};
    EXPECT_EQ(co_await child->waitForExit(), expected);
  });
}

TEST_F(CodexSubprocessTest, OnlyTheLastStderrBytesCount) {
  run([&]() -> Awaitable<void> {
    // One line of "B" then 5000 "A": only the last 4096 bytes (all "A") take part.
    auto child = shell("{ printf 'B'; head -c 5000 /dev/zero | tr '\\0' A; } >&2; exit 2");
    (void)co_await readAll(*child);
    const CodexProcessExit expected{2, std::string(200, 'A')};
    EXPECT_EQ(co_await child->waitForExit(), expected);
  });
}

TEST_F(CodexSubprocessTest, ForwardedStderrGivesNoReason) {
  run([&]() -> Awaitable<void> {
    auto child = shell("echo 'to the parent' >&2; exit 4", StderrHandling::forward);
    (void)co_await readAll(*child);
    const CodexProcessExit expected{4, std::nullopt};
    EXPECT_EQ(co_await child->waitForExit(), expected);
  });
}

TEST_F(CodexSubprocessTest, WritesReachTheChildInOrderAndFailOnceStdinIsClosed) {
  run([&]() -> Awaitable<void> {
    auto child = std::make_shared<CodexSubprocess>(io.get_executor(), "/bin/cat", std::vector<std::string>{}, std::nullopt,
                                                   std::nullopt, StderrHandling::capture);
    co_await child->writeStdin("hello ");
    co_await child->writeStdin("world\n");
    std::string echoed;
    while (echoed.size() < 12) echoed += *co_await child->nextChunk();
    EXPECT_EQ(echoed, "hello world\n");
    child->terminate();
    try {
      co_await child->writeStdin("late\n");
      ADD_FAILURE() << "a write after terminate succeeded";
    } catch (const CodexAppServerError& e) {
      EXPECT_EQ(e.message(), "子进程的 stdin 已经关了");
      EXPECT_EQ(e.reason(), CodexAppServerError::Reason::notRunning);
    }
    const CodexProcessExit exit = co_await child->waitForExit();
    EXPECT_TRUE(exit.status == 0 || exit.status == SIGTERM) << exit.status;
    child->terminate();  // an ended child: nothing happens
  });
}

TEST_F(CodexSubprocessTest, AMissingProgramIsReportedAsNotInstalled) {
  try {
    CodexSubprocess child(io.get_executor(), "/nonexistent/codex", {"app-server"}, std::nullopt, std::nullopt,
                          StderrHandling::capture);
    ADD_FAILURE() << "started a missing program";
  } catch (const CodexAppServerError& e) {
    EXPECT_EQ(e.reason(), CodexAppServerError::Reason::launchFailed);
    EXPECT_TRUE(e.message().starts_with("无法启动 /nonexistent/codex：")) << e.message();
    EXPECT_EQ(e.diagnosis(), protocol::FailureDiagnosis::agentNotInstalled());
  }
}

// A descendant that keeps the output pipe open must not keep the output alive for ever
// once the child itself has gone, even one that left the child's group.
TEST_F(CodexSubprocessTest, OutputEndsAfterTheGraceWhenADescendantHoldsThePipe) {
  run([&]() -> Awaitable<void> {
    // The shell leaves once the descendant is a session of its own.
    auto child = shell("echo started; setsid sleep 20 & d=$!; "
                       "until [ \"$(cut -d' ' -f6 /proc/$d/stat)\" = \"$d\" ]; do sleep 0.01; done; echo $d; exit 0");
    const std::string output = co_await readAll(*child);
    EXPECT_TRUE(output.starts_with("started\n")) << output;
    EXPECT_EQ((co_await child->waitForExit()).status, 0);
    if (const auto descendant = std::atoi(output.substr(output.find('\n') + 1).c_str()); descendant > 0) {
      ::kill(descendant, SIGKILL);
    }
  });
}

// Not running: gone, or ended and waiting for its parent.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

// A stop of a child that left a helper in its group, on its pipes (an app-server's helper
// after a task): the helper ends with it, so nothing holds the output open and a stop does
// not wait out the grace.
TEST_F(CodexSubprocessTest, WhatAStoppedChildLeftInItsGroupEndsWithIt) {
  // Beyond the bound of the wait for the helper's end, so that a helper that lives on fails
  // that wait by name.
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    auto child = shell("sleep 600 & echo $!; exec sleep 600");
    std::string line;
    while (line.find('\n') == std::string::npos) {
      auto chunk = co_await child->nextChunk();
      if (!chunk) break;
      line += *chunk;
    }
    const pid_t helper = std::atoi(line.c_str());
    EXPECT_GT(helper, 0) << line;
    child->terminate();
    EXPECT_EQ((co_await child->waitForExit()).signal, std::optional<int>(SIGTERM));
    EXPECT_TRUE(co_await mobrel::testing::eventually([&] { return ended(helper); })) << "the helper outlived the child";
    EXPECT_EQ(co_await child->nextChunk(), std::nullopt);
    if (!ended(helper)) ::kill(helper, SIGKILL);
  }, {.timeout = mobrel::testing::kTestTimeout * 2});
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
