// The reader against databases of OpenCode's own schema, built per test.
#include "connectors/acp/opencode_session_reader.hpp"
#include "connectors/acp/tests/opencode_test_database.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "connectors/codex/tests/codex_connector_support.hpp"
#include "testing/fifo_trap.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using codex::testing::TempDirectory;
using kit::SQLiteDatabase;
using kit::SQLiteValue;
using protocol::TaskStatus;

// The one "now" of every test: row times are built from the number and the reader is handed the
// same instant, so no result depends on when the test runs.
constexpr std::int64_t kNowMs = 1773144000000;  // 2026-03-10T12:00:00Z
const auto kNow = kit::Clock::WallTime(std::chrono::milliseconds(kNowMs));

// Each test gets its own temporary directory and database, so rows cannot leak from one test to
// another. Every helper opens its own connection for its one row, and the reader opens the
// finished file by its path.
class OpenCodeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir.path() / "opencode.db").string();
    testing::createOpenCodeDatabase(path);
  }

  void session(const std::string& id, std::int64_t updatedMs, std::optional<std::string> title = "Title",
               std::string directory = "/home/u/proj", bool child = false, bool archived = false) {
    testing::insertOpenCodeSession(path, id, updatedMs, std::move(title), directory, child, archived);
  }

  void message(const std::string& session, const std::string& id, std::int64_t createdMs, const std::string& data) {
    testing::insertOpenCodeMessage(path, session, id, createdMs, data);
  }

  // The session_id is the constant 's' whichever session owns the message, so the transcript test
  // passes only if parts are found through message_id. The time columns stay null, which leaves
  // the part id as the only order among the parts of a message.
  void part(const std::string& messageId, const std::string& id, const std::string& data) {
    SQLiteDatabase db(path, SQLiteDatabase::Access::readWrite);
    db.query("INSERT INTO part(id, message_id, session_id, data) VALUES (?, ?, 's', ?)",
             {SQLiteValue::text(id), SQLiteValue::text(messageId), SQLiteValue::text(data)});
  }

  OpenCodeSessionReader reader() const { return OpenCodeSessionReader(path); }

  TempDirectory dir{"opencode-reader"};
  std::string path;
};

// ses_b and ses_c share an update time, and ses_c comes first, so a tie is settled by the higher
// id. The other three rows must each drop out for one reason: a parent, an archive time, or an age
// of eight days.
TEST_F(OpenCodeFixture, ListsTopLevelRecentSessionsNewestFirst) {
  session("ses_b", kNowMs - 1000);
  session("ses_c", kNowMs - 1000);
  session("ses_child", kNowMs, "sub job (@general subagent)", "/home/u/proj", true);
  session("ses_arch", kNowMs, "Title", "/home/u/proj", false, true);
  session("ses_old", kNowMs - 8LL * 86400 * 1000);
  auto scan = reader().recentSessions(kNow);
  ASSERT_EQ(scan.tasks.size(), 2u);
  EXPECT_EQ(scan.tasks[0].id, "acp:opencode:ses_c");
  EXPECT_EQ(scan.tasks[1].id, "acp:opencode:ses_b");
  // Two listed rows are below the limit, so the list is complete for its window and no start of
  // coverage is given.
  EXPECT_FALSE(scan.coverageStart);
  EXPECT_EQ(scan.tasks[0].connectorId, "opencode");
  EXPECT_EQ(scan.tasks[0].origin, protocol::TaskOrigin::desktop);
  EXPECT_EQ(scan.tasks[0].updatedAt, "2026-03-10T11:59:59Z");
}

// Exactly 200 sessions, one second apart. The last has i = 199 and so lies 200 seconds before now,
// and that time must come back as coverageStart: the list may be cut off before it. The ids start
// at 1000 to keep them all the same length.
TEST_F(OpenCodeFixture, CoverageStartWhenTheLimitIsReached) {
  for (int i = 0; i < 200; ++i) session("ses_" + std::to_string(1000 + i), kNowMs - (i + 1) * 1000);
  auto scan = reader().recentSessions(kNow);
  EXPECT_EQ(scan.tasks.size(), 200u);
  ASSERT_TRUE(scan.coverageStart);
  EXPECT_EQ(*scan.coverageStart, kit::Clock::WallTime(std::chrono::milliseconds(kNowMs - 200 * 1000)));
}

