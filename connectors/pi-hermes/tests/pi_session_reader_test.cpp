/*
 * Checks the way from a folder of session files to listed files, task records, cached snapshots
 * and transcript pages. The fixture writes files into a temporary agent folder and sets their
 * modification times against a clock it owns, so that every age is exact. The reader and the
 * snapshot source take that clock as a function; the message reader instead takes a function that
 * gives the paths. Status depends on both the end of the conversation and the file's age, which is
 * why a test must set the time after it writes the text.
 */
#include "connectors/pi-hermes/pi_message_reader.hpp"
#include "connectors/pi-hermes/pi_session_reader.hpp"
#include "connectors/pi-hermes/tests/pi_hermes_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace mobrel::connectors::pi {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using pihermes::testing::TempDirectory;
using pihermes::testing::writeFile;
using protocol::TaskStatus;

// This is 2026-12-17T10:40:00Z. A fixed moment keeps the ages near a limit from shifting while a
// test runs.
constexpr double kNow = 1797504000;  // the tests' clock

// The members are initialised in the order of their declaration, and each path is built from the
// one before, so the order must stay. The reader's clock captures `this` and looks at `now` on
// each call.
class PiSessionReaderTest : public ::testing::Test {
 protected:
  TempDirectory root{"pi-sessions"};
  kit::PiPaths paths{root.path() / "agent"};
  fs::path sessions = paths.sessionsDirectory();
  double now = kNow;
  PiSessionReader reader{paths, [this] { return now; }};

  // A session file in a project folder, with its modification time `age` seconds ago.
  fs::path session(std::string_view id, std::string_view body, double age, std::string_view folder = "--p--") {
    // The id stands between the underscore and the extension, which is where the lookup by id
    // expects it.
    const fs::path path = sessions / folder / ("2026-12-17T10-00-00-000Z_" + std::string(id) + ".jsonl");
    writeFile(path, R"({"type":"session","id":")" + std::string(id) + R"(","cwd":"/home/u/proj"})" "\n" + std::string(body));
    // Writing sets the modification time to the real clock, so the age can only be given
    // afterwards.
    touch(path, age);
    return path;
  }
  void touch(const fs::path& path, double age) {
    struct timespec times[2];
    const double at = now - age;
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at);
    // Whole seconds make the time repeatable: two calls with the same age give the same value, on
    // which the cache test relies.
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static std::string assistant(std::string_view stopReason) {
    return R"({"type":"message","id":"a","message":{"role":"assistant","content":"ok","stopReason":")" +
           std::string(stopReason) + "\"}}\n";
  }
};

TEST_F(PiSessionReaderTest, AMissingSessionsFolderIsUnavailable) {
  // While the sessions folder is missing, a snapshot is an error; once the folder exists but is
  // empty, the same source returns an empty result. A caller can thus tell "no Pi here" from "no
  // sessions yet".
  PiSessionSource source(paths, [this] { return now; });
  try {
    (void)source.readSnapshot("agent-1");
    FAIL() << "no error";
  } catch (const kit::SessionSourceUnavailable& error) {
    EXPECT_EQ(error.message(), "未找到 Pi 会话目录：" + sessions.string());
  }
  fs::create_directories(sessions);
  auto empty = source.readSnapshot("agent-1");
  EXPECT_TRUE(empty.tasks.empty());
  EXPECT_TRUE(empty.projects.empty());
}

// Only `ok` has everything the listing asks for: one folder below the sessions folder, a
// lower-case .jsonl extension and a recent time. At eight days `old` is beyond the window.
TEST_F(PiSessionReaderTest, OnlyRecentJsonlFilesOneFolderDownAreListed) {
  session("ok", "", 10);
  session("old", "", 8 * 86400);
  writeFile(sessions / "x_top.jsonl", "");
  writeFile(sessions / "--p--" / "x_upper.JSONL", "");
  writeFile(sessions / "--p--" / "x_json.json", "");
  writeFile(sessions / "--p--" / "deeper" / "x_deep.jsonl", "");
  auto files = reader.recentFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].url.filename().string(), "2026-12-17T10-00-00-000Z_ok.jsonl");
  // Age does not matter for the lookup by id.
  EXPECT_TRUE(reader.findSessionFile("old"));
}

