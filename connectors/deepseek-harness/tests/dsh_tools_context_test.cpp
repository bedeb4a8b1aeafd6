/*
 * Exercises the tools context against a real named pipe under a temporary home, reading it the way
 * an outside process would. The fixture supplies the io context, a stand-alone CLI script and the
 * configuration; each test makes a context from them and checks either the pipe's contents, the
 * prompt text or what remains on disk. The context needs io to run for its pipe work, so tests
 * that wait for it do so inside a coroutine and yield between blocking reads. A context ends by an
 * awaited close or by being dropped, and both ways must remove its folder.
 */
#include "MobrelConnectorKit/runtime/shell_quote.hpp"
#include "connectors/deepseek-harness/dsh_tools_context.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "testing/co_assert.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::TempDirectory;

// What a reader of the pipe gets: one line, read without blocking for longer than `patience`.
std::string readLine(const std::string& path, std::chrono::milliseconds patience = std::chrono::milliseconds(2000)) {
  // O_NONBLOCK lets the open return at once even when no writer has the pipe open; a plain
  // read-only open of a FIFO would hang there.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "";
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // Waking every 50 ms rechecks the deadline, so a silent pipe can overrun `patience` by up to
    // one such wait. A read of 0 bytes, which a pipe without a writer gives, also goes round
    // again.
    if (::poll(&entry, 1, 50) <= 0) continue;
    char buffer[4096];
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The newline stays in the result. At the deadline this is whatever arrived, possibly empty or a
  // partial line.
  return line;
}

class DshToolsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(dir.path() / "bin/mobrel", "#!/bin/sh\n");
    fs::permissions(dir.path() / "bin/mobrel", fs::perms(0755));
    configuration = {(dir.path() / "bin/mobrel").string(), "http://127.0.0.1:4100"};
  }
  kit::Awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(io, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  boost::asio::io_context io;
  TempDirectory dir{"dsh-tools"};
  kit::AgentToolsConfiguration configuration;
};

TEST_F(DshToolsContextTest, APrivatePipeOffersTheLineToEachReaderAndGoesWithItsClose) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto context = DshToolsContext::make(io.get_executor(), configuration, "the-token", dir.path());
    const fs::path fifo = context->path();
    struct stat info {};
    // The CO_ macro is needed because gtest's own ASSERT macros expand to a plain `return`, which
    // a coroutine does not allow.
    CO_ASSERT_TRUE(::stat(fifo.c_str(), &info) == 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    CO_ASSERT_TRUE(::stat(fifo.parent_path().c_str(), &info) == 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fifo.parent_path().filename().string().starts_with("mobrel-dsh-tools-"));

    const auto expected = DshToolsContext::payload(configuration, "the-token");
    EXPECT_EQ(kit::JSONValue::parse(expected),
              kit::JSONValue::object({{"MOBREL_CLI", configuration.cliPath},
                                      {"MOBREL_TASK_TOKEN", "the-token"},
                                      {"MOBREL_TOOLS_URL", configuration.toolsURL}}));
    co_await pause(std::chrono::milliseconds(50));
    for (int reader = 0; reader < 2; ++reader) {
      std::string line;
      // readLine blocks its thread, so the pause between attempts is what gives other work on io a
      // turn. With 20 ms of reading and 50 ms of pause, 20 attempts allow a reader roughly 1.4 s.
      for (int attempt = 0; attempt < 20 && line.empty(); ++attempt) {
        line = readLine(fifo.string(), std::chrono::milliseconds(20));
        if (line.empty()) co_await pause(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(line, expected) << "reader " << reader;
    }
    co_await context->close();
    EXPECT_FALSE(fs::exists(fifo.parent_path()));
  });
}

TEST_F(DshToolsContextTest, DroppingTheContextRemovesItsFolder) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto context = DshToolsContext::make(io.get_executor(), configuration, "t", dir.path());
    const fs::path folder = fs::path(context->path()).parent_path();
    // Nothing awaits the removal here, so the check has to poll. The folder's path was copied out
    // first because the context is gone afterwards.
    context.reset();
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return !fs::exists(folder); }));
  });
}

TEST_F(DshToolsContextTest, APayloadOverThePipesAtomicSizeLeavesNothingBehind) {
  const auto atomic = static_cast<std::size_t>(PIPE_BUF);
  const auto base = DshToolsContext::payload(configuration, "").size();
  // POSIX keeps a pipe write of up to PIPE_BUF bytes in one piece. Each 't' adds one byte to the
  // JSON, so with a PIPE_BUF of 4096 and a base of, say, 120, `tooLong` has 3977 characters and
  // makes 4097 bytes, while `fits` has 3976 and makes exactly 4096.
  const std::string tooLong(atomic - base + 1, 't');
  const std::string fits(atomic - base, 't');
  try {
    DshToolsContext::make(io.get_executor(), configuration, tooLong, dir.path());
    FAIL() << "a payload one byte over the atomic size was accepted";
  } catch (const kit::ConnectorError& error) {
    EXPECT_EQ(error.message(), "DeepSeek Harness 工具上下文过长");
  }
  // Counted by prefix because the fixture's own bin folder is here too, and before the next make,
  // which creates a folder that may exist.
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) left += entry.path().filename().string().starts_with("mobrel-dsh");
  EXPECT_EQ(left, 0u);
  auto context = DshToolsContext::make(io.get_executor(), configuration, fits, dir.path());
  EXPECT_TRUE(context);
  testing::runCo(io, [&]() -> kit::Awaitable<void> { co_await context->close(); });
}

TEST_F(DshToolsContextTest, ThePromptBlockQuotesItsPathsForTheShell) {
  // The apostrophe would end a single-quoted shell word, so an unescaped path breaks the command.
  // The script writes the variable beside itself, through $0, without a newline, so the file can
  // be compared byte for byte.
  testsupport::writeFile(dir.path() / "it's/mobrel", "#!/bin/sh\nprintf '%s' \"$MOBREL_CONTEXT_PIPE\" > \"$0.seen\"\n");
  fs::permissions(dir.path() / "it's/mobrel", fs::perms(0755));
  configuration.cliPath = (dir.path() / "it's/mobrel").string();
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto context = DshToolsContext::make(io.get_executor(), configuration, "t", dir.path());
    const auto block = context->promptBlock("fix the bug");
    EXPECT_TRUE(block.starts_with("fix the bug\n\n<mobrel-cli-context>\n"));
    EXPECT_TRUE(block.ends_with("</mobrel-cli-context>"));
    EXPECT_EQ(block.find("MOBREL_TASK_TOKEN"), std::string::npos) << "the credentials stay in the pipe";
    const auto prefix = "MOBREL_CONTEXT_PIPE=" + kit::shellQuoted(context->path()) + " " +
                        kit::shellQuoted(configuration.cliPath);
    EXPECT_NE(block.find(prefix), std::string::npos);
    // The shell runs that prefix as the agent would: the tool gets the pipe's path unchanged.
    testsupport::writeFile(dir.path() / "run.sh", prefix + "\n");
    // This blocks the coroutine until the shell exits, which works because the script prints the
    // pipe's path and never opens the pipe.
    const int status = std::system(("/bin/sh " + kit::shellQuoted((dir.path() / "run.sh").string())).c_str());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testsupport::readFile(dir.path() / "it's/mobrel.seen"), context->path());
    co_await context->close();
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh

#undef CO_ASSERT_TRUE
