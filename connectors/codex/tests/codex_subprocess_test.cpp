// The local child process behind the app-server contracts, with real programs on real pipes.
#include "connectors/codex/codex_process.hpp"

#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>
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
// once the child itself has gone.
TEST_F(CodexSubprocessTest, OutputEndsAfterTheGraceWhenADescendantHoldsThePipe) {
  run([&]() -> Awaitable<void> {
    auto child = shell("echo started; sleep 20 & exit 0");
    EXPECT_EQ(co_await readAll(*child), "started\n");
    EXPECT_EQ((co_await child->waitForExit()).status, 0);
    ::kill(-child->pid(), SIGKILL);  // the sleeping descendant shares the child's group
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
