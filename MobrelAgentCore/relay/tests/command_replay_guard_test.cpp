#include "MobrelAgentCore/relay/command_replay_guard.hpp"

#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using Verdict = CommandReplayGuard::Verdict;
using std::chrono::seconds;

class CommandReplayGuardFileTest : public ::testing::Test {
 public:
  std::shared_ptr<CommandReplayGuard> guard(std::size_t capacity = CommandReplayGuard::defaultCapacity) {
    return std::make_shared<CommandReplayGuard>(
        CommandReplayGuard::Options{.clock = clock, .file = file, .capacity = capacity});
  }
  std::string at(seconds offset) const { return protocol::ProtocolJSON::timestamp(clock->now() + offset); }
  std::string now() const { return at(seconds(0)); }
  std::string contents() const {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  kit::testsupport::TempHome home;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::filesystem::path file = home.root() / "state" / "Mobrel" / CommandReplayGuard::fileName;
};

TEST_F(CommandReplayGuardFileTest, AnAdmittedIdStaysADuplicateInTheNextRunForTheWholeWindow) {
  const std::string created = now();
  EXPECT_EQ(guard()->admit("cmd-1", created), Verdict::run);

  // The file is there before the command runs: private, in a private folder, without the id.
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(contents().find("cmd-1"), std::string::npos);

  // A later run (a fresh guard over the same file) 32 s on, and again near the window's end.
  clock->advance(seconds(32));
  EXPECT_EQ(guard()->admit("cmd-1", created), Verdict::duplicate);
  clock->advance(seconds(600 + 300 - 32 - 1));
  auto late = guard();
  EXPECT_EQ(late->admit("cmd-1", created), Verdict::duplicate);
  // Past the window the id may go: the command is now refused for its age instead.
  clock->advance(seconds(2));
  EXPECT_EQ(guard()->admit("cmd-1", created), Verdict::stale);
}

TEST_F(CommandReplayGuardFileTest, ARefusedIdIsAnsweredOnceThenSilent) {
  const std::string old = at(-seconds(901));
  EXPECT_EQ(guard()->admit("old", old), Verdict::stale);
  EXPECT_EQ(guard()->admit("old", old), Verdict::duplicate);
}

TEST_F(CommandReplayGuardFileTest, AFloodThatPushesAnIdOutRefusesEverythingCreatedUpToIt) {
  auto small = guard(3);
  const std::string first = now();
  EXPECT_EQ(small->admit("a", first), Verdict::run);
  clock->advance(seconds(1));
  const std::string second = now();
  EXPECT_EQ(small->admit("b", second), Verdict::run);
  clock->advance(seconds(1));
  EXPECT_EQ(small->admit("c", now()), Verdict::run);
  clock->advance(seconds(1));
  EXPECT_EQ(small->admit("d", now()), Verdict::run);  // "a" is pushed out
  EXPECT_EQ(small->remembered(), 3u);

  // "a" again cannot run, in this run or the next; nor can a new command as old as it. (A
  // refusal makes room for itself: it is the first to go.)
  EXPECT_EQ(small->admit("a", first), Verdict::stale);
  EXPECT_EQ(guard(3)->admit("a", first), Verdict::stale);
  EXPECT_EQ(guard(3)->admit("other-as-old", first), Verdict::stale);
  EXPECT_EQ(guard(3)->admit("fresh", now()), Verdict::run);
}

TEST_F(CommandReplayGuardFileTest, IdsAreForgottenAsEachExpiresWhateverOrderTheyCameIn) {
  auto live = guard();
  // Created 290 s ahead (kept until 600 + 300 s after that), now, and 200 s ago (kept 700 s
  // from now), and a refusal (kept 600 s): four different ends, none in arrival order.
  EXPECT_EQ(live->admit("ahead", at(seconds(290))), Verdict::run);
  EXPECT_EQ(live->admit("now", now()), Verdict::run);
  EXPECT_EQ(live->admit("before", at(-seconds(200))), Verdict::run);
  EXPECT_EQ(live->admit("refused", at(-seconds(1000))), Verdict::stale);
  EXPECT_EQ(live->remembered(), 4u);
  // Each step passes one more end; the ids still within theirs stay duplicates.
  const std::vector<std::pair<int, std::vector<std::string>>> steps{
      {601, {"before", "now", "ahead"}}, {701, {"now", "ahead"}}, {901, {"ahead"}}, {1191, {}}};
  int passed = 0;
  for (const auto& [offset, kept] : steps) {
    clock->advance(seconds(offset - passed));
    passed = offset;
    EXPECT_EQ(live->admit("probe-" + std::to_string(offset), now()), Verdict::run) << offset;
    // The probes themselves stay (their window has not passed).
    std::size_t probes = 0;
    for (const auto& step : steps) probes += step.first <= offset ? 1 : 0;
    EXPECT_EQ(live->remembered(), kept.size() + probes) << offset;
    for (const auto& id : kept) EXPECT_EQ(live->record(id, now()).verdict, Verdict::duplicate) << offset << " " << id;
  }
}

TEST_F(CommandReplayGuardFileTest, ADamagedFileIsSetAsideAndTheGuardStartsEmpty) {
  std::filesystem::create_directories(file.parent_path());
  for (const char* text : {"not json", "{\"version\":2,\"ids\":[]}", "{\"version\":1,\"ids\":[{\"id\":3}]}"}) {
    std::ofstream(file) << text;
    auto fresh = guard();
    EXPECT_EQ(fresh->remembered(), 0u) << text;
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".corrupt")) << text;
    EXPECT_EQ(fresh->admit(std::string("cmd-") + text, now()), Verdict::run) << text;
    EXPECT_EQ(guard()->remembered(), 1u) << text;
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".corrupt");
  }
}

