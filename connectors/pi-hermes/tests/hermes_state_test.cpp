// Hermes' state.db as the readers see it, on fixtures built per test with the columns a
// Hermes version may or may not have.
#include "connectors/pi-hermes/hermes_message_formats.hpp"
#include "connectors/pi-hermes/hermes_message_reader.hpp"
#include "connectors/pi-hermes/hermes_state_reader.hpp"
#include "connectors/pi-hermes/tests/pi_hermes_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mobrel::connectors::hermes {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
namespace json = boost::json;
using kit::SQLiteDatabase;
using kit::SQLiteValue;
using pihermes::testing::TempDirectory;
using protocol::TaskStatus;

// Seconds since the epoch. The reader gets this as its clock, so that ages such as `now - 120` hit
// a limit exactly, whatever the real time is.
constexpr double kNow = 1797504000;

// A typical test builds a database with `create`, fills it, drops the handle, which closes the
// file, and then reads through a new reader. The fields must stay in this order: `paths` uses
// `root`, and `databasePath` uses `paths`.
class HermesStateTest : public ::testing::Test {
 protected:
  TempDirectory root{"hermes-state"};
  kit::HermesPaths paths{root.path() / ".hermes"};
  fs::path databasePath = paths.hermesHome / "state.db";
  double now = kNow;

  std::unique_ptr<SQLiteDatabase> create(std::string_view schema, bool wal = false) {
    fs::create_directories(paths.hermesHome);
    auto database = std::make_unique<SQLiteDatabase>(databasePath.string(), SQLiteDatabase::Access::readWrite);
    if (wal) database->execute("PRAGMA journal_mode=WAL;");
    database->execute(std::string(schema));
    return database;
  }
  HermesStateReader reader() const { return HermesStateReader(databasePath.string(), "/home/fallback", [this] { return now; }); }
  std::vector<protocol::TaskRecord> tasks() const { return reader().read("agent-1").tasks; }
  static std::string fullSchema() {
    return "CREATE TABLE sessions (id TEXT, cwd TEXT, title TEXT, started_at REAL, ended_at REAL, last_activity_at REAL,"
           " end_reason TEXT, archived INTEGER, hidden INTEGER);"
           "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, tool_calls TEXT,"
           " timestamp REAL, finish_reason TEXT, active INTEGER);";
  }
  // `archived` and `hidden` are left out of the insert and so are NULL, which counts as not set.
  // The end time and reason are SQL values so that a test can leave them NULL too.
  static void session(SQLiteDatabase& database, std::string id, std::string cwd, std::string title, SQLiteValue ended,
                      double activity, SQLiteValue endReason = SQLiteValue::null()) {
    database.query("INSERT INTO sessions (id, cwd, title, started_at, ended_at, last_activity_at, end_reason) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {SQLiteValue::text(id), SQLiteValue::text(cwd), SQLiteValue::text(title),
                    SQLiteValue::real(activity - 10), ended, SQLiteValue::real(activity), endReason});
  }
  // SQLite numbers the rows of an `INTEGER PRIMARY KEY` upwards, so ids follow the order of
  // insertion. A NULL in `active` counts as active; the 0 in the transcript test hides its row.
  static void message(SQLiteDatabase& database, std::string session, std::string role, std::string content,
                      double timestamp, SQLiteValue finish = SQLiteValue::null(), SQLiteValue toolCalls = SQLiteValue::null(),
                      SQLiteValue active = SQLiteValue::null()) {
    database.query("INSERT INTO messages (session_id, role, content, tool_calls, timestamp, finish_reason, active) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {SQLiteValue::text(session), SQLiteValue::text(role), SQLiteValue::text(content), toolCalls,
                    SQLiteValue::real(timestamp), finish, active});
  }
};

