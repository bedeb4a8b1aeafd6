// The Codex thread and project reader over databases made in the test (the real Codex's own
// files are read in codex_history_real_peer_test.cpp).
#include "connectors/codex/codex_thread_reader.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "testing/codex_history_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::SQLiteValue;
using mobrel::testing::CodexHistoryFixture;
using protocol::TaskStatus;
using Thread = CodexHistoryFixture::Thread;

// 2026-03-01T12:00:00Z
constexpr std::int64_t kNowMs = 1'772'366'400'000;
constexpr std::int64_t kHourMs = 3'600'000;
// One day is 86,400,000 ms. The ages given to the tests are built from these two units and counted
// back from kNowMs.
constexpr std::int64_t kDayMs = 24 * kHourMs;

// Gives each test its own Codex home with one state database and one history database. Both
// connections stay open for the whole test, so rows can be added or changed between two reads.
class CodexThreadReaderTest : public ::testing::Test {
 protected:
  // The folder has to exist before SQLite can create files in it. The numbers 5 and 1 leave room
  // above them: a test replaces a database by creating a file with a higher number, such as
  // state_6.sqlite.
  void SetUp() override {
    home = temp.home() / ".codex";
    fs::create_directories(home);
    state = CodexHistoryFixture::create(home / "state_5.sqlite", CodexHistoryFixture::stateSchema());
    history = CodexHistoryFixture::create(home / "thread_history_1.sqlite", CodexHistoryFixture::historySchema());
  }

  // Looks for the databases anew on every call, so a test that adds a higher-numbered file must
  // call this afterwards. The clock stands still at kNowMs, which makes ages, statuses and time
  // texts exact. Without a memo, nothing carries over from one reader to the next.
  CodexThreadReader reader(std::shared_ptr<CodexAgentMessageMemo> memo = nullptr) {
    auto made = CodexThreadReader::make(
        CodexPaths{home}, [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); },
        std::move(memo));
    // make gives an empty optional when a database is not found. Throwing here ends the test with
    // a reason instead of dereferencing nothing.
    if (!made) throw std::runtime_error("no reader");
    return *made;
  }

  // Adds a thread last updated updatedAgoMs before the fixed now: kHourMs gives 11:00 on
  // 2026-03-01. The id in extra is always overwritten by the first argument.
  void thread(std::string id, std::int64_t updatedAgoMs, Thread extra = {}) {
    extra.id = SQLiteValue::text(std::move(id));
    // An update time already set in extra wins over the age. The odd-row test relies on this to
    // store text in that column.
    if (extra.updatedAtMs.isNull()) extra.updatedAtMs = SQLiteValue::integer(kNowMs - updatedAgoMs);
    CodexHistoryFixture::insertThread(*state, extra);
  }

  // Adds a history item of any type, an agent message unless told otherwise. The item id joins
  // thread and ordinal, as in "t1-2", so an ordinal must not be used twice within a thread.
  void agentItem(const std::string& thread, std::int64_t ordinal, const std::string& json,
                 std::string type = "agentMessage") {
    CodexHistoryFixture::insertItem(*history, {.threadId = thread,
                                               .itemId = SQLiteValue::text(thread + "-" + std::to_string(ordinal)),
                                               .itemType = SQLiteValue::text(type),
                                               .itemJSON = SQLiteValue::text(json),
                                               .rolloutOrdinal = ordinal});
  }

  // The ids searched for carry the reader's "codex:" prefix, not the bare thread id. The pointer
  // leads into the given vector and is valid only while that vector lives unchanged; null means
  // the task is not listed.
  const protocol::TaskRecord* find(const std::vector<protocol::TaskRecord>& tasks, const std::string& id) {
    for (const auto& t : tasks) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }

  // Declared first and therefore destroyed last: both database connections close before the
  // temporary home's destructor runs.
  kit::testsupport::TempHome temp;
  fs::path home;
  std::unique_ptr<kit::SQLiteDatabase> state;
  std::unique_ptr<kit::SQLiteDatabase> history;
};

