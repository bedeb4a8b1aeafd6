// Codex's history databases replaced by FIFOs that nobody writes: the readers refuse them at
// once and the event loop they run on goes on (a timer on it fires meanwhile).
#include "connectors/codex/codex_message_reader.hpp"
#include "connectors/codex/codex_paths.hpp"
#include "connectors/codex/codex_thread_reader.hpp"

#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "testing/connector_test_support.hpp"
#include "testing/fifo_trap.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

TEST(CodexHistoryForeignFilesTest, AFifoInThePlaceOfADatabaseIsRefusedWithoutHoldingTheLoop) {
  mobrel::testing::TempDirectory home("codex-fifo");
  const mobrel::testing::FifoTrap trap({home.path() / "state_5.sqlite", home.path() / "thread_history_2.sqlite"});
  const CodexPaths paths{home.path()};
  boost::asio::io_context io;
  EXPECT_TRUE(mobrel::testing::timerFiresWhile(io, trap, [&]() -> kit::Awaitable<void> {
    const auto threads = CodexThreadReader::make(paths, [] { return std::chrono::system_clock::now(); });
    EXPECT_TRUE(threads);
    if (threads) EXPECT_THROW((void)threads->readThreads("codex"), kit::SQLiteError);
    const CodexMessageReader messages(CodexMessageReader::Options{.paths = [paths] { return paths; }});
    EXPECT_THROW((void)messages.read("codex:t1", 10), kit::SQLiteError);
    co_return;
  })) << "the event loop waited on a FIFO";
}

}  // namespace
}  // namespace mobrel::connectors::codex
