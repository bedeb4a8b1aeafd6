/*
 * Checks how the scanner turns a harness home folder into a list of recent sessions, newest first.
 * Log files on disk give the ids and times, cache files give titles and turn state, and a fake
 * header reader stands in for decoding logs. The scanner lives as long as its fixture, so a second
 * scan in a test meets what the first one remembered. Counters for header runs, cache reads and
 * folder listings show whether work was repeated. The clock is fixed and file times are set by
 * hand, so ages are exact.
 */
#include "connectors/deepseek-harness/dsh_session_scanner.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include "connectors/deepseek-harness/dsh_session_log.hpp"
#include "testing/run_co.hpp"

#include "platform/log.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include <sys/stat.h>
#include <sys/time.h>

#include <thread>
#include <time.h>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::writeFile;

// Every age in these tests counts back from this moment, which the scanner also gets as its clock.
constexpr double kNow = 1'800'000'000.0;

// Fractions of a second are cut off. Setting a file's times leaves those of its folder alone,
// which lets a test touch a log without changing the folder.
void setTime(const fs::path& path, double seconds) {
  struct timeval times[2];
  for (auto& t : times) {
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_usec = 0;
  }
  ::utimes(path.c_str(), times);
}

class DshSessionScannerTest : public ::testing::Test {
 protected:
  testing::TempDirectory home{"dsh-scan"};
  boost::asio::io_context io;
  // One entry per run of the header reader, with the logs it was asked for.
  std::vector<std::vector<fs::path>> headerCalls;
  // What the fake reader knows. A log without an entry is left out of its answer, like one whose
  // header cannot be read.
  std::map<fs::path, DshSessionHeader> headerAnswers;
  int failingHeaderRuns = 0;  // the next runs of the header reader that fail
  // Built from home and io and reading the members above, so it has to be declared after all of
  // them: members are initialized in the order of their declaration.
  std::shared_ptr<DshSessionScanner> scanner = DshSessionScanner::make(
      io.get_executor(), home.path(),
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<long long>(kNow))); },
      [this](std::vector<fs::path> logs) -> kit::Awaitable<std::map<fs::path, DshSessionHeader>> {
        // Recorded before the failure below, so a failed run counts as a call too.
        headerCalls.push_back(logs);
        if (failingHeaderRuns > 0) {
          --failingHeaderRuns;
          throw std::runtime_error("the header run timed out");
        }
        std::map<fs::path, DshSessionHeader> out;
        for (const auto& log : logs) {
          if (auto it = headerAnswers.find(log); it != headerAnswers.end()) out.emplace(log, it->second);
        }
        co_return out;
      });

  // A session folder with a plain log written `age` seconds before now.
  fs::path session(const std::string& name, double age, std::optional<std::string> headerCwd = "/work/p",
                   const std::string& group = "g") {
    const auto dir = home.path() / "sessions" / group / name;
    const auto log = dir / "session.jsonl";
    writeFile(log, "{}\n");
    // Must follow the write, which would set the file's time to the real present.
    setTime(log, kNow - age);
    // Passing nullopt leaves the reader without an answer for this log.
    if (headerCwd) {
      DshSessionHeader header;
      header.id = name;
      header.cwd = *headerCwd;
      headerAnswers[log] = header;
    }
    return log;
  }
  // The age matters against that of the log: with a log of age 10, a cache of age 5 is newer and
  // counts as fresh, while one of age 20 is stale.
  fs::path cache(const std::string& id, const std::string& body, double age) {
    const auto file = home.path() / "storages" / "session_projcache" / "sessions" / (id + ".json");
    writeFile(file, body);
    setTime(file, kNow - age);
    return file;
  }
  std::vector<DshSessionSummary> scan() {
    std::vector<DshSessionSummary> out;
    testing::runCo(io, [&]() -> kit::Awaitable<void> { out = co_await scanner->scan(); });
    return out;
  }
  static std::vector<std::string> ids(const std::vector<DshSessionSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.sessionId);
    return out;
  }
};