// The number is compared as a number: 12 beats 5, although "state_5" sorts after "state_12" as
// text. Names whose suffix is missing or not a number do not count.
TEST(CodexThreadReaderPathsTest, TheNewestNumberedDatabasesAreUsed) {
  kit::testsupport::TempHome temp;
  const fs::path home = temp.home() / ".codex";
  for (const char* name : {"state_5.sqlite", "state_12.sqlite", "state_x.sqlite", "state_.sqlite"}) {
    kit::testsupport::TempHome::writeFile(home / name);
  }
  // A state database alone is not enough; make needs one of each kind.
  EXPECT_EQ(CodexThreadReader::make(CodexPaths{home}, nullptr), std::nullopt) << "no history database";
  kit::testsupport::TempHome::writeFile(home / "thread_history_1.sqlite");
  // A write-ahead log beside a database is not a database. Its 3 must not win over the real file
  // numbered 1.
  kit::testsupport::TempHome::writeFile(home / "thread_history_3.sqlite-wal");
  auto reader = CodexThreadReader::make(CodexPaths{home}, nullptr);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->stateDatabasePath, home / "state_12.sqlite");
  EXPECT_EQ(reader->historyDatabasePath, home / "thread_history_1.sqlite");
  // A home folder that does not exist gives the same empty result, not an exception.
  EXPECT_EQ(CodexThreadReader::make(CodexPaths{temp.home() / "missing"}, nullptr), std::nullopt);
}

// Compares a whole task record, so a field filled in unexpectedly fails the test as much as a
// wrong one.
TEST_F(CodexThreadReaderTest, ThreadsBecomeDesktopTasks) {
  thread("t1", kHourMs,
         {.cwd = SQLiteValue::text("/Users/a/proj"), .title = SQLiteValue::text("Fix the build"),
          .createdAtMs = SQLiteValue::integer(kNowMs - 2 * kHourMs), .model = SQLiteValue::text("gpt-5.1-codex"),
          .reasoningEffort = SQLiteValue::text("high")});
  CodexHistoryFixture::insertTurn(*history, "t1", "turn-a", 1, "inProgress");
  // The later turn decides the status: the thread is completed although turn-a still says
  // inProgress.
  CodexHistoryFixture::insertTurn(*history, "t1", "turn-b", 2, "completed");
  agentItem("t1", 1, R"({"text":"first answer"})");
  agentItem("t1", 2, R"({"text":"  latest answer\n"})");
  // The newest item has a text too, but its type is not agentMessage. The last message must come
  // from ordinal 2.
  agentItem("t1", 3, R"({"text":"not an agent message"})", "userMessage");

  const auto tasks = reader().readThreads("agent-9");
  ASSERT_EQ(tasks.size(), 1u);
  protocol::TaskRecord expected{};
  expected.id = "codex:t1";
  expected.agentId = "agent-9";
  expected.source = protocol::TaskSource::codex;
  expected.title = "Fix the build";
  expected.projectPath = "/Users/a/proj";
  expected.projectName = "proj";
  expected.status = TaskStatus::completed;
  // The message keeps its outer white space, unlike a title, which is trimmed and collapsed.
  expected.lastMessage = "  latest answer\n";
  expected.origin = protocol::TaskOrigin::desktop;
  expected.controllable = true;
  expected.startedAt = "2026-03-01T10:00:00Z";
  expected.updatedAt = "2026-03-01T11:00:00Z";
  expected.model = "gpt-5.1-codex";
  expected.effort = "high";
  EXPECT_EQ(tasks[0], expected);
}

