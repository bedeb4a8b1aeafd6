// Sessions the connector takes in from Claude's transcripts and the desktop application's
// records at start-up, and those its presence sweep takes out again once their transcript or
// record is gone.
#include "MobrelProtocol/protocol_json.hpp"
#include "connectors/claude/claude_desktop_session_index.hpp"
#include "connectors/claude/claude_session_history.hpp"
#include "connectors/claude/tests/claude_test_fixture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace mobrel::connectors::claude::testing {
namespace MOBREL_UNITY_ID {

using Clock = std::chrono::system_clock;
using TitleSource = ClaudeConnector::TitleSource;

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// utimensat() wants whole seconds and the remaining nanoseconds apart: 12.25 s becomes 12 and
// 250000000. Access and modification time get the same value. A failed ASSERT ends only this
// helper; the calling test goes on, already marked as failed.
void setModified(const fs::path& file, Clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = secs.count();
  times[0].tv_nsec = times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A transcript in the line format Claude Code writes.
std::string transcriptText(const std::string& cwd, const std::string& prompt, const std::string& answer,
                           const std::string& extra = "") {
  // The arguments go into the JSON unescaped, so they must hold no quotes, backslashes or line
  // breaks. Both lines end in a newline, which is why extra can be appended as it is and has to
  // bring its own.
  return R"({"type":"user","cwd":")" + cwd + R"(","timestamp":"2026-03-01T10:00:00.125Z","message":{"role":"user","content":")" +
         prompt + "\"}}\n" + R"({"type":"assistant","timestamp":"2026-03-01T10:00:03Z","message":{"model":"claude-sonnet-5-1","content":[{"type":"text","text":")" +
         answer + "\"}]}}\n" + extra;
}

TEST(ClaudeSessionHistoryTest, ASummaryTakesTheBestTitleTheLastAnswerAndTheModel) {
  const auto modified = parseClaudeTimestamp("2026-03-01T11:00:00Z").value();
  const std::string base = transcriptText("/work/app", "fix the build", "done");
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> title;
    TitleSource source;
    bool entry = true;
  };
  // Titles rank by kind, not by position: a custom title beats an AI title that comes later, an AI
  // title beats a prompt, and a placeholder remains when no prompt is usable. In the cases without
  // an entry, title and source aren't checked.
  const std::vector<Case> cases = {
      {"a prompt", base, "fix the build", TitleSource::prompt},
      {"an AI title", base + R"({"type":"ai-title","aiTitle":" Fixing "})" "\n", "Fixing", TitleSource::generated},
      {"a custom title before an AI title",
       R"({"type":"custom-title","customTitle":"Mine"})" "\n" + base + R"({"type":"ai-title","aiTitle":"AI"})" "\n",
       "Mine", TitleSource::named},
      {"a caveat prompt falls back to the last prompt",
       transcriptText("/w", "Caveat: internal", "ok", R"({"type":"last-prompt","lastPrompt":"the real one"})" "\n"),
       "the real one", TitleSource::prompt},
      {"nothing but an answer", transcriptText("/w", "<command-name>x</command-name>", "ok"), std::nullopt,
       TitleSource::placeholder},
      {"no working folder", R"({"type":"user","message":{"content":"hi"}})" "\n", std::nullopt, TitleSource::prompt,
       false},
      {"a session of the SDK", base + R"({"type":"user","entrypoint":"sdk-ts","message":{"content":"x"}})" "\n",
       std::nullopt, TitleSource::prompt, false},
      {"no title, prompt or answer", R"({"type":"user","cwd":"/w","message":{"content":"<x>"}})" "\n", std::nullopt,
       TitleSource::prompt, false},
  };
  for (const auto& c : cases) {
    auto entry = ClaudeSessionHistory::summarize(c.text, std::nullopt, true, "s1", modified);
    ASSERT_EQ(entry.has_value(), c.entry) << c.name;
    if (!entry) continue;
    EXPECT_EQ(entry->title, c.title) << c.name;
    EXPECT_EQ(entry->titleSource, c.source) << c.name;
    EXPECT_EQ(entry->lastMessage, c.text.find("\"text\":\"ok\"") != std::string::npos ? "ok" : "done") << c.name;
    EXPECT_EQ(entry->model, "claude-sonnet-5-1") << c.name;
    EXPECT_EQ(entry->startedAt, parseClaudeTimestamp("2026-03-01T10:00:00.125Z").value()) << c.name;
    EXPECT_EQ(entry->updatedAt, modified) << c.name;
  }
  // A first time stamp after the file's modification is not believed.
  auto early = ClaudeSessionHistory::summarize(base, std::nullopt, true, "s1", modified - std::chrono::hours(48));
  // Here the modification time is 27 February, 11:00, which is earlier than the first stamp of 1
  // March, 10:00. The start then falls back to the modification time, so it can't lie after the
  // update.
  ASSERT_TRUE(early);
  EXPECT_EQ(early->startedAt, early->updatedAt);
}

