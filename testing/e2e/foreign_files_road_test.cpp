// A computer whose agents' folders hold FIFOs that nobody writes where their files should be
// (DeepSeek Harness's session logs and caches, Claude's transcripts, Pi's sessions, the
// OpenClaw settings): mobrel-agent as a real process still comes up, lists the sessions it can
// read and answers the phone, and none of its readers waited on a FIFO.
#include "testing/e2e/road_fixture.hpp"
#include "testing/fifo_trap.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

class ForeignFilesRoadTest : public RoadTest {};

TEST_F(ForeignFilesRoadTest, TheAgentAnswersWhileFifosSitInTheAgentsFolders) {
  // One DeepSeek Harness session that can be read, beside one whose log is a FIFO and a FIFO
  // in the place of the readable one's projection cache.
  const auto readable = home / ".dsh" / "sessions" / "g" / "s2" / "session.jsonl";
  fs::create_directories(readable.parent_path());
  std::ofstream(readable) << R"({"type":"session","id":"s2","cwd":")" << project.string() << R"(","createdAt":1000})"
                          << "\n";
  const mobrel::testing::FifoTrap trap({
      home / ".dsh" / "sessions" / "g" / "s1" / "session.jsonl",
      home / ".dsh" / "storages" / "session_projcache" / "sessions" / "s2.json",
      home / ".dsh" / ".credentials.yaml",
      home / ".claude" / "projects" / "-w-p" / "0b6f5c2e-1d3a-4c5b-8e9f-a1b2c3d4e5f6.jsonl",
      home / ".pi" / "agent" / "sessions" / "--w-p--" / "2026-01-01T00-00-00-000Z_s1.jsonl",
      home / ".openclaw" / "openclaw.json",
  });
  seedAgentCredentials();
  claimAsPhone(newPairLink());
  startAgent();
  waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  waitUntil([&] { return view.tasks.contains("dsh:s2"); }, "the readable DeepSeek Harness session in the task list");

  // A command on the agent's event loop is answered while the FIFOs sit there.
  protocol::CommandSetConnectorEnabled payload;
  payload.connector = protocol::ConnectorKind::dsh;
  payload.enabled = true;
  const auto& result = resultOf(send(phone->command(std::move(payload))));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_FALSE(view.tasks.contains("dsh:s1"));
  EXPECT_FALSE(trap.releasedAReader()) << "a reader of the agent waited on a FIFO";
  stopAgent();
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