TEST_F(PiSessionReaderTest, OnlyTheNewest200Files) {
  // The ages run from 100 to 349 seconds, all well inside the time window, so the cap alone
  // removes files. The newest come first, which leaves s0 to s199 and drops the 50 oldest.
  for (int i = 0; i < 250; ++i) session("s" + std::to_string(i), "", 100 + i);
  auto files = reader.recentFiles();
  ASSERT_EQ(files.size(), 200u);
  EXPECT_EQ(files.front().url.filename().string(), "2026-12-17T10-00-00-000Z_s0.jsonl");
  EXPECT_EQ(files.back().url.filename().string(), "2026-12-17T10-00-00-000Z_s199.jsonl");
}

TEST_F(PiSessionReaderTest, FindSessionFileRefusesIdsThatCouldLeaveTheFolder) {
  session("01a2-bc", "", 10);
  // The file name has an empty id, so the empty string below is refused even though a file would
  // match it.
  writeFile(sessions / "--q--" / "t_.jsonl", "");
  EXPECT_TRUE(reader.findSessionFile("01a2-bc"));
  EXPECT_FALSE(reader.findSessionFile("bc")) << "only the end of another id";
  for (const char* id : {"", "/", ".", "..", "../--p--/x", "a/b"}) EXPECT_FALSE(reader.findSessionFile(id)) << id;
  // The length of 9 keeps the zero byte and the x in the string. Read as a C string it would end
  // after 01a2-bc and match the existing file.
  EXPECT_FALSE(reader.findSessionFile(std::string("01a2-bc\0x", 9)));
}