TEST(ClaudeSessionHistoryTest, TheScanTakesRecentRegularTranscriptsNewestFirst) {
  mobrel::testing::TempDirectory dir{"claude-history"};
  const fs::path projects = dir.path() / "projects";
  const auto now = Clock::now();
  const auto put = [&](const std::string& folder, const std::string& id, const std::string& text,
                       std::chrono::hours age) {
    const auto file = projects / folder / (id + ".jsonl");
    writeFile(file, text);
    setModified(file, now - age);
    return file;
  };
  put("-a", "recent", transcriptText("/a", "one", "A"), std::chrono::hours(2));
  put("-a", "older", transcriptText("/a", "two", "B"), std::chrono::hours(48));
  // The scan below goes back 7 * 86400 s, or 168 hours: 48 hours is within that, 8 * 24 = 192
  // hours isn't.
  put("-b", "stale", transcriptText("/b", "three", "C"), std::chrono::hours(8 * 24));
  // Its age is well within the limit, so only its entry point can keep it out.
  put("-b", "sdk", R"({"entrypoint":"sdk-py","type":"user","cwd":"/b","message":{"content":"x"}})" "\n",
      std::chrono::hours(1));
  writeFile(projects / "-b" / "notes.txt", transcriptText("/b", "x", "y"));
  // A 100 KiB transcript: the working folder is known only from the line that crosses the
  // head's end, which the raw search still finds.
  std::string big = R"({"type":"user","message":{"content":"big one"}})" "\n";
  // The head is 65536 bytes. The text before the padding takes 26 bytes of this line, so the
  // padding ends 54 bytes before that mark; closing it and writing the cwd pair takes 21 more, and
  // the run of z crosses the mark. The head thus holds the whole folder but only part of the line,
  // which can't be parsed as JSON.
  big += R"({"type":"progress","pad":")" + std::string(65536 - big.size() - 80, 'x') + R"(","cwd":"/big/folder","more":")" +
         std::string(100, 'z') + "\"}\n";
  // This filler puts the last answer about 30000 bytes behind the head, where a read of the head
  // alone would miss it.
  big += R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + std::string(30000, 'y') + "\"}]}}\n";
  big += R"({"type":"assistant","message":{"content":[{"type":"text","text":"the end"}]}})" "\n";
  put("-c", "big", big, std::chrono::hours(3));
  // Links are not followed: neither a linked transcript nor a linked project folder.
  fs::create_symlink(projects / "-a" / "recent.jsonl", projects / "-b" / "linked.jsonl");
  fs::create_directories(dir.path() / "elsewhere");
  writeFile(dir.path() / "elsewhere" / "outside.jsonl", transcriptText("/o", "out", "O"));
  fs::create_directory_symlink(dir.path() / "elsewhere", projects / "-linked");

  const auto entries = ClaudeSessionHistory::scan(projects, now, 200, 7 * 86400);
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.sessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"recent", "big", "older"}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].projectPath, "/big/folder");
  EXPECT_EQ(entries[1].lastMessage, "the end");
  EXPECT_EQ(entries[1].title, "big one");
  EXPECT_EQ(ClaudeSessionHistory::scan(projects, now, 1, 7 * 86400).size(), 1u);
  // A limit of 0 means no entries, not an unlimited number.
  EXPECT_TRUE(ClaudeSessionHistory::scan(projects, now, 0, 7 * 86400).empty());
  EXPECT_TRUE(ClaudeSessionHistory::scan(dir.path() / "missing", now, 200, 7 * 86400).empty());

  const auto listed = listTranscriptSessionIDs(projects);
  ASSERT_TRUE(listed);
  // The listing only asks which transcripts exist. Age and entry point don't matter, and the
  // linked file counts although the scan passes it over; the text file and the linked folder's
  // content stay out.
  EXPECT_EQ(*listed, (std::set<std::string>{"recent", "older", "stale", "sdk", "big", "linked"}));
  // No value rather than an empty set: an empty set would say that every transcript is gone, which
  // the presence sweep must not conclude from a missing folder.
  EXPECT_FALSE(listTranscriptSessionIDs(dir.path() / "missing"));
}