TEST(DshSessionFilesUnescapeTest, TildeEscapes) {
  EXPECT_EQ(DshSessionFiles::unescapeName("plain"), "plain");
  // A tilde and four hex digits stand for one character, which comes out as UTF-8: 00e9 becomes
  // the two bytes C3 A9. Too few digits or other letters leave the text as it is.
  EXPECT_EQ(DshSessionFiles::unescapeName("a~002fb"), "a/b");
  EXPECT_EQ(DshSessionFiles::unescapeName("a~00e9"), "a\xC3\xA9");
  EXPECT_EQ(DshSessionFiles::unescapeName("a~00"), "a~00");
  EXPECT_EQ(DshSessionFiles::unescapeName("a~zzzzb"), "a~zzzzb");
  // The first tilde is not followed by four hex digits, so it stays, and the reading goes on with
  // the second, which gives "A".
  EXPECT_EQ(DshSessionFiles::unescapeName("~~0041"), "~A");
}

TEST_F(DshSessionScannerTest, ListsRecentSessionsNewestFirst) {
  // Eight days is past the age up to which sessions are listed.
  session("old", 8 * 86400.0);
  session("b", 100);
  session("a", 50);
  writeFile(home.path() / "sessions" / "g" / "nolog" / "notes.txt", "");
  writeFile(home.path() / "sessions" / ".hidden" / "h" / "session.jsonl", "{}\n");
  const auto list = scan();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b"}));
  // A session without any cache file counts as stale; its cwd then comes from the header and its
  // title stays empty.
  EXPECT_TRUE(list[0].cacheIsStale);
  EXPECT_EQ(list[0].cwd, "/work/p");
  EXPECT_FALSE(list[0].title);
  EXPECT_EQ(list[0].updatedAt, kNow - 50);
}

TEST_F(DshSessionScannerTest, IdsThatCouldLeaveTheHomeAreSkipped) {
  session("a~002f..~002f..~002fescape", 10);  // unescapes to a/../../escape
  session("~002e~002e", 10);                  // ".."
  session("nul~0000x", 10);
  // An escape alone is no ground for refusal. The decoded id is what gets checked, and "fineA" is
  // a plain name.
  session("fine~0041", 10);
  // A cache file planted where the first id would point must never be read.
  writeFile(home.path() / "storages" / "escape.json", R"({"record":{"identity":{"cwd":"/planted"}}})");
  EXPECT_EQ(ids(scan()), (std::vector<std::string>{"fineA"}));
  EXPECT_EQ(scanner->cacheReads(), 0u);
  // The direct listing of log files follows the same rule and also returns decoded ids.
  EXPECT_EQ(DshSessionFiles::collectLogFiles(home.path() / "sessions"), (std::set<std::string>{"fineA"}));
}