// The times fall by a millisecond each to fix the order. The first title shows line breaks folded
// into single spaces and the end trimmed, the second a folder name taken despite the trailing
// slash, the third the bare id once title and folder are both missing.
TEST_F(OpenCodeFixture, TitlesFallBackToFolderThenId) {
  session("ses_1", kNowMs, "line one\n\nline two ");
  session("ses_2", kNowMs - 1, std::nullopt, "/home/u/app/");
  session("ses_3", kNowMs - 2, std::nullopt, "");
  auto tasks = reader().recentSessions(kNow).tasks;
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].title, "line one line two");
  EXPECT_EQ(tasks[1].title, "app");
  EXPECT_EQ(tasks[2].title, "ses_3");
}

TEST_F(OpenCodeFixture, StatusFromTheNewestMessage) {
  struct Case {
    std::string data;  // empty: no message
    std::int64_t age;  // seconds before now
    TaskStatus status;
  };
  // The pairs pin the edges. An unfinished answer still counts as running at 299 seconds and as
  // completed at 300, and after 90000 seconds (25 hours) it is idle. A finished one is completed
  // after an hour and idle after two days. An error key whose value is null still means failed.
  const Case cases[] = {
      {R"({"role":"user","time":{"created":1}})", 10, TaskStatus::idle},
      {R"({"role":"assistant","time":{"created":1,"completed":2},"error":{"name":"MessageAbortedError"}})", 10, TaskStatus::interrupted},
      {R"({"role":"assistant","time":{"created":1},"error":null})", 10, TaskStatus::failed},
      {R"({"role":"assistant","time":{"created":1},"error":{"name":"APIError"}})", 10, TaskStatus::failed},
      {R"({"role":"assistant","time":{"created":1}})", 299, TaskStatus::running},
      {R"({"role":"assistant","time":{"created":1}})", 300, TaskStatus::completed},
      {R"({"role":"assistant","time":{"created":1}})", 90000, TaskStatus::idle},
      {R"({"role":"assistant","time":{"created":1,"completed":2}})", 3600, TaskStatus::completed},
      {R"({"role":"assistant","time":{"created":1,"completed":2}})", 172800, TaskStatus::idle},
      {"", 10, TaskStatus::idle},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "ses_" + std::to_string(++n);
    // The session and its message get the same age, so the expected status holds whichever of the
    // two times is measured. Each case has its own session id, which keeps earlier rows out of its
    // result.
    session(id, kNowMs - c.age * 1000);
    if (!c.data.empty()) message(id, "msg_" + std::to_string(n), kNowMs - c.age * 1000, c.data);
    auto record = reader().session(id, kNow);
    ASSERT_TRUE(record) << c.data;
    EXPECT_EQ(record->status, c.status) << c.data << " age " << c.age;
  }
}