TEST(ClaudeSessionHistoryTest, RawValuesAndLines) {
  // The flag picks the first or the last occurrence. The escaped quote doesn't end the value and
  // comes back unescaped.
  EXPECT_EQ(rawJSONStringValue("cwd", R"(x"cwd":"/a\"b"y"cwd":"/c")", false), "/a\"b");
  EXPECT_EQ(rawJSONStringValue("cwd", R"(x"cwd":"/a"y"cwd":"/c")", true), "/c");
  EXPECT_FALSE(rawJSONStringValue("cwd", R"("cwd":"unterminated)", false));
  EXPECT_FALSE(rawJSONStringValue("cwd", R"("cwd": "spaced")", false));
  using Lines = std::vector<std::string_view>;
  // The flags drop the first and the last piece, which may be broken lines when the text was cut
  // out of a file: "a" and "c" go, and the empty line is skipped.
  EXPECT_EQ(splitJSONLines("a\n\nb\nc", true, true), (Lines{"b"}));
  EXPECT_EQ(splitJSONLines("a\nb\n", false, false), (Lines{"a", "b"}));
  EXPECT_EQ(splitJSONLines("a\nb\n", false, true), (Lines{"a", "b"}));  // the piece after the last newline is empty
}

TEST(ClaudeDesktopSessionIndexTest, RecordsArchivesAccountsAndTheCache) {
  mobrel::testing::TempDirectory dir{"claude-desktop"};
  const fs::path sessions = dir.path() / "claude-code-sessions";
  const fs::path accountA = sessions / "org" / "account-a";
  const fs::path accountB = sessions / "org" / "account-b";
  writeFile(accountA / "local_1.json", R"({"cliSessionId":"s1","isArchived":false})");
  writeFile(accountA / "local_2.json", R"({"cliSessionId":"s2","isArchived":true})");
  // Without a session ID the record names no session, so its archive mark has no effect, but it
  // still takes one of the three cache entries.
  writeFile(accountA / "local_3.json", R"({"isArchived":true})");
  // Neither this nor the .txt file may be read as a record: only local_*.json names count, and
  // malformed JSON would fail the load.
  writeFile(accountA / "other.json", "not json");
  writeFile(accountA / "local_4.txt", "not json");
  // An account folder without records still belongs in accounts, which lets a deleted record be
  // told from a lost folder.
  fs::create_directories(accountB);

  ClaudeDesktopSessionIndex::Cache cache;
  EXPECT_EQ(ClaudeDesktopSessionIndex::load({dir.path() / "missing"}, cache), ClaudeDesktopSessionIndex{});
  auto index = ClaudeDesktopSessionIndex::load({sessions}, cache);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->recorded, (std::map<std::string, std::string>{{"s1", accountA.string()}, {"s2", accountA.string()}}));
  EXPECT_EQ(index->archived, (std::set<std::string>{"s2"}));
  EXPECT_EQ(index->accounts, (std::set<std::string>{accountA.string(), accountB.string()}));
  EXPECT_EQ(cache.size(), 3u);

  // One malformed record fails the whole load and leaves the cache as it was.
  writeFile(accountB / "local_9.json", "{broken");
  const auto before = cache;
  EXPECT_FALSE(ClaudeDesktopSessionIndex::load({sessions}, cache));
  EXPECT_EQ(cache, before);
  fs::remove(accountB / "local_9.json");
  // A sessions folder that is a file cannot be read.
  writeFile(dir.path() / "file", "x");
  EXPECT_FALSE(ClaudeDesktopSessionIndex::load({dir.path() / "file"}, cache));

  // A record rewritten with the same time and size is not read again.
  const auto file = accountA / "local_1.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // "s7" is as long as "s1", so the size stays the same, and putting the old time back below
  // leaves the cache nothing to tell the change by.
  writeFile(file, R"({"cliSessionId":"s7","isArchived":false})");
  struct timespec times[2] = {info.st_mtim, info.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto cached = ClaudeDesktopSessionIndex::load({sessions}, cache);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->recorded.contains("s1"));
  EXPECT_EQ(ClaudeDesktopSessionIndex::readRecord(file, std::nullopt)->sessionID, "s7");
}