// A folder whose id is left out is said in the log, once however often it is scanned.
TEST_F(DshSessionScannerTest, ALeftOutIdIsLoggedOnce) {
  auto text = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*text);
  platform::addLogSink(sink);
  session("left~002fout", 10);
  session("kept", 10);
  EXPECT_EQ(ids(scan()), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(ids(scan()), (std::vector<std::string>{"kept"}));
  // Removed before the text is read, so that later log lines do not reach this test's stream.
  platform::removeLogSink(sink);
  const auto logged = text->str();
  std::size_t count = 0;
  for (auto at = logged.find("is left out"); at != std::string::npos; at = logged.find("is left out", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << logged;
}

// A header run that fails tells nothing about the logs: they are asked for again at the next
// scan, and a session that only its header places in a folder is listed then.
TEST_F(DshSessionScannerTest, AFailedHeaderRunIsAskedForAgainAtTheNextScan) {
  const auto log = session("s", 10);
  failingHeaderRuns = 1;
  // The session has no cache file, so without its header no cwd is known and it cannot be listed
  // yet.
  EXPECT_TRUE(scan().empty());
  const auto list = scan();
  ASSERT_EQ(headerCalls.size(), 2u);
  EXPECT_EQ(headerCalls[1], std::vector<fs::path>{log});
  EXPECT_EQ(ids(list), (std::vector<std::string>{"s"}));
  scan();
  EXPECT_EQ(headerCalls.size(), 2u) << "a header read once is not asked for again";
}

TEST_F(DshSessionScannerTest, SubagentsAreSkippedButTheirHeaderIsKept) {
  const auto log = session("sub", 10);
  // Changes the answer that session() has just stored, which works because the reader looks it up
  // only during the scan.
  headerAnswers[log].delegationDepth = 2;
  const auto log2 = session("sub2", 10);
  // Either mark is enough: a delegation depth above zero in the first session, the origin in this
  // one.
  headerAnswers[log2].origin = "subagent";
  session("main", 10);
  EXPECT_EQ(ids(scan()), (std::vector<std::string>{"main"}));
  std::optional<DshSessionHeader> kept;
  testing::runCo(io, [&]() -> kit::Awaitable<void> { kept = co_await scanner->cachedHeader("sub"); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->delegationDepth, 2);
}

TEST_F(DshSessionScannerTest, BlankSessionsAndStaleness) {
  session("blank", 10);
  cache("blank", R"({"record":{"rows":{"sessionListMetadata":{"val":{"blank":true}}},"identity":{"cwd":"/c"}}})", 5);
  // A lastTurn of 0 hides a session only while the cache is newer than the log. In emptyStale the
  // log was written after the cache, so a turn may have begun since, and the session is listed.
  session("emptyFresh", 10);
  cache("emptyFresh", R"({"record":{"rows":{"turnBoundary":{"val":{"lastTurn":0}}}}})", 5);
  session("emptyStale", 10);
  cache("emptyStale", R"({"record":{"rows":{"turnBoundary":{"val":{"lastTurn":0}}}}})", 20);
  session("titled", 10);
  cache("titled", R"({"record":{"identity":{"cwd":"/from/cache","createdAt":5000},"rows":{"title":{"val":"T"},
    "turnBoundary":{"val":{"openTurnStartSeq":4.0}},"sessionListMetadata":{"val":{"lastPromptAt":7000}}}}})", 5);
  // With neither a cache nor a header there is no cwd, so this one is left out.
  session("nocwd", 10, std::nullopt);
  const auto list = scan();
  // Both logs have the same time, and the ids then appear in alphabetical order.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"emptyStale", "titled"}));
  const auto& titled = list[1];
  // The header says "/work/p", so the cwd of the cache goes first.
  EXPECT_EQ(titled.cwd, "/from/cache");
  EXPECT_EQ(titled.title, "T");
  // The cache holds milliseconds and the summary seconds: 5000 becomes 5.0, and 7000 below becomes
  // 7.0.
  EXPECT_EQ(titled.createdAt, 5.0);
  EXPECT_EQ(titled.lastPromptAt, 7.0);
  EXPECT_TRUE(titled.hasOpenTurn);
  EXPECT_FALSE(titled.cacheIsStale);
  EXPECT_TRUE(list[0].cacheIsStale);
}

