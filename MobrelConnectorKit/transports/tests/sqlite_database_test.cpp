#include "MobrelConnectorKit/transports/sqlite_database.hpp"

#include "testing/fifo_trap.hpp"
#include "testing/run_co.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
namespace fs = std::filesystem;

// A connection of "the other program": a plain read-write sqlite3 handle.
class Writer {
 public:
  explicit Writer(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot create " << path;
    }
  }
  ~Writer() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

 private:
  sqlite3* db_ = nullptr;
};

class SQLiteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sqlite-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(SQLiteDatabaseTest, ReadsEveryStorageClassAsStored) {
  const auto path = dir_ / "state.db";
  {
    Writer w(path);
    w.exec("CREATE TABLE t(id INTEGER, r REAL, s TEXT, b BLOB, n INTEGER);"
           "INSERT INTO t VALUES (-9007199254740993, 2.5, 'héllo', x'00ff', NULL);"
           "INSERT INTO t VALUES ('not a number', 0, '', x'', 1);");
  }
  SQLiteDatabase db(path.string());
  EXPECT_FALSE(db.usedImmutableFallback());
  const auto rows = db.query("SELECT id, r, s, b, n FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("id"), SQLiteValue::integer(-9007199254740993));
  EXPECT_EQ(rows[0].at("r"), SQLiteValue::real(2.5));
  EXPECT_EQ(rows[0].at("s"), SQLiteValue::text("héllo"));
  EXPECT_EQ(rows[0].at("b"), SQLiteValue::blob({0x00, 0xff}));
  EXPECT_TRUE(rows[0].at("n").isNull());
  // Text in an INTEGER column stays text; an empty blob is a blob, not NULL.
  EXPECT_EQ(rows[1].at("id"), SQLiteValue::text("not a number"));
  EXPECT_EQ(rows[1].at("b"), SQLiteValue::blob({}));
  EXPECT_EQ(rows[1].at("b").kind(), SQLiteValue::Kind::blob);
}

TEST_F(SQLiteDatabaseTest, BindsParametersByPosition) {
  const auto path = dir_ / "p.db";
  {
    Writer w(path);
    w.exec("CREATE TABLE t(k TEXT, v BLOB); INSERT INTO t VALUES ('a', x'01'), ('b', x''), (NULL, NULL);");
  }
  SQLiteDatabase db(path.string());
  // A value that looks like SQL is only ever a value.
  EXPECT_TRUE(db.query("SELECT * FROM t WHERE k = ?", {SQLiteValue::text("a' OR '1'='1")}).empty());
  EXPECT_EQ(db.query("SELECT * FROM t WHERE k = ?", {SQLiteValue::text("a")}).size(), 1u);
  // An empty blob binds as a zero-length blob, not NULL.
  EXPECT_EQ(db.query("SELECT k FROM t WHERE v = ?", {SQLiteValue::blob({})}).at(0).at("k"), SQLiteValue::text("b"));
  EXPECT_EQ(db.query("SELECT count(*) AS c FROM t WHERE k IS ?", {SQLiteValue::null()}).at(0).at("c"),
            SQLiteValue::integer(1));
  // Surplus parameters are dropped; missing ones are NULL.
  auto rows = db.query("SELECT ?1 AS x, ?2 AS y", {SQLiteValue::integer(1), SQLiteValue::real(0.5),
                                                    SQLiteValue::text("extra")});
  EXPECT_EQ(rows.at(0).at("x"), SQLiteValue::integer(1));
  EXPECT_EQ(rows.at(0).at("y"), SQLiteValue::real(0.5));
  EXPECT_TRUE(db.query("SELECT ?1 AS x", {}).at(0).at("x").isNull());
  // Text with an embedded NUL keeps its whole length both ways.
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(db.query("SELECT ? AS x", {SQLiteValue::text(withNul)}).at(0).at("x"), SQLiteValue::text(withNul));
}

TEST_F(SQLiteDatabaseTest, ColumnNamesAndTextRepair) {
  SQLiteDatabase db((dir_ / "mem.db").string(), SQLiteDatabase::Access::readWrite);
  const auto rows = db.query("SELECT 1 AS a, 2 AS a, CAST(x'61ff62' AS TEXT) AS bad, 0.1 + 0.2 AS r");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[0].at("a"), SQLiteValue::integer(2));
  EXPECT_EQ(rows[0].at("bad"), SQLiteValue::text("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(*rows[0].at("r").realValue(), 0.1 + 0.2);
  EXPECT_NE(SQLiteValue::real(std::nan("")), SQLiteValue::real(std::nan("")));
  EXPECT_NE(SQLiteValue::integer(1), SQLiteValue::real(1.0));
  EXPECT_EQ(SQLiteValue::text("x").integerValue(), std::nullopt);
}

TEST_F(SQLiteDatabaseTest, ReadOnlyRefusesWrites) {
  const auto path = dir_ / "ro.db";
  { Writer(path).exec("CREATE TABLE t(x)"); }
  SQLiteDatabase db(path.string());
  try {
    db.execute("INSERT INTO t VALUES (1)");
    FAIL() << "a read-only database accepted a write";
  } catch (const SQLiteError& error) {
    EXPECT_EQ(error.code(), SQLITE_READONLY);
  }
  EXPECT_TRUE(db.query("SELECT * FROM t").empty());
}

// Another program's schema may use the library's pure JSON functions (Codex indexes its
// history by json_extract()); anything else a schema calls stays refused.
TEST_F(SQLiteDatabaseTest, AnUntrustedSchemaMayUseThePureJSONFunctionsOnly) {
  const auto path = dir_ / "json.db";
  {
    Writer w(path);
    w.exec("CREATE TABLE items(id INTEGER, item_json TEXT);"
           "CREATE INDEX by_seen ON items(id, json_extract(item_json, '$.seen')) "
           "  WHERE json_extract(item_json, '$.seen') IS NOT NULL;"
           "CREATE VIEW kinds AS SELECT id, item_json ->> '$.kind' AS kind, json_type(item_json, '$.seen') AS seen_type,"
           "  json_valid(item_json) AS valid, json_array_length(item_json, '$.tags') AS tags FROM items;"
           "INSERT INTO items VALUES (1, '{\"seen\":5,\"kind\":\"agentMessage\",\"tags\":[1,2]}');"
           "INSERT INTO items VALUES (2, '{\"kind\":\"userMessage\"}');");
  }
  for (const auto access : {SQLiteDatabase::Access::readOnly, SQLiteDatabase::Access::readWrite}) {
    SQLiteDatabase db(path.string(), access);
    const auto rows = db.query("SELECT id FROM items ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    // The calls give the library's own results, errors included.
    const auto kinds = db.query("SELECT kind, seen_type, valid, tags FROM kinds ORDER BY id");
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0].at("kind"), SQLiteValue::text("agentMessage"));
    EXPECT_EQ(kinds[0].at("seen_type"), SQLiteValue::text("integer"));
    EXPECT_EQ(kinds[0].at("valid"), SQLiteValue::integer(1));
    EXPECT_EQ(kinds[0].at("tags"), SQLiteValue::integer(2));
    EXPECT_EQ(kinds[1].at("kind"), SQLiteValue::text("userMessage"));
    EXPECT_TRUE(kinds[1].at("seen_type").isNull());
    const auto seen = db.query("SELECT id FROM items WHERE json_extract(item_json, '$.seen') = ?",
                               {SQLiteValue::integer(5)});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("id"), SQLiteValue::integer(1));
    EXPECT_EQ(db.query("SELECT json_extract(?, '$.a[1]') AS v", {SQLiteValue::text("{\"a\":[7,{\"b\":1}]}")})
                  .at(0)
                  .at("v"),
              SQLiteValue::text("{\"b\":1}"));
    // JSON that one of them made stays JSON for the next.
    EXPECT_EQ(db.query("SELECT json_object('a', json_extract(?, '$.o'), 'b', json('[1, 2]')) AS v",
                       {SQLiteValue::text("{\"o\":{\"c\":1}}")})
                  .at(0)
                  .at("v"),
              SQLiteValue::text("{\"a\":{\"c\":1},\"b\":[1,2]}"));
    EXPECT_THROW(db.query("SELECT json_extract('{', '$') AS v"), SQLiteError);
  }