// Eight days without an update drops a thread from the list, two days does not. Archived threads
// and those started as a subagent are left out even when recent.
TEST_F(CodexThreadReaderTest, RecentAndLiveThreadsByStatus) {
  thread("old", 8 * kDayMs);
  thread("stale", 2 * kDayMs);
  // The turn still says inProgress, but its thread was last updated two days ago. It is therefore
  // listed as idle and controllable, not as running.
  CodexHistoryFixture::insertTurn(*history, "stale", "x", 1, "inProgress");
  thread("live", kHourMs);
  CodexHistoryFixture::insertTurn(*history, "live", "x", 1, "inProgress");
  thread("quiet", kHourMs);  // no turns
  thread("odd", kHourMs);
  // A status the reader does not know counts as idle and does not drop the thread.
  CodexHistoryFixture::insertTurn(*history, "odd", "x", 1, "someNewStatus");
  thread("archived", kHourMs, {.archived = 1});
  thread("internal", kHourMs, {.source = R"({"subagent":"review"})"});

  const auto tasks = reader().readThreads("a");
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.id);
  // The four are stale, live, quiet and odd.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(find(tasks, "codex:old"), nullptr);
  EXPECT_EQ(find(tasks, "codex:archived"), nullptr);
  EXPECT_EQ(find(tasks, "codex:internal"), nullptr);
  ASSERT_NE(find(tasks, "codex:stale"), nullptr);
  EXPECT_EQ(find(tasks, "codex:stale")->status, TaskStatus::idle);
  EXPECT_TRUE(find(tasks, "codex:stale")->controllable);
  ASSERT_NE(find(tasks, "codex:live"), nullptr);
  EXPECT_EQ(find(tasks, "codex:live")->status, TaskStatus::running);
  // A thread that is running in the desktop cannot be controlled from here; the idle one above
  // can.
  EXPECT_FALSE(find(tasks, "codex:live")->controllable);
  EXPECT_EQ(find(tasks, "codex:quiet")->status, TaskStatus::idle);
  EXPECT_EQ(find(tasks, "codex:odd")->status, TaskStatus::idle);
}

// The turn's status counts up to and including an age of 24 hours. One millisecond more and even a
// failed turn reads as idle.
TEST(CodexThreadReaderRulesTest, TaskStatusFollowsTheLastTurnWithinADay) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
  struct Case {
    std::optional<std::string> turn;
    std::chrono::system_clock::duration age;
    TaskStatus status;
  };
  const std::vector<Case> cases = {
      {"inProgress", 1h, TaskStatus::running},     {"failed", 1h, TaskStatus::failed},
      {"interrupted", 1h, TaskStatus::interrupted}, {"completed", 1h, TaskStatus::completed},
      {std::nullopt, 1h, TaskStatus::idle},         {"queued", 1h, TaskStatus::idle},
      {"failed", 24h, TaskStatus::failed},          {"failed", 24h + 1ms, TaskStatus::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn.value_or("none"));
    // The age is turned back into an update time, because the rule takes two points in time and
    // not a duration.
    EXPECT_EQ(CodexThreadReader::taskStatus(c.turn, now - c.age, now), c.status);
  }
}

// The candidates are tried in order, and the first one that is not blank after collapsing wins.
// The folder name is used only when none is left.
TEST(CodexThreadReaderRulesTest, TitlesCollapseWhiteSpaceAndFallBackToTheFolder) {
  using C = std::vector<std::optional<std::string>>;
  EXPECT_EQ(CodexThreadReader::title({"  \n", "Fix   the\tbuild", "first"}, "proj"), "Fix the build");
  // The ideographic space U+3000 and the line separator U+2028 count as white space, not just the
  // ASCII kinds.
  EXPECT_EQ(CodexThreadReader::title({std::nullopt, std::nullopt, "\u3000 hello\u2028world "}, "proj"), "hello world");
  EXPECT_EQ(CodexThreadReader::title(C{std::nullopt, "", " "}, "proj"), "proj");
  EXPECT_EQ(CodexThreadReader::title({std::string(100, 'x')}, "proj"), std::string(80, 'x'));
  // The limit counts characters, not bytes: 81 of these at three bytes each are 243 bytes, and the
  // title keeps 80 of them, 240 bytes. A cut by bytes would lose most of the title or split a
  // character.
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "界";
  EXPECT_EQ(protocol::unicode::characterCount(CodexThreadReader::title({wide}, "p")), 80u);
  // Ill-formed bytes are text, not separators.
  EXPECT_EQ(CodexThreadReader::title({std::string("a\xff b")}, "p"), std::string("a\xff b"));
}

