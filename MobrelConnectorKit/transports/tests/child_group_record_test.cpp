#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"

#include "platform/atomic_file.hpp"
#include "testing/forked_copy.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <mutex>
#include <thread>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

using mobrel::testing::kTestTimeout;

// Gone, or a zombie waiting for its parent (init here, as the processes are orphans). Read
// without a stream: a read of a process reaped meanwhile fails (ESRCH), and that is "gone".
bool ended(pid_t pid) {
  std::string text;
  try {
    text = platform::readFileIfExists("/proc/" + std::to_string(pid) + "/stat").value_or("");
  } catch (const platform::FileError&) {
    return true;
  }
  const auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0;
}

// A moment of the clock of /proc start times that comes strictly after `start`.
unsigned long long tickAfter(unsigned long long start) {
  while (ChildGroupRecord::ticksSinceBoot() <= start) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return ChildGroupRecord::ticksSinceBoot();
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
    unsigned long long memberStart = 0;
    ChildGroupRecord::Entry entry;  // the leader as described, without a write time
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
    auto member = ChildGroupRecord::describe(group.member);
    EXPECT_TRUE(member.has_value());
    if (member) group.memberStart = member->startTime;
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
  const std::vector<ChildGroupRecord::Entry> entries = {
      {.group = 4321, .startTime = 99, .session = 12, .bootId = "b-1", .listedAt = 150},
      {.group = 77, .startTime = 5, .session = 1, .bootId = "b-2", .listedAt = 6, .pidNamespace = "4026531836"}};
  const std::string text = ChildGroupRecord::format(entries);
  EXPECT_EQ(text, "4321 99 12 b-1 150\n77 5 1 b-2 6 4026531836\n");
  EXPECT_EQ(ChildGroupRecord::parse(text), entries);
  // The ids are pids: one that would narrow to a pid (4294967297 to 1, 4294967296 to 0,
  // 4294967299 to 3) or lies past the kernel's highest is no group of ours.
  for (const std::string damaged :
       {"garbage", "1 2 3 boot", "-5 1 1 b", "4294967297 2 3 boot", "4294967296 2 3 boot", "4294967299 2 3 boot",
        "4194305 2 3 boot", "300 2 4294967299 boot", "300 2 -1 boot", "300 -2 3 boot", "300 2 3 boot x",
        "300 2 3 boot 12x", "300 2 3 boot 4 5 6", "12 x"}) {
    EXPECT_EQ(ChildGroupRecord::parse(damaged + "\n" + text), entries) << damaged;
  }
  // A file of an older run: no write times, the groups read all the same.
  EXPECT_EQ(ChildGroupRecord::parse("4194304 99 0 b-1\n"),
            (std::vector<ChildGroupRecord::Entry>{{.group = 4194304, .startTime = 99, .session = 0, .bootId = "b-1"}}));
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

// What a pid that went to another process, another boot or another session looks like, and
// a group whose leader is gone with nothing to show that its processes are the recorded
// ones: nothing is signalled for any of them.
TEST_F(ChildGroupRecordTest, AGroupIsLeftAloneWhenItsRecordNoLongerMatches) {
  auto stays = startGroup(true);
  auto orphaned = startGroup(false);
  strays = {stays.member, orphaned.member};
  auto written = orphaned.entry;
  written.listedAt = tickAfter(orphaned.memberStart);
  auto otherStart = stays.entry;
  otherStart.startTime += 1;
  auto otherBoot = written;
  otherBoot.bootId = "another boot";
  auto otherSession = written;
  otherSession.session += 1;
  auto laterStart = written;
  laterStart.startTime += 1000000;
  // The same numbers written in another PID namespace, or in none known, are another process.
  auto otherNamespace = stays.entry;
  otherNamespace.pidNamespace = "4026530000";
  auto noNamespace = stays.entry;
  noNamespace.pidNamespace.clear();
  auto olderFile = orphaned.entry;  // a file of an older run, without write times
  auto writtenBefore = orphaned.entry;
  writtenBefore.listedAt = orphaned.memberStart;  // the write's tick may have come first
  ASSERT_FALSE(stays.entry.pidNamespace.empty()) << "this process's PID namespace is not known";
  for (const auto& entry :
       {otherStart, otherBoot, otherSession, laterStart, olderFile, writtenBefore, otherNamespace, noNamespace}) {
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
  group.entry.listedAt = tickAfter(group.memberStart);
  EXPECT_EQ(ChildGroupRecord::endLeftBehind({group.entry}), 1u);
  EXPECT_TRUE(endsWithin(group.member, kTestTimeout));
}

// A killed run recorded a group whose leader then died with it; the id went to an unrelated
// job of the same session (a shell's, from the same terminal) after the run's last write.
// The job's processes all started after that write, so they cannot be the recorded group's.
TEST_F(ChildGroupRecordTest, AnUnrelatedGroupThatReusesARecordedIdAfterTheLastWriteSurvives) {
  const unsigned long long lastWrite = tickAfter(ChildGroupRecord::ticksSinceBoot());
  auto job = startGroup(false);
  strays = {job.member};
  ASSERT_EQ(::getpgid(job.member), job.entry.group);
  ASSERT_EQ(::getsid(job.member), job.entry.session);
  ASSERT_GE(job.memberStart, lastWrite);
  const ChildGroupRecord::Entry recorded = {.group = job.entry.group,
                                            .startTime = lastWrite - 1,
                                            .session = job.entry.session,
                                            .bootId = job.entry.bootId,
                                            .listedAt = lastWrite};
  EXPECT_EQ(ChildGroupRecord::endLeftBehind({recorded}), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended(job.member)) << "the job's process was killed";
}

// Reads a path from a traced process's memory, whole: a temporary file's name (pid, counter
// and time stamp in it) easily outgrows a few words.
std::string peekText(pid_t pid, std::uint64_t address) {
  std::string text;
  for (int word = 0; word < PATH_MAX / 8; ++word) {
    errno = 0;
    const long value = ::ptrace(PTRACE_PEEKDATA, pid, address + 8 * word, nullptr);
    if (errno != 0) break;
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    for (const char byte : bytes) {
      if (byte == '\0') return text;
      text += byte;
    }
  }
  return text;
}

// Follows the system calls of `traced` (which asked for it and stopped itself): each time it
// has opened a file, `opened` runs with the file's path before the process goes on; tracing
// ends when `opened` says so (false). False when the process ended first, or was killed when
// kTestTimeout ran out. A walk over /proc stops the process twice per call, thousands of
// times on a machine with many processes: each stop is taken up as it comes (a blocking wait),
// not at the next turn of a poll, which on a busy core made the walk outlast the bound.
bool followOpens(pid_t traced, const std::function<bool(const std::string& path)>& opened) {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kTestTimeout, [&] { return finished; })) (void)::kill(traced, SIGKILL);
  });
  const auto follow = [&] {
    std::optional<std::string> opening;
    for (;;) {
      int status = 0;
      const pid_t waited = ::waitpid(traced, &status, __WALL);
      if (waited < 0 && errno == EINTR) continue;
      if (waited != traced || !WIFSTOPPED(status)) return false;
      const int signal = WSTOPSIG(status);
      if (signal == SIGSTOP) {
        (void)::ptrace(PTRACE_SETOPTIONS, traced, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        (void)::ptrace(PTRACE_SYSCALL, traced, nullptr, nullptr);
        continue;
      }
      if (signal != (SIGTRAP | 0x80)) {
        (void)::ptrace(PTRACE_SYSCALL, traced, nullptr, signal);
        continue;
      }
      __ptrace_syscall_info info{};
      (void)::ptrace(PTRACE_GET_SYSCALL_INFO, traced, sizeof info, &info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        opening.reset();
        if (info.entry.nr == SYS_openat) opening = peekText(traced, info.entry.args[1]);
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && opening && info.exit.rval >= 0 && !opened(*opening)) {
        (void)::ptrace(PTRACE_DETACH, traced, nullptr, nullptr);
        return true;
      }
      (void)::ptrace(PTRACE_SYSCALL, traced, nullptr, nullptr);
    }
  };
  const bool followed = follow();
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  changed.notify_one();
  watchdog.join();
  return followed;
}