TEST_F(DshSessionScannerTest, MemoAndHeaderCacheAvoidRereads) {
  session("s", 10);
  const auto file = cache("s", "not json", 5);
  session("unreadable", 10, std::nullopt);
  scan();
  scan();
  EXPECT_EQ(scanner->cacheReads(), 1u);  // the bad cache was read once
  // A run that succeeds without an answer for a log is remembered as well; only a run that fails
  // is repeated.
  EXPECT_EQ(headerCalls.size(), 1u);     // headers (also the unreadable one) asked once
  EXPECT_EQ(headerCalls[0].size(), 2u);
  writeFile(file, R"({"record":{"rows":{"title":{"val":"Now"}}}})");
  // The new time, four seconds after the old one, marks the cache file as changed, so it is read a
  // second time.
  setTime(file, kNow - 1);
  const auto list = scan();
  EXPECT_EQ(scanner->cacheReads(), 2u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Now");
}

// Until the file system's clock has moved past a folder's last change, the scanner does
// not trust that folder's listing; this waits (bounded) for that moment.
void waitUntilSettled(const std::vector<fs::path>& folders) {
  // Collects the latest change time among the folders; once the clock is past that one, it is past
  // them all.
  struct timespec latest {};
  for (const auto& folder : folders) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    if (info.st_ctim.tv_sec > latest.tv_sec || (info.st_ctim.tv_sec == latest.tv_sec && info.st_ctim.tv_nsec > latest.tv_nsec))
      latest = info.st_ctim;
  }
  const auto deadline = std::chrono::steady_clock::now() + testing::kTestTimeout;
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Strictly later is required: a change within the same tick would carry the same time stamp
    // and could not be told apart.
    if (now.tv_sec > latest.tv_sec || (now.tv_sec == latest.tv_sec && now.tv_nsec > latest.tv_nsec)) return;
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(DshSessionScannerTest, UnchangedFoldersAreNotListedAgainButChangesAreSeen) {
  const auto s = session("s", 10).parent_path();
  const auto tLog = session("t", 20);
  const auto u = session("u", 30).parent_path();
  writeFile(home.path() / "sessions" / "g" / "nolog" / "notes.txt", "");
  const auto nolog = home.path() / "sessions" / "g" / "nolog";
  waitUntilSettled({s, tLog.parent_path(), u, nolog});
  EXPECT_EQ(ids(scan()), (std::vector<std::string>{"s", "t", "u"}));
  // One listing for each of the four folders, including the one that holds no log.
  EXPECT_EQ(scanner->folderListings(), 4u);
  // A log written to (its folder unchanged) moves up without a listing.
  setTime(tLog, kNow - 5);
  EXPECT_EQ(ids(scan()), (std::vector<std::string>{"t", "s", "u"}));
  EXPECT_EQ(scanner->folderListings(), 4u);

  // A new generation, a removed log, a log where there was none: each folder is listed again.
  writeFile(s / "session.v2.jsonl", "{}\n");
  // The times set here fix the order expected below: s at 1 second, nolog at 2 and t at 5.
  setTime(s / "session.v2.jsonl", kNow - 1);
  fs::remove(u / "session.jsonl");
  writeFile(nolog / "session.jsonl", "{}\n");
  setTime(nolog / "session.jsonl", kNow - 2);
  headerAnswers[nolog / "session.jsonl"] = DshSessionHeader{.id = "nolog", .cwd = "/work/p"};
  const auto list = scan();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"s", "nolog", "t"}));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].logFile, s / "session.v2.jsonl");
  // Three changed folders add three listings to the four before; t, whose folder did not change,
  // adds none.
  EXPECT_EQ(scanner->folderListings(), 7u);

  // A folder replaced by another of the same name is listed afresh.
  fs::remove_all(s);
  writeFile(s / "session.v3.jsonl.zstd", "");
  setTime(s / "session.v3.jsonl.zstd", kNow - 1);
  const auto replaced = scan();
  ASSERT_FALSE(replaced.empty());
  EXPECT_EQ(replaced[0].logFile, s / "session.v3.jsonl.zstd");
}

TEST_F(DshSessionScannerTest, OnlyTheNewest200AreKept) {
  // The ages run from 100 to 349 seconds, so s0 is the newest and s199 the last of the 200 that
  // are kept.
  for (int i = 0; i < 250; ++i) session("s" + std::to_string(i), 100 + i);
  const auto list = scan();
  EXPECT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().sessionId, "s0");
  EXPECT_EQ(list.back().sessionId, "s199");
  // The memo shrinks to the listed sessions too, so it does not grow with all the folders ever
  // seen.
  EXPECT_EQ(scanner->memoSize(), 200u);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