// put() and hook() use the same transcript path for a session, so scan, hooks and sweeps meet on
// one task, and file ages are taken from the manual clock that start() installs. The paths at the
// end build on each other, so their order of declaration matters: desktop needs dir from the base,
// account needs desktop.
class ClaudeSessionScanTest : public ClaudeFixture {
 protected:
  fs::path transcript(const std::string& session, const std::string& folder = "-home-project") {
    return home / ".claude" / "projects" / folder / (session + ".jsonl");
  }
  fs::path put(const std::string& session, const std::string& text, std::chrono::hours age) {
    const auto file = transcript(session);
    writeFile(file, text);
    setModified(file, manual->now() - age);
    return file;
  }
  // extra is pasted in before the closing brace, so it must begin with a comma. The reply is
  // thrown away; the tests look at the task table.
  Awaitable<void> hook(const std::string& name, const std::string& session, const std::string& extra = "") {
    kit::LocalHookServer::Request request;
    request.body = R"({"hook_event_name":")" + name + R"(","session_id":")" + session + R"(","cwd":")" +
                   project.string() + R"(","transcript_path":")" + transcript(session).string() + "\"" + extra + "}";
    (void)co_await connector->handleHookEvent(request);
  }
  Awaitable<void> start() {
    useFakeClaude("text");
    clock = manual;
    ClaudeConnector::Options options;
    options.desktopSessionsDirectories = std::vector<fs::path>{desktop};
    // With a long check interval and no title retries, this other timed work stays out of the
    // 15-second steps of sweep().
    options.turnEndCheckInterval = 3600;
    options.titleRetryDelays = {};
    co_await startConnector(std::move(options));
  }
  // One presence sweep: the loop is asleep, is woken, and has gone to sleep again.
  Awaitable<void> sweep() {
    // The clock moves only by hand, so the loop must already be asleep: time advanced earlier
    // wouldn't count towards its wait. The short real pause lets the woken loop leave its sleep
    // before sleepers are counted again.
    co_await manual->waitForSleepers(1);
    manual->advance(std::chrono::seconds(15));
    co_await sleepFor(std::chrono::milliseconds(20));
    co_await manual->waitForSleepers(1);
  }

  std::shared_ptr<kit::ManualClock> manual = std::make_shared<kit::ManualClock>(Clock::now());
  fs::path desktop = dir.path() / "claude-code-sessions";
  fs::path account = desktop / "org" / "account";
};

// The last run had a phone turn under way in two sessions when it stopped. The transcript
// that still ends where the stop left it shows its turn cut off; the one continued in a
// terminal while the agent was down shows as it ended there.
TEST_F(ClaudeSessionScanTest, ASessionContinuedAtTheComputerWhileTheAgentWasDownShowsItsOwnEnd) {
  for (const std::string session : {"cut", "continued"}) {
    protocol::TaskRecord record{};
    record.id = "claude:" + session;
    record.source = protocol::TaskSource::claude;
    record.title = "phone work";
    record.projectPath = project.string();
    record.status = TaskStatus::running;
    record.origin = protocol::TaskOrigin::watch;
    record.startedAt = record.updatedAt = protocol::ProtocolJSON::timestamp(Clock::now());
    (void)store->upsert(record, false);
    store->noteTurnInFlight(record.id);
  }
  // The records and their marks of an open turn have to be saved first, because startStore() below
  // stands for the restart and must find them.
  store->flushPendingSaves();  // the stop
  // Age 0 is the time the fixture's clock was made, just before the records were written, so this
  // file hasn't changed since the stop. Age -1 on the next line is an hour later and thus after
  // the stop.
  put("cut", transcriptText(project.string(), "phone work", "an earlier answer"), std::chrono::hours(0));
  put("continued", transcriptText(project.string(), "phone work", "finished in the terminal"), std::chrono::hours(-1));
  startStore();
  run([this]() -> Awaitable<void> {
    co_await start();
    co_await connector->scanSessions();
    CO_ASSERT_TRUE(task("claude:cut") && task("claude:continued"));
    EXPECT_EQ(task("claude:cut")->status, TaskStatus::interrupted);
    EXPECT_EQ(task("claude:continued")->status, TaskStatus::completed);
    EXPECT_EQ(task("claude:continued")->lastMessage, "finished in the terminal");
  });
}

