// Claude's own files replaced by FIFOs that nobody writes: each reader refuses the FIFO at
// once and the event loop it runs on goes on (a timer on it fires meanwhile).
#include "connectors/claude/claude_desktop_session_index.hpp"
#include "connectors/claude/claude_hook_installer.hpp"
#include "connectors/claude/claude_message_reader.hpp"
#include "connectors/claude/claude_paths.hpp"
#include "connectors/claude/claude_support.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "testing/connector_test_support.hpp"
#include "testing/fifo_trap.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace mobrel::connectors::claude {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

constexpr const char* kSessionID = "0b6f5c2e-1d3a-4c5b-8e9f-a1b2c3d4e5f6";

TEST(ClaudeForeignFilesTest, AFifoInThePlaceOfAnyFileIsRefusedWithoutHoldingTheLoop) {
  struct Case {
    const char* name;
    std::string fifo;  // below the test folder
    std::function<void(const fs::path& root)> read;
  };
  const std::string transcript = std::string(".claude/projects/-w-p/") + kSessionID + ".jsonl";
  const std::vector<Case> cases{
      {"transcript", transcript,
       [](const fs::path& root) {
         const ClaudeMessageReader reader([home = root / ".claude"] { return ClaudePaths(home); });
         EXPECT_THROW((void)reader.read(std::string("claude:") + kSessionID, 10), kit::ConnectorError);
       }},
      {"transcript tail", transcript,
       [&](const fs::path& root) {
         EXPECT_EQ(readTranscriptTail(root / transcript, root / ".claude/projects", 256 * 1024), std::nullopt);
       }},
      {"desktop record", "claude-code-sessions/org/account/local_1.json",
       [](const fs::path& root) {
         ClaudeDesktopSessionIndex::Cache cache;
         EXPECT_EQ(ClaudeDesktopSessionIndex::load({root / "claude-code-sessions"}, cache), std::nullopt);
       }},
      {"settings", ".claude/settings.json",
       [](const fs::path& root) {
         EXPECT_FALSE(ClaudeHookInstaller::isInstalled(root / ".claude", root / "hooks"));
         // Not taken for an empty file, which the install would then replace.
         EXPECT_ANY_THROW(ClaudeHookInstaller::install(root / ".claude", root / "hooks"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mobrel::testing::TempDirectory root("claude-fifo");
    const mobrel::testing::FifoTrap trap({root.path() / c.fifo});
    EXPECT_TRUE(mobrel::testing::timerFiresWhileReading(trap, [&] { c.read(root.path()); }))
        << "the event loop waited on a FIFO";
    EXPECT_TRUE(fs::is_fifo(root.path() / c.fifo)) << "the FIFO was replaced";
  }
}

}  // namespace
}  // namespace mobrel::connectors::claude