// The name column comes before the title column, but a blank name gives way to the title. The
// tasks can be checked by index because the newer thread comes first.
TEST_F(CodexThreadReaderTest, TitleAndFolderFromTheRow) {
  thread("t1", kHourMs, {.cwd = SQLiteValue::text("/Users/a/proj"), .name = SQLiteValue::text(" \n"),
                         .title = SQLiteValue::text("Fix   the \t build")});
  // The trailing slash stays in the project path but must not make the project name empty.
  thread("t2", 2 * kHourMs, {.cwd = SQLiteValue::text("/Users/a/proj/"), .title = SQLiteValue::integer(5)});
  const auto tasks = reader().readThreads("a");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].title, "Fix the build");
  EXPECT_EQ(tasks[1].title, "5") << "a TEXT column stores the number as text";
  EXPECT_EQ(tasks[1].projectName, "proj");
  EXPECT_EQ(tasks[1].projectPath, "/Users/a/proj/");
}

// A last message that cannot be used never costs the thread its place: all four are listed, three
// of them without a message.
TEST_F(CodexThreadReaderTest, LastMessagesAreCutOrLeftOut) {
  thread("long", kHourMs);
  // 600 characters go in and the first 500 come out.
  agentItem("long", 1, kit::JSONValue::object({{"text", std::string(600, 'y')}}).jsonText());
  thread("blank", 2 * kHourMs);
  agentItem("blank", 1, R"({"text":" \n\t"})");
  thread("broken", 3 * kHourMs);
  agentItem("broken", 1, R"({"text":)");
  thread("array", 4 * kHourMs);
  // Valid JSON, but with an array at the top there is no "text" member to read.
  agentItem("array", 1, R"(["text"])");
  const auto tasks = reader().readThreads("a");
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(find(tasks, "codex:long")->lastMessage, std::string(500, 'y'));
  EXPECT_EQ(find(tasks, "codex:blank")->lastMessage, std::nullopt);
  EXPECT_EQ(find(tasks, "codex:broken")->lastMessage, std::nullopt);
  EXPECT_EQ(find(tasks, "codex:array")->lastMessage, std::nullopt);
  EXPECT_EQ(CodexThreadReader::lastAgentMessageText(std::nullopt), std::nullopt);
  EXPECT_EQ(CodexThreadReader::lastAgentMessageText(R"({"text":7})"), std::nullopt);
}

