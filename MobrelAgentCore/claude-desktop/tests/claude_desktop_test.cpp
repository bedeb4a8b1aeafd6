// The hand-over to the Claude desktop application: resume links, the version gate, the local
// record check on a fixture of the application's folders, and the sync selection and record.
#include "MobrelAgentCore/claude-desktop/claude_desktop_resume.hpp"
#include "MobrelAgentCore/claude-desktop/claude_desktop_sync.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "testing/connector_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using protocol::TaskRecord;
using protocol::TaskSource;
using protocol::TaskStatus;
using Clock = std::chrono::system_clock;

// The UUID has no prefix, so each test can add "claude:" or "codex:" and change one thing at a
// time.
constexpr const char* kSession = "9c0f3a52-7d1b-4e2a-8f6c-1b2d3e4f5a6b";

// Binary mode keeps the bytes as written, so a test can compare a whole file exactly. A file that
// cannot be opened gives an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ClaudeDesktopResumeTest, SessionsAndLinks) {
  EXPECT_EQ(ClaudeDesktopResume::sessionID(std::string("claude:") + kSession), kSession);
  // Upper-case hex digits are accepted and returned unchanged: the session is cut out of the id,
  // not normalised.
  EXPECT_EQ(ClaudeDesktopResume::sessionID("claude:9C0F3A52-7D1B-4E2A-8F6C-1B2D3E4F5A6B"), "9C0F3A52-7D1B-4E2A-8F6C-1B2D3E4F5A6B");
  EXPECT_EQ(ClaudeDesktopResume::sessionID("claude:not-a-uuid"), std::nullopt);
  // The UUID here is well formed, so the prefix alone causes the refusal.
  EXPECT_EQ(ClaudeDesktopResume::sessionID(std::string("codex:") + kSession), std::nullopt);
  TaskRecord task;
  task.id = std::string("claude:") + kSession;
  task.source = TaskSource::claude;
  EXPECT_EQ(ClaudeDesktopResume::resumeURL(task), std::string("claude://resume?session=") + kSession);
  // The source is still claude, so the missing link comes from the id, whose "abc" is not a UUID.
  task.id = "claude:abc";
  EXPECT_EQ(ClaudeDesktopResume::resumeURL(task), std::nullopt);
  task.id = std::string("claude:") + kSession;
  // The id is good again and only the source differs. A link therefore needs both a usable id and
  // the claude source.
  task.source = TaskSource::codex;
  EXPECT_EQ(ClaudeDesktopResume::resumeURL(task), std::nullopt);
}