// Processes end all the time while the next run walks /proc; one that ends and is reaped
// between the opening of its stat file and the reading is gone, not a failure (its read
// fails with ESRCH). Here the walk is traced, and a process of ours is ended and reaped right
// after the walk opened its file. The take-over still ends what the killed run left, and
// records the new run's children, in a file private from its creation on. It runs in a copy
// of the test process, as it names the record file for the rest of the process's life.
TEST_F(ChildGroupRecordTest, ATakeOverThatMeetsAProcessEndingEndsWhatWasLeftAndRecordsTheNewRun) {
  auto victim = spawnProcess(io.get_executor(), {.executable = "/bin/sh",
                                                 .arguments = {"-c", "exec sleep 300"},
                                                 .stdio = {.input = Stdio::null, .output = Stdio::null,
                                                           .error = Stdio::null}});
  const std::string victimStat = "/proc/" + std::to_string(victim->pid()) + "/stat";
  auto left = startGroup(false);
  strays = {left.member};
  left.entry.listedAt = tickAfter(left.memberStart);
  std::string folder = (std::filesystem::temp_directory_path() / "child-groups-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const auto file = std::filesystem::path(folder) / "child-groups";
  platform::writeFileAtomically(file, ChildGroupRecord::format({left.entry}));

  bool met = false;
  std::optional<mode_t> writtenMode;  // of the record's file as it is created
  const auto outcome = mobrel::testing::runInForkedCopy(
      [&] {
        // Whatever the umask, no one else may read the record, not even while it is written.
        ::umask(0);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) return 3;
        const std::size_t ended = ChildGroupRecord::takeOver(file);
        if (ended != 1 || !endsWithin(left.member, kTestTimeout)) {
          std::fprintf(stderr, "the group left behind was not ended (%zu)\n", ended);
          return 1;
        }
        boost::asio::io_context copyIo;
        auto child = spawnProcess(copyIo.get_executor(), {.executable = "/bin/sh",
                                                          .arguments = {"-c", "exec sleep 300"},
                                                          .stdio = {.input = Stdio::null, .output = Stdio::null,
                                                                    .error = Stdio::null},
                                                          .processGroup = ProcessGroup::own});
        const auto text = platform::readFileIfExists(file).value_or("");
        const auto recorded = ChildGroupRecord::parse(text);
        struct stat info {};
        if (recorded.size() != 1 || recorded[0].group != child->pid() || !recorded[0].listedAt ||
            ::stat(file.c_str(), &info) != 0 || (info.st_mode & 07777) != 0600) {
          std::fprintf(stderr, "the new run's child is not recorded as it should be: %s\n", text.c_str());
          return 2;
        }
        return 0;
      },
      kTestTimeout,
      [&](pid_t copy) {
        (void)followOpens(copy, [&](const std::string& path) {
          if (path == victimStat) {
            // Opened and not yet read: it ends and is reaped now.
            victim.reset();
            met = true;
          } else if (met && path.starts_with(folder + "/") && path != file.string()) {
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0) writtenMode = info.st_mode & 07777;
            return false;
          }
          return true;
        });
      });
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(met) << "the walk did not open " << victimStat;
  EXPECT_EQ(writtenMode, 0600u);
  EXPECT_EQ(outcome, 0);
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