// Readers made one after the other with one memo give the last messages that a reader
// without one finds, whatever changes in the history between two reads.
TEST_F(CodexThreadReaderTest, TheMemoNeverHidesAChangedLastMessage) {
  thread("far", kHourMs);
  agentItem("far", 1, R"({"text":"first answer"})");
  // Four command items follow the only agent message, so the newest ordinal is 5 while the answer
  // sits at 1. The search has to go back past them.
  for (int i = 2; i <= 5; ++i) agentItem("far", i, R"({"command":"make"})", "commandExecution");
  // Finding nothing is a result too, and a remembered "nothing" must not outlive the first agent
  // message added below.
  thread("none", 2 * kHourMs);
  agentItem("none", 1, R"({"command":"ls"})", "commandExecution");
  auto memo = std::make_shared<CodexAgentMessageMemo>();
  // Reads the same databases with the memo and without it and requires equal answers. It returns
  // the answers found without the memo, so the expected values below check the plain search and
  // the comparison in here checks the memo.
  const auto lastMessages = [&](const char* step) {
    // The reader is new on each call, so only the memo can bring anything over from an earlier
    // step.
    const auto remembered = reader(memo).readThreads("a");
    const auto searched = reader().readThreads("a");
    // Equal sizes together with the lookup of each searched task also show that the memo adds no
    // task of its own.
    EXPECT_EQ(remembered.size(), searched.size()) << step;
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& task : searched) {
      const auto* same = find(remembered, task.id);
      EXPECT_TRUE(same != nullptr && same->lastMessage == task.lastMessage) << step << " " << task.id;
      out[task.id] = task.lastMessage;
    }
    return out;
  };
  using Messages = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(lastMessages("first read"), (Messages{{"codex:far", "first answer"}, {"codex:none", std::nullopt}}));
  // Nothing has changed since the first read, so the memo filled there must lead to the same
  // answers.
  EXPECT_EQ(lastMessages("unchanged"), (Messages{{"codex:far", "first answer"}, {"codex:none", std::nullopt}}));
  // The remembered item's own text changes in place, no ordinal moves.
  history->execute(R"(UPDATE thread_items SET item_json = '{"text":"edited"}' WHERE thread_id = 'far' AND rollout_ordinal = 1)");
  EXPECT_EQ(lastMessages("edited in place")["codex:far"], "edited");
  // A newer agent message, and a first one in a thread that had none.
  agentItem("far", 6, R"({"text":"second answer"})");
  agentItem("none", 2, R"({"text":"at last"})");
  EXPECT_EQ(lastMessages("newer items"), (Messages{{"codex:far", "second answer"}, {"codex:none", "at last"}}));
  // The newest item goes away (a rolled-back turn).
  history->execute("DELETE FROM thread_items WHERE thread_id = 'far' AND rollout_ordinal = 6");
  // The highest ordinal falls from 6 back to 5, and the answer returns to ordinal 1 with its
  // edited text. A memo that only watched for higher ordinals would still give "second answer".
  EXPECT_EQ(lastMessages("rolled back")["codex:far"], "edited");
  // The remembered item stops being an agent message while the ordinals stay.
  history->execute("UPDATE thread_items SET item_type = 'reasoning' WHERE thread_id = 'far' AND rollout_ordinal = 1");
  // Ordinals 2 to 5 are commands and 1 is now reasoning, so no agent message is left in the
  // thread.
  EXPECT_EQ(lastMessages("retyped")["codex:far"], std::nullopt);
}

// A bad id, folder or update time drops the whole row, whereas a bad model or effort only leaves
// that field empty. One odd row must not fail the read of the others.
TEST_F(CodexThreadReaderTest, OddRowsAreSkippedAndBadModelNamesLeftOut) {
  thread("good", kHourMs, {.model = SQLiteValue::text("-bad"), .reasoningEffort = SQLiteValue::text("High")});
  thread("no-cwd", kHourMs, {.cwd = SQLiteValue()});
  thread("blob-cwd", kHourMs, {.cwd = SQLiteValue::blob({'/', 'x'})});
  // SQLite keeps text that is not a number as text even in an integer column, so a reader can
  // really meet this.
  thread("text-time", kHourMs, {.updatedAtMs = SQLiteValue::text("soon")});
  // Goes straight to the fixture because thread() always stores the id as text.
  CodexHistoryFixture::insertThread(*state, {.id = SQLiteValue::blob({'i', 'd'}), .updatedAtMs = SQLiteValue::integer(kNowMs)});
  thread("no-created", 2 * kHourMs);
  const auto tasks = reader().readThreads("a");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, "codex:good");
  EXPECT_EQ(tasks[0].model, std::nullopt);
  EXPECT_EQ(tasks[0].effort, std::nullopt);
  EXPECT_EQ(tasks[1].id, "codex:no-created");
  EXPECT_EQ(tasks[1].startedAt, tasks[1].updatedAt) << "the update time stands in";
}

