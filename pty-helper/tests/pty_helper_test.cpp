#include "pty-helper/pty_helper.hpp"

#include "testing/process_run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mobrel::pty {
namespace MOBREL_UNITY_ID {

int openDescriptorCount() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return count;
}

TEST(PtyHelper, OpenMasterFitsExactlyAndRefusesOneByteLess) {
  char path[128];
  const int first = pty_open_master(path, sizeof path);
  ASSERT_GE(first, 0) << std::strerror(errno);
  EXPECT_EQ(std::strncmp(path, "/dev/pts/", 9), 0) << path;
  EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
  const std::size_t needed = std::strlen(path) + 1;
  ::close(first);

  // Open one more to learn the next path length, then ask with exactly that room and with one
  // byte less. Device numbers may grow by a digit, so the exact case re-measures itself.
  char exact[128];
  const int probe = pty_open_master(exact, sizeof exact);
  ASSERT_GE(probe, 0);
  const std::size_t length = std::strlen(exact);
  const int before = openDescriptorCount();
  char small[128];
  errno = 0;
  EXPECT_EQ(pty_open_master(small, length), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(openDescriptorCount(), before);
  const int fits = pty_open_master(small, std::max(length, needed - 1) + 1);
  EXPECT_GE(fits, 0);
  ::close(fits);
  ::close(probe);
}

TEST(PtyHelper, WindowSizeRoundTripsColumnsFirst) {
  char path[128];
  const int master = pty_open_master(path, sizeof path);
  ASSERT_GE(master, 0);
  ASSERT_EQ(pty_set_window_size(master, 132, 43), 0);
  std::uint16_t cols = 0, rows = 0;
  ASSERT_EQ(pty_get_window_size(master, &cols, &rows), 0);
  EXPECT_EQ(cols, 132);
  EXPECT_EQ(rows, 43);
  ::close(master);
  cols = 7;
  EXPECT_EQ(pty_get_window_size(master, &cols, &rows), -1);
  EXPECT_EQ(cols, 7);
}

TEST(PtyHelper, WaitReadablePrefersTheSecondDescriptor) {
  int a[2], b[2];
  ASSERT_EQ(pty_cloexec_pipe(a), 0);
  ASSERT_EQ(pty_cloexec_pipe(b), 0);
  EXPECT_NE(::fcntl(a[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(a[1], F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  EXPECT_EQ(pty_wait_readable(a[0], b[0]), 1);
  ASSERT_EQ(::write(b[1], "y", 1), 1);
  EXPECT_EQ(pty_wait_readable(a[0], b[0]), 2);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

TEST(PtyHelper, WaitsWorkOnDescriptorsAbove1023) {
  struct rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1200) GTEST_SKIP() << "the hard descriptor limit is below 1200 here";
  const struct rlimit saved = limit;
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  int p[2], q[2];
  ASSERT_EQ(pty_cloexec_pipe(p), 0);
  ASSERT_EQ(pty_cloexec_pipe(q), 0);
  const int highRead = ::fcntl(p[0], F_DUPFD_CLOEXEC, 1100);
  const int highWrite = ::fcntl(p[1], F_DUPFD_CLOEXEC, 1100);
  ASSERT_GE(highRead, 1024);
  ASSERT_EQ(::write(highWrite, "z", 1), 1);
  EXPECT_EQ(pty_wait_readable(highRead, q[0]), 1);
  EXPECT_EQ(pty_wait_writable(highWrite, 200), 1);
  for (int fd : {p[0], p[1], q[0], q[1], highRead, highWrite}) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(PtyHelper, WaitWritableTimesOutOnAFullPipe) {
  int p[2];
  ASSERT_EQ(pty_cloexec_pipe(p), 0);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  char block[4096] = {};
  while (::write(p[1], block, sizeof block) > 0) {
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pty_wait_writable(p[1], 200), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(PtyHelper, SessionSpawnFlagIsAvailable) { EXPECT_NE(pty_spawn_setsid_flag(), 0); }

// Starts `argv` as the leader of a new session.
pid_t spawnSessionLeader(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, static_cast<short>(pty_spawn_setsid_flag()));
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

void killSession(pid_t leader) {
  pid_t groups[16];
  const int n = pty_session_process_groups(leader, groups, 16);
  for (int i = 0; i < n; ++i) ::kill(-groups[i], SIGKILL);
  ::waitpid(leader, nullptr, 0);
}

// Waits until the session shows `groups` groups (the children start after the leader).
int settledGroupCount(pid_t sid, pid_t* out, int capacity, int expected) {
  int n = -1;
  for (int i = 0; i < 400; ++i) {
    n = pty_session_process_groups(sid, out, capacity);
    if (n >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return n;
}

TEST(PtyHelper, SessionProcessGroupsListsEachGroupOnce) {
  // A shell without job control keeps its whole pipeline in its own group.
  const pid_t leader = spawnSessionLeader({"sh", "-c", "sleep 30 | sleep 30 | sleep 30"});
  ASSERT_GT(leader, 0);
  pid_t groups[8];
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int n = settledGroupCount(leader, groups, 8, 1);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(groups[0], leader);
  killSession(leader);
}

TEST(PtyHelper, SessionProcessGroupsStopsAtCapacity) {
  const pid_t leader =
      spawnSessionLeader({"perl", "-e", "if (fork() == 0) { setpgrp(0, 0); sleep 30; exit 0 } sleep 30"});
  ASSERT_GT(leader, 0);
  pid_t groups[8];
  ASSERT_EQ(settledGroupCount(leader, groups, 8, 2), 2);
  EXPECT_EQ(pty_session_process_groups(leader, groups, 1), 1);
  killSession(leader);
}

TEST(PtyHelper, SessionProcessGroupsRefusesBadArguments) {
  pid_t groups[4];
  errno = 0;
  EXPECT_EQ(pty_session_process_groups(0, groups, 4), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(pty_session_process_groups(1, groups, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(PtyTrampoline, WrongUsagePrintsTheUsageLineAndExits64) {
  const auto run = testing::runProcess({MOBREL_CLI_EXECUTABLE, "__pty-exec", "/bin/true"}, {});
  EXPECT_EQ(run.status, 64);
  EXPECT_EQ(run.err, std::string("usage: ") + MOBREL_CLI_EXECUTABLE + " __pty-exec <path> <argv0> [args...]\n");
}

TEST(PtyTrampoline, WithoutATerminalItRefusesWith71) {
  // Standard input is /dev/null here, not a terminal: no controlling terminal can be had.
  const auto run = testing::runProcess({MOBREL_CLI_EXECUTABLE, "__pty-exec", "/bin/true", "true"}, {});
  EXPECT_EQ(run.status, 71);
  EXPECT_NE(run.err.find("mobrel: TIOCSCTTY failed: "), std::string::npos) << run.err;
}

TEST(PtyTrampoline, OtherFirstArgumentsReachTheOrdinaryCommandLine) {
  const auto run = testing::runProcess({MOBREL_CLI_EXECUTABLE, "--version"}, {});
  EXPECT_NE(run.status, 64);
  EXPECT_NE(run.status, 71);
  EXPECT_EQ(run.err.find("__pty-exec"), std::string::npos);
}

}  // namespace
}  // namespace mobrel::pty