TEST(ClaudeDesktopResumeTest, Versions) {
  using V = std::optional<std::vector<int>>;
  // The result has exactly three numbers: missing ones become 0 and a fourth is dropped. Text
  // before the first digit is skipped. Reading stops at the first break in the dotted digits, so
  // "2.0b1.5" gives 2.0.0, not 2.0.5, and "1..2" gives 1.0.0. Text without a digit has no version
  // at all, which differs from 0.0.0.
  const std::vector<std::pair<std::string, V>> cases = {
      {"1.1.9669", V({1, 1, 9669})}, {"1.2", V({1, 2, 0})},        {"1.1.9669.7", V({1, 1, 9669})},
      {"2.0b1.5", V({2, 0, 0})},     {"1..2", V({1, 0, 0})},       {"version 3", V({3, 0, 0})},
      {"", std::nullopt},            {"none", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ClaudeDesktopResume::parseVersion(text), expected) << text;
  // The lowest accepted version is 1.1.9669 itself. Numbers are compared from the left after
  // padding: "1.2" becomes 1.2.0 and passes on its second number, while "1.1" becomes 1.1.0 and
  // falls below. Text without a version is refused.
  EXPECT_TRUE(ClaudeDesktopResume::supportsResume("1.1.9669"));
  EXPECT_TRUE(ClaudeDesktopResume::supportsResume("1.2"));
  EXPECT_FALSE(ClaudeDesktopResume::supportsResume("1.1.9668"));
  EXPECT_FALSE(ClaudeDesktopResume::supportsResume("1.1"));
  EXPECT_FALSE(ClaudeDesktopResume::supportsResume(""));
}

TEST(ClaudeDesktopResumeTest, LocalRecordInTheApplicationsFolders) {
  mobrel::testing::TempDirectory dir("claude-desktop-resume");
  const auto sessions = dir.path() / "claude-code-sessions";
  const auto task = std::string("claude:") + kSession;
  // The sessions folder has not been created yet, so the answer is "unknown" (nullopt), not "no".
  // Callers must keep the two apart.
  EXPECT_EQ(ClaudeDesktopResume::hasLocalSession(task, sessions), std::nullopt);
  fs::create_directories(sessions);
  // Once the folder exists, even empty, a missing record is a definite false.
  EXPECT_EQ(ClaudeDesktopResume::hasLocalSession(task, sessions), false);
  fs::create_directories(sessions / "org" / "account");
  // The record lies two folders below the sessions folder, so the check has to look into
  // subfolders. The stream is a temporary that closes at the end of this statement, so the file is
  // complete before the next check.
  std::ofstream(sessions / "org" / "account" / (std::string("local_") + kSession + ".json")) << "{}";
  EXPECT_EQ(ClaudeDesktopResume::hasLocalSession(task, sessions), true);
  // An id without a valid session gives nullopt although the folder exists, because there is
  // nothing to look for.
  EXPECT_EQ(ClaudeDesktopResume::hasLocalSession("claude:x", sessions), std::nullopt);
  // On this computer the application's folder does not exist: nothing is claimed.
  EXPECT_NE(ClaudeDesktopResume::hasLocalSession(task, ClaudeDesktopResume::defaultSessionsDirectory()), true);
}

// The session text goes into the id unchecked, which lets a test build a task whose id yields no
// resume link.
TaskRecord claudeTask(std::string session, TaskStatus status, std::string startedAt) {
  TaskRecord task;
  task.id = "claude:" + std::move(session);
  task.source = TaskSource::claude;
  task.status = status;
  task.startedAt = std::move(startedAt);
  return task;
}

// Tasks and expected file contents get their times through the protocol's own formatter, so both
// sides of a comparison share one text form.
std::string at(Clock::time_point moment) { return protocol::ProtocolJSON::timestamp(moment); }

TEST(ClaudeDesktopSyncTest, Candidates) {
  const auto now = Clock::now();
  const auto since = now - std::chrono::hours(72);
  ClaudeDesktopSyncRecord record(std::nullopt);
  const auto a = claudeTask("00000000-0000-4000-8000-00000000000a", TaskStatus::completed, at(now - std::chrono::hours(1)));
  const auto b = claudeTask("00000000-0000-4000-8000-00000000000b", TaskStatus::idle, at(now - std::chrono::hours(1)));
  const auto c = claudeTask("00000000-0000-4000-8000-00000000000c", TaskStatus::interrupted, at(now - std::chrono::hours(2)));
  // This start lies inside the 72-hour since date, yet the task is not a candidate. Candidates
  // thus have an age limit of their own, somewhere between the 2 hours of c and these 48 hours.
  const auto old = claudeTask("00000000-0000-4000-8000-0000000000a1", TaskStatus::completed, at(now - std::chrono::hours(48)));
  const auto running = claudeTask("00000000-0000-4000-8000-0000000000a2", TaskStatus::running, at(now - std::chrono::hours(1)));
  const auto failed = claudeTask("00000000-0000-4000-8000-0000000000a3", TaskStatus::failed, at(now - std::chrono::hours(1)));
  const auto noLink = claudeTask("not-a-uuid", TaskStatus::completed, at(now - std::chrono::hours(1)));
  // The copy keeps the finished status and recent start of a, so only its id and source can
  // exclude it.
  auto codex = a;
  codex.id = "codex:x";
  codex.source = TaskSource::codex;
  auto ids = [](const std::vector<TaskRecord>& tasks) {
    std::vector<std::string> out;
    for (const auto& task : tasks) out.push_back(task.id);
    return out;
  };
  // The earliest start comes first, so c leads. Tasks a and b started at the same moment and come
  // out in id order, although b is passed in first.
  EXPECT_EQ(ids(ClaudeDesktopSync::candidates({b, old, running, a, failed, noLink, codex, c}, since, now, record)),
            (std::vector<std::string>{c.id, a.id, b.id}));
  // A later since date cuts tasks started before it.
  EXPECT_EQ(ids(ClaudeDesktopSync::candidates({a, c}, now - std::chrono::minutes(90), now, record)),
            (std::vector<std::string>{a.id}));

  // One attempt 5 minutes ago holds the task back, while one 11 minutes ago, below, does not. The
  // wait before a retry ends between the two.
  record.recordAttempt(a.id, now - std::chrono::minutes(5));
  EXPECT_EQ(ids(ClaudeDesktopSync::candidates({a}, since, now, record)), std::vector<std::string>{});
  ClaudeDesktopSyncRecord older(std::nullopt);
  older.recordAttempt(a.id, now - std::chrono::minutes(11));
  EXPECT_EQ(ids(ClaudeDesktopSync::candidates({a}, since, now, older)), std::vector<std::string>{a.id});
  EXPECT_TRUE(older.shouldAttempt(a.id, now));
  // Both added attempts lie further back than the 11 minutes that were enough above, so the
  // refusal that follows comes from the count of three and not from the wait.
  older.recordAttempt(a.id, now - std::chrono::minutes(30));
  older.recordAttempt(a.id, now - std::chrono::minutes(20));
  EXPECT_EQ(older.entries().at(a.id).attempts, 3);
  EXPECT_FALSE(older.shouldAttempt(a.id, now));
  EXPECT_EQ(ids(ClaudeDesktopSync::candidates({a}, since, now, older)), std::vector<std::string>{});
  // A task that has used up its attempts still counts as pending, since it was never marked done.
  EXPECT_EQ(older.pendingTaskIds(), std::vector<std::string>{a.id});

  // This selection has no age limit, so old is included, and the input order is kept. Task a drops
  // out because record holds an attempt for it, and running because it has not finished.
  EXPECT_EQ(ids(ClaudeDesktopSync::unattempted({a, b, c, old, running}, record)),
            (std::vector<std::string>{b.id, c.id, old.id}));
}

TEST(ClaudeDesktopSyncTest, PassGate) {
  // The first argument overrules the rest: when false, no pass runs even with the second set and
  // 1000 seconds gone.
  EXPECT_FALSE(ClaudeDesktopSync::shouldRunPass(false, true, false, 1000));
  // The second argument forces a pass despite the third and an elapsed time of 0. Without it, the
  // third blocks a pass however long the wait, and otherwise 60 seconds must have gone by, 60
  // itself included.
  EXPECT_TRUE(ClaudeDesktopSync::shouldRunPass(true, true, true, 0));
  EXPECT_FALSE(ClaudeDesktopSync::shouldRunPass(true, false, true, 1000));
  EXPECT_FALSE(ClaudeDesktopSync::shouldRunPass(true, false, false, 59.9));
  EXPECT_TRUE(ClaudeDesktopSync::shouldRunPass(true, false, false, 60));
}

TEST(ClaudeDesktopSyncTest, RecordFile) {
  mobrel::testing::TempDirectory dir("claude-desktop-sync");
  // The "state" folder is not created here, so saving the record has to create it.
  const auto file = dir.path() / "state" / "claude-desktop-sync.json";
  const auto now = Clock::now();
  {
    ClaudeDesktopSyncRecord record(file);
    // A file that does not exist yet is a normal first start, not a failed load.
    EXPECT_FALSE(record.loadFailed());
    // Marking an unknown task done creates its entry with 0 attempts.
    record.markDone("claude:b", now);
    EXPECT_EQ(record.entries().at("claude:b"), (ClaudeDesktopSyncRecord::Entry{"claude:b", 0, at(now), true}));
    record.recordAttempt("claude:a", now);
  }
  // The file is compact JSON with sorted keys, and its entries are sorted by task id: a precedes b
  // although b was recorded first.
  EXPECT_EQ(readAll(file), R"({"sessions":[{"attempts":1,"done":false,"lastAttemptAt":")" + at(now) +
                               R"(","taskId":"claude:a"},{"attempts":0,"done":true,"lastAttemptAt":")" + at(now) +
                               R"(","taskId":"claude:b"}],"version":1})");
  ClaudeDesktopSyncRecord loaded(file);
  EXPECT_EQ(loaded.entries().size(), 2u);
  EXPECT_TRUE(loaded.hasAttempted("claude:a"));
  // Being done is not the same as having been attempted: this entry was marked done with 0
  // attempts.
  EXPECT_FALSE(loaded.hasAttempted("claude:b"));
  EXPECT_EQ(loaded.pendingTaskIds(), std::vector<std::string>{"claude:a"});

  // The entry lacks "done" and "lastAttemptAt". One incomplete entry fails the whole load and
  // leaves the record empty instead of partly filled.
  std::ofstream(file) << R"({"version":1,"sessions":[{"taskId":"claude:a","attempts":1}]})";
  ClaudeDesktopSyncRecord broken(file);
  EXPECT_TRUE(broken.loadFailed());
  EXPECT_TRUE(broken.entries().empty());

  // A record without a file never touches the disk; 501 entries keep the newest 500.
  ClaudeDesktopSyncRecord memory(std::nullopt);
  // The bound is inclusive, giving 501 different ids one second apart, with "claude:0" the oldest.
  for (int i = 0; i <= 500; ++i) memory.recordAttempt("claude:" + std::to_string(i), now + std::chrono::seconds(i));
  EXPECT_EQ(memory.entries().size(), 500u);
  EXPECT_FALSE(memory.entries().contains("claude:0"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