TEST_F(CodexThreadReaderTest, AtMost200ThreadsNewestFirst) {
  // One transaction for all the inserts; otherwise each of the 250 would be committed on its own.
  // The COMMIT has to come before the read, since other connections do not see uncommitted rows.
  state->execute("BEGIN");
  // Thread i is 250 - i ms old: t249 is 1 ms old and t0 is 250 ms old.
  for (int i = 0; i < 250; ++i) thread("t" + std::to_string(i), 250 - i);  // t249 is the newest
  state->execute("COMMIT");
  const auto tasks = reader().readThreads("a");
  ASSERT_EQ(tasks.size(), 200u);
  EXPECT_EQ(tasks.front().id, "codex:t249");
  // The 200 newest run from t249 down to t50, so the limit cuts off the oldest threads.
  EXPECT_EQ(tasks.back().id, "codex:t50");
}

// A project's path is its root at position 0. A project without a name takes that folder's name,
// and one without roots is not listed.
TEST_F(CodexThreadReaderTest, ProjectsByTheirMainRoot) {
  CodexHistoryFixture::insertProject(*state, "p1", SQLiteValue::text("Website"), kNowMs - kDayMs);
  CodexHistoryFixture::insertProjectRoot(*state, "p1", 0, SQLiteValue::text("/Users/a/site"));
  // A further root: it neither replaces the path nor makes a second project.
  CodexHistoryFixture::insertProjectRoot(*state, "p1", 1, SQLiteValue::text("/Users/a/site-assets"));
  CodexHistoryFixture::insertProject(*state, "p2", SQLiteValue(), kNowMs);
  CodexHistoryFixture::insertProjectRoot(*state, "p2", 0, SQLiteValue::text("/Users/a/api"));
  CodexHistoryFixture::insertProject(*state, "p3", SQLiteValue::text("No roots"), kNowMs);
  CodexHistoryFixture::insertProject(*state, "p4", SQLiteValue::text("Blob root"), kNowMs);
  CodexHistoryFixture::insertProjectRoot(*state, "p4", 0, SQLiteValue::blob({'/'}));
  state->execute("BEGIN");
  for (int i = 0; i < 40; ++i) {
    const std::string id = "bulk" + std::to_string(i);
    // Each bulk project is 1 ms older than the one before, which fixes their order. At ten days
    // old they are still listed, though a thread of eight days is not.
    CodexHistoryFixture::insertProject(*state, id, SQLiteValue::text(id), kNowMs - 10 * kDayMs - i);
    CodexHistoryFixture::insertProjectRoot(*state, id, 0, SQLiteValue::text("/bulk/" + id));
  }
  state->execute("COMMIT");

  const auto projects = reader().readProjects("agent-1");
  // The query's 30 rows hold the blob root, which is then skipped.
  ASSERT_EQ(projects.size(), 29u);
  EXPECT_EQ(projects[0], (protocol::Project{.agentId = "agent-1", .path = "/Users/a/api", .name = "api",
                                            .lastUsedAt = "2026-03-01T12:00:00Z", .pinned = false}));
  EXPECT_EQ(projects[1], (protocol::Project{.agentId = "agent-1", .path = "/Users/a/site", .name = "Website",
                                            .lastUsedAt = "2026-02-28T12:00:00Z", .pinned = false}));
  // Third in the result, straight after p2 and p1: the skipped p4 leaves no gap.
  EXPECT_EQ(projects[2].path, "/bulk/bulk0");
}

TEST_F(CodexThreadReaderTest, MissingTablesFailTheRead) {
  thread("t1", kHourMs);
  // The number 2 makes the reader choose this file over the complete thread_history_1.sqlite,
  // which still holds the right tables.
  auto emptyHistory = CodexHistoryFixture::create(home / "thread_history_2.sqlite", "CREATE TABLE unrelated (x)");
  EXPECT_THROW((void)reader().readThreads("a"), kit::SQLiteError);
  // Projects come from the state database alone, so a broken history does not touch them.
  EXPECT_NO_THROW((void)reader().readProjects("a"));

  // The returned connection is dropped at once, but the file stays and outranks state_5.sqlite for
  // the readers made next.
  CodexHistoryFixture::create(home / "state_6.sqlite", "CREATE TABLE unrelated (x)");
  EXPECT_THROW((void)reader().readProjects("a"), kit::SQLiteError);
  CodexThreadReaderSource source(reader());
  EXPECT_THROW((void)source.read("a"), kit::SQLiteError);
}