TEST_F(OpenCodeFixture, TranscriptPartsToolsImagesAndSynthetic) {
  session("ses_1", kNowMs);
  message("ses_1", "msg_1", kNowMs - 3000, R"({"role":"user","time":{"created":1}})");
  // Of these four parts only the plain text and the data: image may reach the entry. Synthetic
  // text is left out, and a file with a web address gives no image, hence the single image
  // expected below.
  part("msg_1", "prt_1", R"({"type":"text","text":"look at this"})");
  part("msg_1", "prt_2", R"({"type":"text","text":"hidden","synthetic":true})");
  part("msg_1", "prt_3", R"({"type":"file","mime":"image/png","url":"data:image/png;base64,YWJj"})");
  part("msg_1", "prt_4", R"({"type":"file","url":"https://example.invalid/x.png"})");
  message("ses_1", "msg_2", kNowMs - 2000, R"({"role":"assistant","time":{"created":1,"completed":2}})");
  // The three tool parts walk down the fallbacks for the text of a tool entry: the state's title,
  // then the tool's name, then the word "tool". Each becomes an entry of its own, with the part id
  // after a # in its id.
  part("msg_2", "prt_5", R"({"type":"tool","tool":"bash","state":{"status":"completed","title":"touch x"}})");
  part("msg_2", "prt_6", R"({"type":"tool","tool":"bash","state":{"status":"error"}})");
  part("msg_2", "prt_7", R"({"type":"tool"})");
  // A message whose data does not parse is skipped, and the ones around it are still returned.
  message("ses_1", "msg_3", kNowMs - 1000, "not json");
  message("ses_1", "msg_4", kNowMs - 500, R"({"role":"assistant","time":{"created":1,"completed":2}})");
  part("msg_4", "prt_8", R"({"type":"text","text":"done it"})");
  // The same kind of image on an assistant message is not attached, so the last entry has text
  // only.
  part("msg_4", "prt_9", R"({"type":"file","url":"data:image/png;base64,YWJj"})");

  auto page = reader().readMessagesNow("acp:opencode:ses_1", 10);
  std::vector<std::string> ids;
  for (const auto& entry : page.entries) ids.push_back(entry.message.id + "=" + entry.message.text);
  EXPECT_EQ(ids, (std::vector<std::string>{"msg_1=look at this", "msg_2#prt_5=touch x", "msg_2#prt_6=bash",
                                           "msg_2#prt_7=tool", "msg_4=done it"}));
  EXPECT_EQ(page.entries[0].images.size(), 1u);
  EXPECT_TRUE(page.entries.back().images.empty());
  EXPECT_FALSE(page.hasMore);
  auto record = reader().session("ses_1", kNow);
  EXPECT_EQ(record->lastMessage, "done it");
}

TEST_F(OpenCodeFixture, RefusesForeignTaskIds) {
  // In turn: another agent's prefix, the right prefix with no session after it, a bare session id,
  // and another connector's task.
  for (const char* id : {"acp:other:ses_1", "acp:opencode:", "ses_1", "codex:x"}) {
    try {
      (void)reader().readMessagesNow(id, 10);
      // Reached only if the call above did not throw.
      ADD_FAILURE() << id;
    } catch (const kit::ConnectorError& error) {
      EXPECT_EQ(error.message(), "无法识别的 OpenCode 任务");
    }
  }
}

// A missing file must surface as an error, since an empty list would look like a user without
// sessions.
TEST_F(OpenCodeFixture, AMissingDatabaseFails) {
  EXPECT_THROW((void)OpenCodeSessionReader(dir.path() / "none.db").recentSessions(kNow), kit::SQLiteError);
}

// OpenCode's database, or its log, replaced by a FIFO: every read fails at once, and the event
// loop the read runs on goes on (a timer on it fires meanwhile).
TEST(OpenCodeForeignFiles, AFifoInThePlaceOfTheDatabaseIsRefusedWithoutHoldingTheLoop) {
  TempDirectory dir{"opencode-fifo"};
  const auto walDatabase = dir.path() / "wal.db";
  testing::createOpenCodeDatabase(walDatabase.string());
  {
    // WAL mode is recorded in the database file itself, so a later open looks for the -wal file
    // beside it. The inner block closes this connection first, and SQLite removes its own log
    // then, which leaves the name free for the FIFO.
    SQLiteDatabase db(walDatabase.string(), SQLiteDatabase::Access::readWrite);
    db.execute("PRAGMA journal_mode=WAL");
  }
  const mobrel::testing::FifoTrap trap({dir.path() / "opencode.db", dir.path() / "wal.db-wal"});
  boost::asio::io_context io;
  // The reads below are plain blocking calls made on the loop's thread. Opening a FIFO for reading
  // normally waits for a writer, so one such open would stop the timer too.
  EXPECT_TRUE(mobrel::testing::timerFiresWhile(io, trap, [&]() -> kit::Awaitable<void> {
    for (const auto& database : {dir.path() / "opencode.db", walDatabase}) {
      const OpenCodeSessionReader reader(database);
      EXPECT_THROW((void)reader.recentSessions(kNow), kit::SQLiteError) << database;
      EXPECT_THROW((void)reader.session("s1", kNow), kit::SQLiteError) << database;
      EXPECT_THROW((void)reader.readMessagesNow("acp:opencode:s1", 10), kit::SQLiteError) << database;
    }
    co_return;
  })) << "the event loop waited on a FIFO";
}

TEST(OpenCodeDefaultDatabase, HonoursXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied because the pointer from getenv may stop being valid once setenv changes the variable.
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(OpenCodeSessionReader::defaultDatabaseURL(), std::filesystem::path("/x/data/opencode/opencode.db"));
  ::unsetenv("XDG_DATA_HOME");
  // Only the end is compared, as the part before it depends on the home folder of the machine.
  EXPECT_TRUE(OpenCodeSessionReader::defaultDatabaseURL().string().ends_with("/.local/share/opencode/opencode.db"));
  if (saved) ::setenv("XDG_DATA_HOME", keep.c_str(), 1);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
