// Pi's session files and Hermes' database replaced by FIFOs that nobody writes: each reader
// refuses the FIFO at once and the event loop it runs on goes on (a timer on it fires
// meanwhile).
#include "connectors/pi-hermes/hermes_state_reader.hpp"
#include "connectors/pi-hermes/pi_message_reader.hpp"
#include "connectors/pi-hermes/pi_session_file.hpp"
#include "connectors/pi-hermes/pi_session_reader.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "testing/connector_test_support.hpp"
#include "testing/fifo_trap.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace mobrel::connectors::pi {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

TEST(PiHermesForeignFilesTest, AFifoInThePlaceOfAnyFileIsRefusedWithoutHoldingTheLoop) {
  struct Case {
    const char* name;
    std::string fifo;  // below the test folder
    std::function<void(const fs::path& root)> read;
  };
  const std::string session = "pi/sessions/--w-p--/2026-01-01T00-00-00-000Z_s1.jsonl";
  const std::vector<Case> cases{
      {"Pi session file", session,
       [&](const fs::path& root) {
         EXPECT_EQ(PiSessionReader::readFile(root / session), std::nullopt);
         EXPECT_EQ(PiSessionFile::readHeader((root / session).string()), std::nullopt);
         const PiMessageReader reader([root] { return kit::PiPaths{root / "pi"}; });
         EXPECT_THROW((void)reader.read("pi:s1", 10), kit::ConnectorError);
       }},
      {"Hermes database", "hermes/state.db",
       [](const fs::path& root) {
         const hermes::HermesStateReader reader((root / "hermes/state.db").string(), "/", [] { return 1.8e9; });
         EXPECT_THROW((void)reader.read("hermes"), kit::SQLiteError);
         EXPECT_EQ(reader.projectDirectory("s1"), std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mobrel::testing::TempDirectory root("pi-hermes-fifo");
    const mobrel::testing::FifoTrap trap({root.path() / c.fifo});
    EXPECT_TRUE(mobrel::testing::timerFiresWhileReading(trap, [&] { c.read(root.path()); }))
        << "the event loop waited on a FIFO";
  }
}

}  // namespace
}  // namespace mobrel::connectors::pi