  // A view that calls a function with effects is refused as before.
  const auto unsafe = dir_ / "unsafe.db";
  {
    Writer w(unsafe);
    w.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"
           "CREATE VIEW loads AS SELECT load_extension('/nonexistent/x.so') AS y FROM t;"
           "CREATE VIEW tokenizer AS SELECT fts3_tokenizer('simple') AS y;");
  }
  SQLiteDatabase db(unsafe.string());
  EXPECT_EQ(db.query("SELECT x FROM t").size(), 1u);
  for (const char* view : {"loads", "tokenizer"}) {
    try {
      db.query(std::string("SELECT y FROM ") + view);
      ADD_FAILURE() << view << " ran";
    } catch (const SQLiteError& error) {
      EXPECT_THAT(error.message(), ::testing::HasSubstr("unsafe use of")) << view;
    }
  }
}

// The JSON functions' calls are prepared once per shape (function, argument count, which
// arguments are JSON); a schema of another program's can ask for ever new shapes, and what
// is kept for them stays bounded.
TEST_F(SQLiteDatabaseTest, ACraftedViewKeepsOnlyABoundedNumberOfJSONCallStatements) {
  const auto path = dir_ / "shapes.db";
  constexpr int kShapes = 100;
  {
    std::string view = "CREATE VIEW shapes AS SELECT ";
    for (int count = 1; count <= kShapes; ++count) {
      view += count > 1 ? ", json_array(" : "json_array(";
      for (int argument = 0; argument < count; ++argument) view += argument > 0 ? ",1" : "1";
      view += ") AS c" + std::to_string(count);
    }
    Writer w(path);
    w.exec(view);
  }
  SQLiteDatabase db(path.string());
  const auto rows = db.query("SELECT * FROM shapes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("c3"), SQLiteValue::text("[1,1,1]"));
  EXPECT_EQ(rows[0].at("c" + std::to_string(kShapes)).textValue()->size(), 2u * kShapes + 1);
  EXPECT_LE(db.builtInStatementCount(), SQLiteDatabase::builtInStatementLimit);
  EXPECT_GT(db.builtInStatementCount(), 0u);
  // The calls go on giving the library's results once statements were let go.
  EXPECT_EQ(db.query("SELECT json_array(1) AS a, json_extract('{\"k\":2}', '$.k') AS b").at(0).at("b"),
            SQLiteValue::integer(2));
  EXPECT_EQ(db.query("SELECT c1 FROM shapes").at(0).at("c1"), SQLiteValue::text("[1]"));
  EXPECT_LE(db.builtInStatementCount(), SQLiteDatabase::builtInStatementLimit);
}

// Runs `read` on a thread of its own, so that a read that never ends fails the test instead of
// holding it: what it threw ("<no error>" when it returned), or nothing after kTestTimeout
// (the thread is left to the end of the process).
std::optional<std::string> failureOfBoundedRead(std::function<void()> read) {
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto future = outcome->get_future();
  std::thread([outcome, read = std::move(read)] {
    try {
      read();
      outcome->set_value("<no error>");
    } catch (const std::exception& error) {
      outcome->set_value(error.what());
    }
  }).detach();
  if (future.wait_for(testing::kTestTimeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// A view that never ends (a recursive one without a bound) would hold the reader's thread for
// good: the read is stopped at its limit, says so, and the next read runs as usual.
TEST_F(SQLiteDatabaseTest, AReadThatRunsPastItsLimitIsStoppedAndNamesTheTimeOut) {
  EXPECT_EQ(SQLiteDatabase::timeOutText(SQLiteDatabase::defaultReadLimit),
            "the read was stopped after its time-out of 15 s");
  const auto path = dir_ / "endless.db";
  {
    Writer w(path);
    w.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"
           "CREATE VIEW endless AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
           "SELECT count(*) AS c FROM n;");
  }
  auto db = std::make_shared<SQLiteDatabase>(path.string());
  db->setReadLimit(std::chrono::milliseconds(200));
  auto code = std::make_shared<std::atomic<int>>(0);
  const auto failure = failureOfBoundedRead([db, code] {
    try {
      db->query("SELECT c FROM endless");
    } catch (const SQLiteError& error) {
      code->store(error.code());
      throw;
    }
  });
  ASSERT_TRUE(failure.has_value()) << "the endless read was never stopped";
  EXPECT_EQ(*failure, "SQLite error 9: the read was stopped after its time-out of 200 ms");
  EXPECT_EQ(code->load(), SQLITE_INTERRUPT);
  EXPECT_EQ(db->query("SELECT x FROM t").size(), 1u);
  EXPECT_EQ(failureOfBoundedRead([db] { db->execute("SELECT c FROM endless"); }),
            std::optional<std::string>("SQLite error 9: the read was stopped after its time-out of 200 ms"));
}

TEST_F(SQLiteDatabaseTest, Errors) {
  // A missing file: no retry, SQLite's own message.
  try {
    SQLiteDatabase db((dir_ / "missing.db").string());
    FAIL();
  } catch (const SQLiteError& error) {
    EXPECT_EQ(error.code(), SQLITE_CANTOPEN);
    EXPECT_EQ(std::string(error.what()), "SQLite error 14: " + error.message());
    EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
  }
  // A file that is not a database fails at the probe.
  {
    std::ofstream(dir_ / "junk.db") << std::string(4096, 'x');
    try {
      SQLiteDatabase db((dir_ / "junk.db").string());
      FAIL();
    } catch (const SQLiteError& error) {
      EXPECT_EQ(error.code(), SQLITE_NOTADB);
    }
  }
  const auto path = dir_ / "e.db";
  { Writer(path).exec("CREATE TABLE t(x)"); }
  SQLiteDatabase db(path.string());
  struct Case {
    std::string sql;
    int code;
  };
  for (const auto& c : std::vector<Case>{{"-- only a comment", 0}, {"   ", 0}, {"SELECT * FROM nowhere", SQLITE_ERROR},
                                         {"SELEKT 1", SQLITE_ERROR}}) {
    try {
      db.query(c.sql);
      ADD_FAILURE() << c.sql;
    } catch (const SQLiteError& error) {
      EXPECT_EQ(error.code(), c.code) << c.sql;
      EXPECT_FALSE(error.message().empty()) << c.sql;
    }
  }
  // A statement that fails while stepping returns no partial rows.
  try {
    db.query("SELECT CASE WHEN value < 3 THEN value ELSE json('{') END FROM json_each('[1,2,3,4]')");
    FAIL();
  } catch (const SQLiteError& error) {
    EXPECT_EQ(error.code(), SQLITE_ERROR);
  }
  try {
    db.execute("CREAT TABLE x(y)");
    FAIL();
  } catch (const SQLiteError& error) {
    EXPECT_EQ(error.code(), SQLITE_ERROR);
    EXPECT_THAT(error.message(), ::testing::HasSubstr("syntax error"));
  }
}

TEST_F(SQLiteDatabaseTest, SeesCommittedRowsOfAWalDatabaseWhileItsWriterIsOpen) {
  const auto path = dir_ / "wal.db";
  Writer writer(path);
  writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2);");
  ASSERT_TRUE(fs::exists(dir_ / "wal.db-wal"));
  {
    SQLiteDatabase reader(path.string());
    EXPECT_EQ(reader.query("SELECT count(*) AS c FROM t").at(0).at("c"), SQLiteValue::integer(2));
    // The writer goes on (even mid-transaction) while the reader is open.
    writer.exec("BEGIN; INSERT INTO t VALUES (3);");
    EXPECT_EQ(reader.query("SELECT count(*) AS c FROM t").at(0).at("c"), SQLiteValue::integer(2));
    writer.exec("COMMIT;");
    EXPECT_EQ(reader.query("SELECT max(x) AS m FROM t").at(0).at("m"), SQLiteValue::integer(3));
    EXPECT_FALSE(reader.usedImmutableFallback());
  }
  EXPECT_EQ(SQLiteDatabase(path.string()).query("PRAGMA table_info(t)").at(0).at("name"), SQLiteValue::text("x"));
}

// Another program's database, or its log, replaced by a FIFO: refused at once, where SQLite's
// own blocking open would wait for a writer forever.
TEST_F(SQLiteDatabaseTest, AFifoInThePlaceOfTheDatabaseOrItsLogIsRefusedWithoutWaiting) {
  {
    Writer writer(dir_ / "wal.db");
    writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1);");
  }
  ASSERT_FALSE(fs::exists(dir_ / "wal.db-wal"));  // the last connection folded the log in
  const mobrel::testing::FifoTrap fifos({dir_ / "pipe.db", dir_ / "wal.db-wal"});
  for (const auto& database : {dir_ / "pipe.db", dir_ / "wal.db"}) {
    try {
      SQLiteDatabase reader(database.string());
      ADD_FAILURE() << "opened " << database;
    } catch (const SQLiteError& error) {
      EXPECT_EQ(error.code(), SQLITE_CANTOPEN) << database;
      EXPECT_THAT(error.message(), ::testing::HasSubstr("not a regular file")) << database;
    }
  }
  EXPECT_FALSE(fifos.releasedAReader()) << "SQLite waited on a FIFO";
}

TEST_F(SQLiteDatabaseTest, LockedRollbackJournalDatabaseFailsAfterTheBusyTimeout) {
  const auto path = dir_ / "locked.db";
  Writer writer(path);
  writer.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1); BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);");
  try {
    SQLiteDatabase reader(path.string());
    FAIL() << "read through an exclusive lock";
  } catch (const SQLiteError& error) {
    EXPECT_EQ(error.code(), SQLITE_BUSY);
  }
  writer.exec("COMMIT");
}