TEST_F(HermesStateTest, MissingDatabaseAndSchemaErrors) {
  // A missing file is reported with another exception type than an unusable schema, while
  // `projectDirectory` does not throw for it and just returns nothing.
  try {
    (void)tasks();
    FAIL();
  } catch (const kit::SessionSourceUnavailable& error) {
    EXPECT_EQ(error.message(), "未找到 Hermes 数据库：" + databasePath.string());
  }
  EXPECT_FALSE(reader().projectDirectory("x"));
  // Each schema gets one step further than the one before: no table, then a table without an id,
  // then an id without any time to sort or filter by.
  struct Case {
    const char* schema;
    const char* message;
  } cases[] = {
      {"CREATE TABLE other (a);", "state.db 里没有 sessions 表"},
      {"CREATE TABLE sessions (name TEXT);", "sessions 表缺 id 列"},
      {"CREATE TABLE sessions (id TEXT, title TEXT);", "sessions 表没有任何时间列"},
  };
  for (const auto& c : cases) {
    fs::remove_all(paths.hermesHome);
    create(c.schema);
    try {
      (void)tasks();
      ADD_FAILURE() << c.schema;
    } catch (const HermesSchemaError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST_F(HermesStateTest, OnlyIdAndStartedAtIsEnough) {
  auto database = create("CREATE TABLE sessions (id TEXT, started_at REAL);");
  // One session is an hour old, the other eight days. The listing drops the second, while a
  // session a little over two days old is still listed in the next test, so the age limit lies
  // between those.
  database->query("INSERT INTO sessions VALUES ('s1', ?), ('old', ?)", {SQLiteValue::real(now - 3600), SQLiteValue::real(now - 8 * 86400)});
  database.reset();
  auto listed = tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "hermes:s1");
  EXPECT_EQ(listed[0].title, "Hermes 会话");
  EXPECT_EQ(listed[0].projectPath, "/home/fallback");
  EXPECT_EQ(listed[0].status, TaskStatus::completed);
  EXPECT_FALSE(listed[0].lastMessage);
  EXPECT_EQ(reader().projectDirectory("s1"), "/home/fallback");
  EXPECT_FALSE(reader().projectDirectory("unknown"));
}

TEST_F(HermesStateTest, StatusesTitlesAndFilters) {
  auto database = create(fullSchema(), /*wal=*/true);
  // An error counts as failed while it is recent, here two hours old. The next row has the same
  // end reason but is two days old and shows as idle.
  session(*database, "failed", "/w/app", "  multi\n\tline   title ", SQLiteValue::real(now - 7200), now - 7200, SQLiteValue::text("error"));
  session(*database, "stale", "/w/app", "t", SQLiteValue::real(now - 2 * 86400), now - 2 * 86400 - 1, SQLiteValue::text("error"));
  session(*database, "ended", "/w/app", "t", SQLiteValue::real(now - 100), now - 100, SQLiteValue::text("user_exit"));
  // The reason `compression` keeps this session out, although it was active five seconds ago and
  // has no end time.
  session(*database, "compressed", "/w/app", "t", SQLiteValue::null(), now - 5, SQLiteValue::text("compression"));
  // For a fresh session without an end, the newest message decides. An assistant message with
  // finish reason `stop` and no tool calls ends the turn, so this one is completed, and its empty
  // title is filled from the user's message.
  session(*database, "fresh-done", "/w/app", "", SQLiteValue::null(), now - 60);
  message(*database, "fresh-done", "user", "what is up", now - 70);
  message(*database, "fresh-done", "assistant", "all good", now - 60, SQLiteValue::text("stop"));
  // Two things are tested at once: tool calls keep the turn open although the finish reason is
  // `stop`, and an age of exactly 120 seconds is still fresh.
  session(*database, "fresh-tool", "/w/app", "", SQLiteValue::null(), now - 120);
  message(*database, "fresh-tool", "assistant", "calling", now - 120, SQLiteValue::text("stop"),
          SQLiteValue::text(R"([{"function":{"name":"terminal","arguments":"{\"command\":\"ls\"}"}}])"));
  // The finished answer is older than the question after it, so the session is running.
  session(*database, "fresh-user", "", "", SQLiteValue::null(), now - 30);
  message(*database, "fresh-user", "assistant", "earlier", now - 40, SQLiteValue::text("stop"));
  message(*database, "fresh-user", "user", "newer question", now - 30);
  session(*database, "named-folder", "/w/folder-name", "", SQLiteValue::null(), now - 4000);
  database->query("INSERT INTO sessions (id, last_activity_at, archived) VALUES ('archived', ?, 1)", {SQLiteValue::real(now - 10)});
  database->query("INSERT INTO sessions (id, last_activity_at, hidden, archived) VALUES ('null-flags', ?, NULL, NULL)", {SQLiteValue::real(now - 10)});
  // SQLite keeps the text `soon` as it is even in a REAL column, so the reader meets a time that
  // is no number and leaves the row out.
  database->query("INSERT INTO sessions (id, last_activity_at) VALUES ('bad-time', 'soon')");
  database.reset();

  std::map<std::string, protocol::TaskRecord> byId;
  for (auto& record : tasks()) byId[record.id] = record;
  // Eleven sessions went in; compressed, archived and bad-time are left out.
  EXPECT_EQ(byId.size(), 8u);
  EXPECT_FALSE(byId.count("hermes:compressed"));
  EXPECT_FALSE(byId.count("hermes:archived"));
  EXPECT_FALSE(byId.count("hermes:bad-time"));
  EXPECT_TRUE(byId.count("hermes:null-flags"));
  EXPECT_EQ(byId["hermes:failed"].status, TaskStatus::failed);
  EXPECT_EQ(byId["hermes:failed"].title, "multi line title");
  EXPECT_EQ(byId["hermes:stale"].status, TaskStatus::idle);
  EXPECT_EQ(byId["hermes:ended"].status, TaskStatus::completed);
  EXPECT_EQ(byId["hermes:fresh-done"].status, TaskStatus::completed);
  EXPECT_TRUE(byId["hermes:fresh-done"].controllable);
  EXPECT_EQ(byId["hermes:fresh-done"].title, "what is up");
  EXPECT_EQ(byId["hermes:fresh-done"].lastMessage, "all good");
  EXPECT_EQ(byId["hermes:fresh-tool"].status, TaskStatus::running) << "exactly 120 s still gets the last-turn check";
  EXPECT_FALSE(byId["hermes:fresh-tool"].controllable);
  EXPECT_EQ(byId["hermes:fresh-user"].status, TaskStatus::running);
  EXPECT_EQ(byId["hermes:fresh-user"].projectPath, "/home/fallback");
  EXPECT_EQ(byId["hermes:fresh-user"].title, "newer question");
  EXPECT_EQ(byId["hermes:named-folder"].title, "folder-name");
  EXPECT_EQ(byId["hermes:named-folder"].origin, protocol::TaskOrigin::desktop);
  EXPECT_EQ(reader().projectDirectory("failed"), "/w/app");
  EXPECT_EQ(reader().projectDirectory("fresh-user"), "/home/fallback");
}

TEST_F(HermesStateTest, OnlyThe200MostRecentSessions) {
  auto database = create("CREATE TABLE sessions (id TEXT, last_activity_at REAL);");
  database->execute("BEGIN;");
  for (int i = 0; i < 230; ++i) {
    // A larger i means older, and even the oldest, 329 seconds back, is recent, so it is the limit
    // of 200 that drops s200 to s229.
    database->query("INSERT INTO sessions VALUES (?, ?)", {SQLiteValue::text("s" + std::to_string(i)), SQLiteValue::real(now - 100 - i)});
  }
  database->execute("COMMIT;");
  database.reset();
  auto listed = tasks();
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front().id, "hermes:s0");
  EXPECT_EQ(listed.back().id, "hermes:s199");
}