TEST_F(ClaudeSessionScanTest, TheStartUpScanTakesInRecentSessionsAndLeavesOutArchivedOnes) {
  run([this]() -> Awaitable<void> {
    put("fresh", transcriptText(project.string(), "fresh work", "all done", R"({"type":"ai-title","aiTitle":"Fresh"})" "\n"),
        std::chrono::hours(2));
    // Age sets the status of what is taken in: 2 hours gives completed, 48 hours gives idle, and 8
    // days is past the limit of the scan.
    put("old", transcriptText(project.string(), "old work", "ok"), std::chrono::hours(48));
    put("stale", transcriptText(project.string(), "stale work", "ok"), std::chrono::hours(8 * 24));
    put("archived", transcriptText(project.string(), "archived work", "ok"), std::chrono::hours(1));
    put("hooked", transcriptText(project.string(), "hooked", "ok", R"({"type":"ai-title","aiTitle":"From the file"})" "\n"),
        std::chrono::hours(1));
    writeFile(account / "local_a.json", R"({"cliSessionId":"archived","isArchived":true})");
    co_await start();
    // A session the hooks reported first keeps its status and gets the transcript's better title.
    co_await hook("UserPromptSubmit", "hooked", R"(,"prompt":"hooked")");
    co_await connector->scanSessions();

    auto fresh = task("claude:fresh");
    CO_ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, TaskStatus::completed);
    EXPECT_EQ(fresh->title, "Fresh");
    EXPECT_EQ(fresh->lastMessage, "all done");
    EXPECT_EQ(fresh->model, "sonnet");
    EXPECT_EQ(fresh->origin, protocol::TaskOrigin::desktop);
    EXPECT_EQ(fresh->projectPath, project.string());
    // The transcript's first stamp, 10:00:00.125, without its fraction.
    EXPECT_EQ(fresh->startedAt, "2026-03-01T10:00:00Z");
    EXPECT_EQ(task("claude:old")->status, TaskStatus::idle);
    EXPECT_FALSE(task("claude:stale"));
    EXPECT_FALSE(task("claude:archived"));
    auto hooked = task("claude:hooked");
    CO_ASSERT_TRUE(hooked);
    // The scan alone would show a finished transcript this recent as completed; the status from
    // the hook wins.
    EXPECT_EQ(hooked->status, TaskStatus::running);
    EXPECT_EQ(hooked->title, "From the file");
    // Hook events of an archived session are ignored.
    co_await hook("UserPromptSubmit", "archived", R"(,"prompt":"again")");
    EXPECT_FALSE(task("claude:archived"));
  });
}

// A session leaves when two sweeps in a row miss its transcript. For "back" the course is missing,
// present, missing, missing, and only the last sweep removes it. The rule keeps a file that is
// briefly away from costing the session.
TEST_F(ClaudeSessionScanTest, ASessionWhoseTranscriptVanishedLeavesAtTheSecondSweep) {
  run([this]() -> Awaitable<void> {
    const auto gone = put("gone", transcriptText(project.string(), "one", "ok"), std::chrono::hours(1));
    const auto back = put("back", transcriptText(project.string(), "two", "ok"), std::chrono::hours(1));
    co_await start();
    co_await connector->scanSessions();
    CO_ASSERT_TRUE(task("claude:gone") && task("claude:back"));
    const std::string kept = transcriptText(project.string(), "two", "ok");
    fs::remove(gone);
    fs::remove(back);
    co_await sweep();
    EXPECT_TRUE(task("claude:gone"));  // missing once: only marked
    EXPECT_TRUE(task("claude:back"));
    writeFile(back, kept);  // back before the next sweep: the mark is cleared
    co_await sweep();
    EXPECT_FALSE(task("claude:gone"));
    EXPECT_TRUE(task("claude:back"));
    fs::remove(back);
    co_await sweep();
    EXPECT_TRUE(task("claude:back"));  // a fresh mark, not the old one
    co_await sweep();
    EXPECT_FALSE(task("claude:back"));
  });
}