TEST_F(CommandReplayGuardFileTest, AFileThatCannotBeWrittenStillLetsCommandsRun) {
  // The folder is a file: nothing can be written under it.
  std::filesystem::create_directories(file.parent_path().parent_path());
  std::ofstream(file.parent_path()) << "in the way";
  auto blocked = guard();
  EXPECT_EQ(blocked->admit("cmd-1", now()), Verdict::run);
  EXPECT_EQ(blocked->admit("cmd-1", now()), Verdict::duplicate);  // still remembered in memory
}

TEST_F(CommandReplayGuardFileTest, ARecordReachesTheDiskOnlyThroughPersistAndOneFlushTakesAllBeforeIt) {
  auto live = guard();
  std::vector<std::uint64_t> tickets;
  for (const char* id : {"a", "b", "c"}) {
    const auto admission = live->record(id, now());
    EXPECT_EQ(admission.verdict, Verdict::run);
    tickets.push_back(admission.ticket);
  }
  EXPECT_EQ(guard()->remembered(), 0u);  // memory only so far
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> kit::Awaitable<void> {
    co_await live->persist(tickets.back());
    done = true;
    co_await live->persist(tickets.front());  // already flushed: returns at once
  }, boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
  auto next = guard();
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(next->admit(id, now()), Verdict::duplicate) << id;
}

TEST_F(CommandReplayGuardFileTest, TheJournalSurvivesATornLastLineAndIsFoldedIntoTheSnapshotWhenFull) {
  const std::string created = now();
  auto live = guard(4);
  EXPECT_EQ(live->admit("first", created), Verdict::run);   // the snapshot, the journal emptied
  EXPECT_EQ(live->admit("second", created), Verdict::run);  // an appended line
  const auto journal = file.parent_path() / std::string(CommandReplayGuard::journalName);
  struct stat info {};
  ASSERT_EQ(::stat(journal.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_GT(info.st_size, 0);
  // A crash in the middle of an append leaves half a line: the whole lines still count.
  std::ofstream(journal, std::ios::app) << "{\"id\":\"half";
  auto next = guard(4);
  EXPECT_EQ(next->admit("first", created), Verdict::duplicate);
  EXPECT_EQ(next->admit("second", created), Verdict::duplicate);

  // More lines than the memory holds: the next flush writes them all into the snapshot.
  for (int i = 0; i < 6; ++i) {
    clock->advance(seconds(1));
    EXPECT_EQ(next->admit("more-" + std::to_string(i), now()), Verdict::run) << i;
  }
  EXPECT_LE(std::filesystem::file_size(journal), 4u * 120u);
  auto last = guard(4);
  EXPECT_EQ(last->remembered(), 4u);
  EXPECT_EQ(last->admit("more-5", now()), Verdict::duplicate);
  EXPECT_EQ(last->admit("first", created), Verdict::stale);  // pushed out: the floor refuses it
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