// Root ignores permission bits, so there the file and its folder are made immutable instead:
// nothing can be written or created in the folder (no journal, no -wal or -shm), as for a user
// without write access.
bool setImmutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first, so that only the immutable bit changes and the other
  // attributes survive. Setting the bit takes a privilege that even root may lack in a container,
  // so failure is returned and the caller can skip.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(HermesStateTest, AReadOnlyDatabaseWithoutWalIsStillRead) {
  auto database = create("CREATE TABLE sessions (id TEXT, last_activity_at REAL);");
  database->query("INSERT INTO sessions VALUES ('ro', ?)", {SQLiteValue::real(now - 10)});
  database.reset();
  fs::permissions(databasePath, fs::perms::owner_read, fs::perm_options::replace);
  fs::permissions(paths.hermesHome, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  // Its destructor runs on each way out of the test, also after a skip or a failed assertion. The
  // immutable flags go first, because the mode of an immutable folder cannot be changed, and
  // without write access an ordinary user could not delete the folder's contents. Where no flag
  // was set, clearing it changes nothing and its result is ignored.
  struct Restore {
    const fs::path& folder;
    const fs::path& file;
    ~Restore() {
      setImmutable(folder, false);
      setImmutable(file, false);
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
  } restore{paths.hermesHome, databasePath};
  // An ordinary user is already held back by the permission bits set above. If only the first of
  // the two calls succeeds, the test is skipped and `restore` undoes that one.
  if (::geteuid() == 0 && !(setImmutable(databasePath, true) && setImmutable(paths.hermesHome, true))) {
    GTEST_SKIP() << "running as root, and this file system or process cannot make files immutable";
  }
  auto listed = tasks();
  EXPECT_FALSE(fs::exists(paths.hermesHome / "state.db-wal"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "hermes:ro");
}

// ---- message formats ----

TEST(HermesMessageFormats, ContentDecoding) {
  // The length is needed because the marker starts with a NUL byte: built from the bare literal,
  // the string would be empty.
  const std::string marker("\0json:", 6);
  EXPECT_EQ(*hermesDecodeContent(marker + R"("bare")"), json::value("bare"));
  EXPECT_FALSE(hermesDecodeContent(marker + "{broken"));
  EXPECT_EQ(*hermesDecodeContent("plain json: text"), json::value("plain json: text"));
  // Texts are joined with line feeds. A part without a type counts as text, a `refusal` does not,
  // and the image is found by the other function, so five parts give `a`, `b`, `c` and one image.
  auto array = *hermesDecodeContent(marker + R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},{"type":"input_text","text":"b"},{"type":"refusal","text":"no"},{"text":"c"}])");
  EXPECT_EQ(hermesContentText(array), "a\nb\nc");
  EXPECT_EQ(hermesContentImages(array).size(), 1u);
  EXPECT_TRUE(hermesContentImages(json::parse(R"([{"type":"image_url","image_url":"https://example.invalid/x.png"}])")).empty());
  EXPECT_EQ(hermesContentImages(json::parse(R"([{"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo="}])")).size(), 1u);
  EXPECT_EQ(hermesContentText(json::parse(R"({"content":[{"type":"text","text":"nested"}]})")), "nested");
  EXPECT_FALSE(hermesContentText(json::parse("5")));
  EXPECT_EQ(hermesTextValue(nullptr), std::nullopt);
  const SQLiteValue integer = SQLiteValue::integer(42), real = SQLiteValue::real(1.5);
  EXPECT_EQ(hermesTextValue(&integer), "42");
  EXPECT_FALSE(hermesTextValue(&real));
}

TEST(HermesMessageFormats, ToolCallsAndSummaries) {
  // Arguments come as a string of JSON or as an object, with or without the `function` wrapper.
  // The call whose name is blank is skipped, leaving two of three.
  auto calls = HermesToolCalls::parse(R"([{"function":{"name":"read_file","arguments":"{\"path\":\"src/a.cpp\"}"}},{"name":"  "},{"name":"terminal","arguments":{"command":"  make test\n"}}])");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary(80), "read_file(src/a.cpp)");
  EXPECT_EQ(calls[1].summary(80), "terminal: make test");
  EXPECT_TRUE(HermesToolCalls::parse(R"({"name":"x"})").empty());
  // Unlike a blank name, an entry that is no object discards the whole list, its valid neighbour
  // included.
  EXPECT_TRUE(HermesToolCalls::parse(R"([{"name":"x"},3])").empty());
  auto other = HermesToolCalls::parse(R"([{"name":"t","arguments":{"z":1,"a":"/p"}},{"name":"e","arguments":{}},{"name":"n","arguments":null},{"name":"terminal","arguments":{"cwd":"/x"}}])");
  ASSERT_EQ(other.size(), 4u);
  // Here the arguments have no field that gets a short form, so they are printed as JSON with
  // sorted keys: `a` comes before `z` although it was second. `terminal` without a `command` is
  // treated the same way.
  EXPECT_EQ(other[0].summary(80), R"(t({"a":"/p","z":1}))");
  EXPECT_EQ(other[1].summary(80), "e()");
  EXPECT_EQ(other[2].summary(80), "n()");
  EXPECT_EQ(other[3].summary(80), R"(terminal({"cwd":"/x"}))");
  const std::string path100(100, 'p'), path80(80, 'q');
  // A path of 100 characters is cut to the limit of 80 and the ellipsis comes on top of that; one
  // of exactly 80 stays whole.
  EXPECT_EQ(HermesToolCalls::argumentSummary(json::value(json::object{{"path", path100}}), 80), std::string(80, 'p') + "…");
  EXPECT_EQ(HermesToolCalls::argumentSummary(json::value(json::object{{"path", path80}}), 80), path80);
}

// ---- transcripts ----

TEST_F(HermesStateTest, TranscriptPagesNewestFirst) {
  auto database = create(fullSchema());
  database->execute("BEGIN;");
  for (int i = 0; i < 250; ++i) message(*database, "long", i % 2 ? "assistant" : "user", "m" + std::to_string(i), now + i);
  message(*database, "short", "user", "hello", now);
  message(*database, "short", "assistant", "text then tools", now + 1, SQLiteValue::null(),
          SQLiteValue::text(R"([{"name":"terminal","arguments":{"command":"ls"}},{"name":"read","arguments":{"path":"a"}}])"));
  message(*database, "short", "assistant", "", now + 2, SQLiteValue::null(), SQLiteValue::text(R"([{"name":"only"}])"));
  message(*database, "short", "assistant", "inactive", now + 3, SQLiteValue::null(), SQLiteValue::null(), SQLiteValue::integer(0));
  message(*database, "short", "system", "hidden role", now + 4);
  database->execute("COMMIT;");
  database.reset();
  HermesMessageReader reader([this] { return paths; });
  auto page = reader.read("hermes:long", 40);
  EXPECT_EQ(page.entries.size(), 40u);
  EXPECT_TRUE(page.hasMore);
  // Pages are taken from the newest end, but inside a page the newest entry comes last: this one
  // holds m210 to m249.
  EXPECT_EQ(page.entries.back().message.text, "m249");

  auto small = reader.read("hermes:short", 40);
  // Of the five rows of `short`, the inactive one and the system one are left out. The second row
  // gives three entries, its text and two tool calls, and the third, having no text, gives one: 1
  // + 3 + 1.
  ASSERT_EQ(small.entries.size(), 5u);
  EXPECT_FALSE(small.hasMore);
  EXPECT_EQ(small.entries[1].message.text, "text then tools");
  EXPECT_EQ(small.entries[2].message.id, small.entries[1].message.id + "#1");
  EXPECT_EQ(small.entries[2].message.text, "terminal: ls");
  EXPECT_EQ(small.entries[3].message.text, "read(a)");
  EXPECT_EQ(small.entries[4].message.text, "only()");
  EXPECT_TRUE(reader.read("hermes:nobody", 40).entries.empty());
  EXPECT_THROW(reader.read("pi:long", 40), kit::ConnectorError);
}

TEST_F(HermesStateTest, TranscriptErrors) {
  HermesMessageReader reader([this] { return paths; });
  try {
    (void)reader.read("hermes:x", 40);
    FAIL();
  } catch (const kit::ConnectorError& error) {
    EXPECT_EQ(error.message(), "没找到 Hermes 数据库");
  }
  create("CREATE TABLE messages (id INTEGER, session_id TEXT, role TEXT);");
  try {
    (void)reader.read("hermes:x", 40);
    FAIL();
  } catch (const kit::ConnectorError& error) {
    EXPECT_EQ(error.message(), "Hermes 数据库的 messages 表结构不认识");
  }
}

TEST_F(HermesStateTest, WithoutTimestampsRowsGoByIdAndTimeIsTheEpoch) {
  auto database = create("CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT);");
  database->execute("INSERT INTO messages (session_id, role, content) VALUES ('s', 'user', 'a'), ('s', 'assistant', 'b');");
  database.reset();
  auto page = HermesMessageReader([this] { return paths; }).read("hermes:s", 40);
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].message.text, "a");
  // With no time column to read, the epoch fills the field.
  EXPECT_EQ(page.entries[1].message.createdAt, "1970-01-01T00:00:00Z");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::hermes