// Runs `body` where this user cannot write `folder`: in-process for an ordinary user (the
// folder made read-only meanwhile), in a child that drops to "nobody" when running as root
// (root writes anywhere). Returns what `body` returned.
int withoutWriteAccess(const fs::path& folder, const std::function<int()>& body) {
  if (::geteuid() != 0) {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const int result = body();
    fs::permissions(folder, fs::perms::owner_all);
    return result;
  }
  for (fs::path p = folder; p != p.parent_path(); p = p.parent_path()) {
    if (p == fs::temp_directory_path()) break;
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// A WAL database in a folder this user cannot write, with neither "-wal" nor "-shm" beside
// it. The immutable retry is only for an open that fails with SQLITE_CANTOPEN; the SQLite of
// this platform opens such a file and defers the failure to the first read (the shared-memory
// file cannot be made), which then reports SQLite's own error instead of crashing or
// returning nothing. With a "-wal" file there is never a retry.
TEST_F(SQLiteDatabaseTest, AWalDatabaseInAReadOnlyFolder) {
  for (const std::string name : {"plain", "with space", "odd#name?x=1%41"}) {
    const auto folder = dir_ / name;
    fs::create_directories(folder);
    const auto path = folder / "h.db";
    {
      Writer w(path);
      w.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (42);");
    }  // the last close checkpoints and removes -wal and -shm
    ASSERT_FALSE(fs::exists(path.string() + "-wal"));
    ASSERT_FALSE(fs::exists(path.string() + "-shm"));

    EXPECT_EQ(withoutWriteAccess(folder, [&] {
                try {
                  SQLiteDatabase db(path.string());
                  if (db.usedImmutableFallback()) return 1;
                  (void)db.query("SELECT x FROM t");
                  return 2;
                } catch (const SQLiteError& error) {
                  return error.code() == SQLITE_READONLY ? 0 : 10 + error.code();
                }
              }),
              0)
        << name;

    std::ofstream(path.string() + "-wal").flush();
    fs::permissions(path.string() + "-wal", fs::perms::all);
    EXPECT_EQ(withoutWriteAccess(folder, [&] {
                try {
                  SQLiteDatabase db(path.string());
                  return 1;
                } catch (const SQLiteError& error) {
                  return error.code() == SQLITE_CANTOPEN ? 0 : 10 + error.code();
                }
              }),
              0)
        << name;
  }
}

TEST(SQLiteDatabaseURI, EscapesOnlyTheURIDelimiters) {
  EXPECT_EQ(SQLiteDatabase::immutableURI("/a b/ü#1?x%y.db"), "file:/a b/ü%231%3fx%25y.db?immutable=1");
}

}  // namespace
}  // namespace mobrel::kit