TEST_F(ClaudeSessionScanTest, ArchivedAndDeletedDesktopSessionsLeaveTheTable) {
  run([this]() -> Awaitable<void> {
    put("arch", transcriptText(project.string(), "one", "ok"), std::chrono::hours(1));
    put("del", transcriptText(project.string(), "two", "ok"), std::chrono::hours(1));
    writeFile(account / "local_arch.json", R"({"cliSessionId":"arch","isArchived":false})");
    writeFile(account / "local_del.json", R"({"cliSessionId":"del","isArchived":false})");
    co_await start();
    co_await connector->scanSessions();
    CO_ASSERT_TRUE(task("claude:arch") && task("claude:del"));
    // The size changes too: true is one character shorter than false and the extra key adds six.
    // The cache, which goes by time and size, must therefore read the record again even if the
    // time stamp were the same.
    writeFile(account / "local_arch.json", R"({"cliSessionId":"arch","isArchived":true,"x":1})");
    // The transcript of this session stays in place, so the missing record alone makes it leave.
    fs::remove(account / "local_del.json");
    co_await sweep();
    EXPECT_FALSE(task("claude:arch"));  // archived: at once
    EXPECT_TRUE(task("claude:del"));    // deleted: marked
    co_await sweep();
    EXPECT_FALSE(task("claude:del"));
    EXPECT_TRUE(store->isHidden("claude:del"));
    // Forgotten: its hook events make no record again.
    co_await hook("UserPromptSubmit", "del", R"(,"prompt":"again")");
    EXPECT_FALSE(task("claude:del"));
  });
}

// A record counts as deleted only while its account folder is still there. With the folder gone,
// nothing tells deleted records from unreachable ones, so the session stays, even over the two
// sweeps that a removal takes.
TEST_F(ClaudeSessionScanTest, ADesktopRecordIsNotJudgedGoneWhenItsAccountFolderIsGone) {
  run([this]() -> Awaitable<void> {
    put("kept", transcriptText(project.string(), "one", "ok"), std::chrono::hours(1));
    writeFile(account / "local_kept.json", R"({"cliSessionId":"kept"})");
    co_await start();
    co_await connector->scanSessions();
    fs::remove_all(account);
    co_await sweep();
    co_await sweep();
    EXPECT_TRUE(task("claude:kept"));
  });
}

TEST_F(ClaudeSessionScanTest, WithoutAListingOnlySessionsWithAStoredTranscriptAreJudged) {
  run([this]() -> Awaitable<void> {
    put("scanned", transcriptText(project.string(), "one", "ok"), std::chrono::hours(1));
    put("hooked", transcriptText(project.string(), "two", "ok"), std::chrono::hours(1));
    co_await start();
    co_await connector->scanSessions();
    // Gives the session a stored transcript path; the one found by the scan alone has none.
    co_await hook("Stop", "hooked");  // the hook names its transcript's path
    CO_ASSERT_TRUE(task("claude:scanned") && task("claude:hooked"));
    // The projects folder itself goes: the listing is unknown, and only the stored path of
    // the hooked session tells that its transcript is gone.
    fs::remove_all(home / ".claude" / "projects");
    co_await sweep();
    co_await sweep();
    // Without a listing and without a stored path there is no evidence either way, so the session
    // stays.
    EXPECT_TRUE(task("claude:scanned"));
    // Its stored path can be checked by itself, and two sweeps found nothing there.
    EXPECT_FALSE(task("claude:hooked"));
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::claude::testing