// A history database that cannot be read (here: not a database at all) does not hide the
// threads the state database lists: the source fails with them, idle and without a last
// message, and with the history's error; a state database that fails fails plainly.
TEST_F(CodexThreadReaderTest, AnUnreadableHistoryStillYieldsTheStateDatabasesThreads) {
  thread("t1", kHourMs, {.title = SQLiteValue::text("Fix it")});
  // These rows are in the older, intact history file. Had the reader fallen back to it, the task
  // would be completed with the message "Done", so idle and no message show that it did not.
  CodexHistoryFixture::insertTurn(*history, "t1", "turn-1", 1, "completed");
  agentItem("t1", 2, R"({"text":"Done"})");
  CodexHistoryFixture::insertProject(*state, "p1", SQLiteValue::text("P"), kNowMs);
  CodexHistoryFixture::insertProjectRoot(*state, "p1", 0, SQLiteValue::text("/p"));
  // The bytes lack SQLite's file header. Making the reader still succeeds; the error comes only
  // when the source reads.
  kit::testsupport::TempHome::writeFile(home / "thread_history_2.sqlite", std::string(4096, 'x'));

  CodexThreadReaderSource source(reader());
  try {
    (void)source.read("agent-2");
    ADD_FAILURE() << "the read succeeded";
  } catch (const CodexHistoryUnreadable& partial) {
    // 26 is SQLITE_NOTADB: the history's own error has to come through in the text.
    EXPECT_NE(std::string(partial.what()).find("SQLite error 26"), std::string::npos) << partial.what();
    ASSERT_EQ(partial.threads().tasks.size(), 1u);
    const auto& task = partial.threads().tasks[0];
    EXPECT_EQ(task.id, "codex:t1");
    EXPECT_EQ(task.agentId, "agent-2");
    EXPECT_EQ(task.title, "Fix it");
    // The thread was added without a folder, so this is the fixture's default.
    EXPECT_EQ(task.projectPath, "/home/u/proj");
    EXPECT_EQ(task.status, TaskStatus::idle);
    EXPECT_EQ(task.lastMessage, std::nullopt);
    // The projects come along with the threads, since they do not depend on the history.
    EXPECT_EQ(partial.threads().projects.size(), 1u);
  }

  // Now both databases are bad. The state database's error must win, because without it there are
  // no threads to hand over.
  CodexHistoryFixture::create(home / "state_6.sqlite", "CREATE TABLE unrelated (x)");
  // A new reader is needed: the one above was made while state_5.sqlite was the newest.
  CodexThreadReaderSource broken(reader());
  try {
    (void)broken.read("a");
    ADD_FAILURE() << "the read succeeded";
  } catch (const CodexHistoryUnreadable&) {
    // This handler stands before the one for SQLiteError, so a partial read cannot pass as the
    // plain failure expected here. The empty handler below is the passing case.
    ADD_FAILURE() << "a state database that fails is no partial read";
  } catch (const kit::SQLiteError&) {
  }
}

// With both databases readable, one read returns tasks and projects together, and both carry the
// agent id given to it.
TEST_F(CodexThreadReaderTest, TheSourceReadsThreadsThenProjects) {
  thread("t1", kHourMs);
  CodexHistoryFixture::insertProject(*state, "p1", SQLiteValue::text("P"), kNowMs);
  CodexHistoryFixture::insertProjectRoot(*state, "p1", 0, SQLiteValue::text("/p"));
  CodexThreadReaderSource source(reader());
  const auto threads = source.read("agent-2");
  ASSERT_EQ(threads.tasks.size(), 1u);
  EXPECT_EQ(threads.tasks[0].agentId, "agent-2");
  ASSERT_EQ(threads.projects.size(), 1u);
  EXPECT_EQ(threads.projects[0].agentId, "agent-2");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
