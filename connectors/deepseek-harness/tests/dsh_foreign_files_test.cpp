// DeepSeek Harness's own files replaced by FIFOs that nobody writes: each reader refuses the
// FIFO at once and the event loop it runs on goes on (a timer on it fires meanwhile).
#include "connectors/deepseek-harness/dsh_session_log.hpp"
#include "connectors/deepseek-harness/dsh_session_scanner.hpp"
#include "connectors/deepseek-harness/dsh_web_credentials.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "testing/fifo_trap.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::writeFile;

// One complete JSON line with its newline; its id s1 matches the s1 folder and the s1.json cache
// name used in the cases below.
constexpr std::string_view kHeader = R"({"type":"session","id":"s1","cwd":"/work/p","createdAt":1000})" "\n";

TEST(DshForeignFilesTest, AFifoInThePlaceOfAnyFileIsRefusedWithoutHoldingTheLoop) {
  const DshTranscriptDecoder decoder{std::nullopt, &DshTranscriptDecoder::runProcess};
  struct Case {
    const char* name;
    std::vector<std::string> fifos;    // below the home folder
    std::vector<std::string> regular;  // below the home folder, holding a session header
    std::function<kit::Awaitable<void>(const fs::path& home)> read;
  };
  // The coroutine keeps home as a reference, so the caller's path has to outlive the whole scan.
  const auto scan = [&](const fs::path& home, std::size_t expected) -> kit::Awaitable<void> {
    const auto scanner = DshSessionScanner::make(
        co_await boost::asio::this_coro::executor, home, [] { return std::chrono::system_clock::now(); },
        [&decoder](std::vector<fs::path> logs) { return decoder.readHeaders(std::move(logs)); });
    // EXPECT rather than ASSERT: a failing ASSERT expands to a plain return, which a coroutine
    // body cannot contain.
    EXPECT_EQ((co_await scanner->scan()).size(), expected);
  };
  // The log is taken by value because callers pass a temporary path; the compressed case returns
  // the awaitable unawaited, and a reference would dangle by the time it runs.
  const auto refusedLog = [&](fs::path log) -> kit::Awaitable<void> {
    try {
      (void)co_await decoder.readLog(log, DshTranscriptDecoder::defaultTailBytes);
      ADD_FAILURE() << "read " << log;
    } catch (const kit::ConnectorError& error) {
      // Only a ConnectorError with exactly this text passes; another exception type leaves the
      // coroutine uncaught here.
      EXPECT_EQ(error.message(), "读不到会话记录文件");
    }
  };
  const std::vector<Case> cases{
      {"session log", {"sessions/g/s1/session.jsonl"}, {},
       [&](const fs::path& home) -> kit::Awaitable<void> {
         co_await scan(home, 0);
         co_await refusedLog(home / "sessions/g/s1/session.jsonl");
       }},
      {"compressed session log", {"sessions/g/s1/session.zstd"}, {},
       [&](const fs::path& home) { return refusedLog(home / "sessions/g/s1/session.zstd"); }},
      {"projection cache", {"storages/session_projcache/sessions/s1.json"}, {"sessions/g/s1/session.jsonl"},
       [&](const fs::path& home) { return scan(home, 1); }},
      {"web credentials", {".credentials.yaml"}, {},
       [](const fs::path& home) -> kit::Awaitable<void> {
         EXPECT_EQ(DshWebCredentials::loadSecret(home), std::nullopt);
         // Makes this lambda a coroutine, so the synchronous loadSecret call runs inside the
         // awaitable and not while it is being built.
         co_return;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDirectory home("dsh-fifo");
    for (const auto& file : c.regular) writeFile(home.path() / file, std::string(kHeader));
    std::vector<fs::path> fifos;
    for (const auto& file : c.fifos) fifos.push_back(home.path() / file);
    // Declared after home, so it is destroyed before the temporary directory that holds its FIFOs.
    const testing::FifoTrap trap(fifos);
    // A new context for each case keeps leftover work from reaching the next one.
    boost::asio::io_context io;
    EXPECT_TRUE(testing::timerFiresWhile(io, trap, [&] { return c.read(home.path()); }))
        << "the event loop waited on a FIFO";
  }
}

}  // namespace
}  // namespace mobrel::connectors::dsh