// A completed turn fades to idle between one hour and three days. An open tail means running at 30
// seconds, when the session cannot be controlled, and interrupted at 300 seconds. A file with only
// a header is idle.
TEST_F(PiSessionReaderTest, StatusFollowsTheTailAndTheAge) {
  struct Case {
    std::string body;
    double age;
    TaskStatus status;
    bool controllable;
  } cases[] = {
      {assistant("length"), 3600, TaskStatus::completed, true},
      {assistant("length"), 3 * 86400, TaskStatus::idle, true},
      {assistant("error"), 60, TaskStatus::failed, true},
      {assistant("aborted"), 60, TaskStatus::interrupted, true},
      {R"({"type":"message","id":"u","message":{"role":"user","content":"q"}})" "\n", 30, TaskStatus::running, false},
      {R"({"type":"message","id":"u","message":{"role":"user","content":"q"}})" "\n", 300, TaskStatus::interrupted, true},
      {"", 30, TaskStatus::idle, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, so that records[0] can only come from the file just written.
    TempDirectory fresh("pi-status");
    kit::PiPaths local{fresh.path() / "agent"};
    const fs::path path = local.sessionsDirectory() / "--p--" / ("t_c" + std::to_string(n++) + ".jsonl");
    writeFile(path, R"({"type":"session","id":"c","cwd":"/home/u/proj"})" "\n" + c.body);
    touch(path, c.age);
    auto records = PiSessionReader(local, [this] { return now; }).taskRecords("agent-1");
    // The oldest case is three days, so one record is expected each time. The assert also guards
    // the indexing below.
    ASSERT_EQ(records.size(), c.age > 7 * 86400 ? 0u : 1u);
    EXPECT_EQ(records[0].status, c.status) << c.body << " age " << c.age;
    EXPECT_EQ(records[0].controllable, c.controllable);
    EXPECT_EQ(records[0].origin, protocol::TaskOrigin::desktop);
    EXPECT_EQ(records[0].id, "pi:c");
    // The title is the user's question if there is one, otherwise the last part of the cwd,
    // /home/u/proj. The assistant's "ok" is never used for it.
    EXPECT_EQ(records[0].title, c.body.find("\"q\"") != std::string::npos ? "q" : "proj");
  }
}

TEST_F(PiSessionReaderTest, TheSourceParsesAFileAgainOnlyWhenItChanged) {
  const fs::path path = session("a", assistant("stop"), 60);
  // The broken line comes after a valid header, so this session still counts as a task.
  session("b", "{broken header follows}\n", 60, "--other--");
  writeFile(sessions / "--bad--" / "t_bad.jsonl", "not a header\n");
  touch(sessions / "--bad--" / "t_bad.jsonl", 60);
  PiSessionSource source(paths, [this] { return now; });
  auto first = source.readSnapshot("agent-1");
  EXPECT_EQ(first.tasks.size(), 2u);
  // All three files are parsed, though the bad one gives no task. The two good ones share a cwd
  // and so make one project, despite their different folders.
  EXPECT_EQ(source.lastParsedCount(), 3u);
  EXPECT_EQ(first.projects.size(), 1u);

  (void)source.readSnapshot("agent-1");
  EXPECT_EQ(source.lastParsedCount(), 0u) << "nothing changed, the bad file included";

  // Same size and time: the cached summary stays even though the text differs.
  {
    std::string same = *PiSessionReader::readFile(path);
    // One byte is swapped for another, so the size stays the same; the touch below then puts back
    // the old time. Size and time are what the cache compares.
    same[same.find("ok")] = 'O';
    writeFile(path, same);
    touch(path, 60);
  }
  auto cached = source.readSnapshot("agent-1");
  EXPECT_EQ(source.lastParsedCount(), 0u);
  // Only the time changes here, and only this file is parsed again.
  touch(path, 30);
  (void)source.readSnapshot("agent-1");
  EXPECT_EQ(source.lastParsedCount(), 1u);

  // A summary must not outlive its file, so only b is left.
  fs::remove(path);
  auto after = source.readSnapshot("agent-1");
  EXPECT_EQ(after.tasks.size(), 1u);
}

TEST_F(PiSessionReaderTest, TranscriptOfTheCurrentBranch) {
  // From a2 the parents lead through b1, r1 and a1 to u1. The entry "old" hangs off u1 beside that
  // path, and model_change has no id, so neither is shown.
  const std::string body =
      R"({"type":"message","id":"u1","parentId":null,"timestamp":"2026-12-17T10:00:01Z","message":{"role":"user","content":[{"type":"text","text":"look"},{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"},{"type":"image","data":"x","mimeType":"text/plain"}]}})" "\n"
      R"({"type":"message","id":"old","parentId":"u1","message":{"role":"assistant","content":"other branch","stopReason":"stop"}})" "\n"
      R"({"type":"model_change","parentId":"u1"})" "\n"
      R"({"type":"message","id":"a1","parentId":"u1","message":{"role":"assistant","content":[{"type":"toolCall","name":"read","arguments":{"path":"src/main.cpp"}},{"type":"toolCall","name":"bash","arguments":{"command":")" + std::string(300, 'z') + R"("}}],"stopReason":"toolUse"}})" "\n"
      R"({"type":"message","id":"r1","parentId":"a1","message":{"role":"toolResult","content":"secret output"}})" "\n"
      R"({"type":"message","id":"b1","parentId":"r1","message":{"role":"bashExecution","command":"ls\n -la"}})" "\n"
      R"({"type":"message","id":"a2","parentId":"b1","message":{"role":"assistant","content":"see README.md","stopReason":"stop"}})" "\n";
  session("t1", body, 10);
  PiMessageReader messages([this] { return paths; });
  auto page = messages.read("pi:t1", 40);
  // Five come from u1, the two tool calls of a1, b1 and a2. The tool result r1 is on the branch
  // but is not shown.
  ASSERT_EQ(page.entries.size(), 5u);
  EXPECT_FALSE(page.hasMore);
  EXPECT_EQ(page.entries[0].message.id, "u1");
  // Of the two images only the one with an image type is kept; text/plain is dropped.
  EXPECT_EQ(page.entries[0].images.size(), 1u);
  EXPECT_EQ(page.entries[0].message.createdAt, "2026-12-17T10:00:01Z");
  // One entry can give several messages, so each tool call adds its number, from 1, to the entry's
  // id to stay unique.
  EXPECT_EQ(page.entries[1].message.id, "a1#1");
  EXPECT_EQ(page.entries[1].message.text, "read src/main.cpp");
  EXPECT_EQ(page.entries[2].message.id, "a1#2");
  // The 6 characters of "bash: " and 194 of the command make 200, after which the ellipsis marks
  // the cut.
  EXPECT_EQ(page.entries[2].message.text, "bash: " + std::string(194, 'z') + "…");
  EXPECT_EQ(page.entries[3].message.text, "$ ls -la");
  EXPECT_EQ(page.entries[4].message.id, "a2");
  // a2 has no timestamp, and the start of the Unix epoch stands in for it.
  EXPECT_EQ(page.entries[4].message.createdAt, "1970-01-01T00:00:00Z");

  // Without ids every entry is on the branch, named by its position.
  session("t2", R"({"type":"model_change"})" "\n" R"({"type":"message","message":{"role":"user","content":"hi"}})" "\n", 10);
  auto positional = messages.read("pi:t2", 40);
  ASSERT_EQ(positional.entries.size(), 1u);
  // Positions count from 0 after the header and include entries that are not shown: model_change
  // is 0, so the message is 1.
  EXPECT_EQ(positional.entries[0].message.id, "entry-1");

  // An empty id and another agent's prefix are both refused with an error, not answered with an
  // empty page.
  EXPECT_THROW(messages.read("pi:", 40), kit::ConnectorError);
  EXPECT_THROW(messages.read("codex:t1", 40), kit::ConnectorError);
  try {
    messages.read("pi:gone", 40);
    FAIL();
  } catch (const kit::ConnectorError& error) {
    EXPECT_EQ(error.message(), "没找到这个 Pi 会话的记录文件");
  }
  // The file is found by its name but its first line is no header, so the error differs from that
  // of a missing file.
  writeFile(sessions / "--p--" / "t_bad.jsonl", "{}\n");
  try {
    messages.read("pi:bad", 40);
    FAIL();
  } catch (const kit::ConnectorError& error) {
    EXPECT_EQ(error.message(), "Pi 会话记录的格式认不出来");
  }
}

TEST_F(PiSessionReaderTest, TranscriptWindowOfFortyWithOlderFlag) {
  std::string body;
  for (int i = 0; i < 50; ++i) {
    // Each message names the one before as its parent and m0 has none, so all 50 lie on one
    // branch.
    body += R"({"type":"message","id":"m)" + std::to_string(i) + R"(","parentId":)" +
            (i ? "\"m" + std::to_string(i - 1) + "\"" : std::string("null")) + R"(,"message":{"role":")" +
            (i % 2 ? "assistant" : "user") + R"(","content":"text )" + std::to_string(i) + "\"}}\n";
  }
  session("w", body, 10);
  PiMessageReader messages([this] { return paths; });
  auto page = messages.read("pi:w", 40);
  EXPECT_EQ(page.entries.size(), 40u);
  EXPECT_TRUE(page.hasMore);
  // The page holds the newest 40 in order, m10 to m49, and hasMore stands for the ten before them.
  EXPECT_EQ(page.entries.front().message.id, "m10");
  // The limit is held between 1 and 40: 0 gives one message and 100 gives forty.
  EXPECT_EQ(messages.read("pi:w", 0).entries.size(), 1u);
  EXPECT_EQ(messages.read("pi:w", 100).entries.size(), 40u);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::pi
