#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"

#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

using mobrel::testing::kTestTimeout;

// Gone, or a zombie waiting for its parent (init here, as the processes are orphans).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0;
}

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ChildGroupRecordTest : public ::testing::Test {
 protected:
  // A group led by a shell that starts a sleeper in it and prints the sleeper's pid; the
  // shell stays (`leaderStays`) or exits at once, leaving the sleeper behind in its group.
  struct Group {
    std::shared_ptr<ChildProcess> leader;
    pid_t member = 0;
    ChildGroupRecord::Entry entry;
  };
  Group startGroup(bool leaderStays) {
    Group group;
    group.leader = spawnProcess(io.get_executor(),
                                {.executable = "/bin/sh",
                                 .arguments = {"-c", std::string("sleep 300 </dev/null >/dev/null 2>&1 & echo $!; ") +
                                                         (leaderStays ? "exec sleep 300" : "exit 0")},
                                 .stdio = {.input = Stdio::null, .output = Stdio::pipe, .error = Stdio::null},
                                 .processGroup = ProcessGroup::own});
    auto described = ChildGroupRecord::describe(group.leader->pid());
    EXPECT_TRUE(described.has_value());
    if (described) group.entry = *described;
    std::string line;
    mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
      while (line.find('\n') == std::string::npos) {
        auto chunk = co_await readChunk(*group.leader->standardOutput());
        if (!chunk) break;
        line += *chunk;
      }
    });
    group.member = static_cast<pid_t>(std::stol(line));
    if (!leaderStays) mobrel::testing::runCo(io, [&]() -> Awaitable<void> { co_await group.leader->wait(); });
    return group;
  }
  void TearDown() override {
    for (pid_t pid : strays) (void)::kill(pid, SIGKILL);
  }

  boost::asio::io_context io;
  std::vector<pid_t> strays;
};

TEST_F(ChildGroupRecordTest, TheRecordReadsBackWhatItWroteAndSkipsDamagedLines) {
  const std::vector<ChildGroupRecord::Entry> entries = {{.group = 4321, .startTime = 99, .session = 12, .bootId = "b-1"},
                                                        {.group = 77, .startTime = 5, .session = 1, .bootId = "b-2"}};
  const std::string text = ChildGroupRecord::format(entries);
  EXPECT_EQ(ChildGroupRecord::parse(text), entries);
  EXPECT_EQ(ChildGroupRecord::parse("garbage\n1 2 3 boot\n-5 1 1 b\n" + text + "12 x"), entries)
      << "no line names the group 1 or a negative one, and a torn line is dropped";
}

TEST_F(ChildGroupRecordTest, ALeaderThatIsStillTheRecordedProcessHasItsWholeGroupEnded) {
  auto group = startGroup(true);
  strays = {group.member};
  EXPECT_EQ(ChildGroupRecord::endLeftBehind({group.entry}), 2u);
  EXPECT_TRUE(endsWithin(group.member, kTestTimeout)) << "the member of the group";
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    const auto status = co_await group.leader->wait();
    EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  });
}

// What a pid that went to another process, another boot or another session looks like:
// nothing is signalled for any of them.
TEST_F(ChildGroupRecordTest, AGroupIsLeftAloneWhenItsRecordNoLongerMatches) {
  auto stays = startGroup(true);
  auto orphaned = startGroup(false);
  strays = {stays.member, orphaned.member};
  auto otherStart = stays.entry;
  otherStart.startTime += 1;
  auto otherBoot = orphaned.entry;
  otherBoot.bootId = "another boot";
  auto otherSession = orphaned.entry;
  otherSession.session += 1;
  auto laterStart = orphaned.entry;
  laterStart.startTime += 1000000;
  for (const auto& entry : {otherStart, otherBoot, otherSession, laterStart}) {
    EXPECT_EQ(ChildGroupRecord::endLeftBehind({entry}), 0u) << ChildGroupRecord::format({entry});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended(stays.member));
  EXPECT_FALSE(ended(orphaned.member));
  EXPECT_FALSE(ended(stays.leader->pid()));
}

TEST_F(ChildGroupRecordTest, WhatALeaderThatEndedLeftInItsGroupIsEnded) {
  auto group = startGroup(false);
  strays = {group.member};
  ASSERT_FALSE(ended(group.member));
  EXPECT_EQ(::getpgid(group.member), group.entry.group);
  EXPECT_EQ(ChildGroupRecord::endLeftBehind({group.entry}), 1u);
  EXPECT_TRUE(endsWithin(group.member, kTestTimeout));
}

// A child's parent-death signal follows the thread that made it; a child started from a
// thread that then ends must keep running.
TEST_F(ChildGroupRecordTest, AChildOutlivesTheThreadThatStartedIt) {
  std::shared_ptr<ChildProcess> child;
  std::thread([&] {
    child = spawnProcess(io.get_executor(), {.executable = "/bin/sh", .arguments = {"-c", "exec sleep 300"},
                                             .stdio = {.input = Stdio::null, .output = Stdio::null, .error = Stdio::null}});
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended(child->pid()));
  EXPECT_FALSE(child->tryReap().has_value());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::kit
