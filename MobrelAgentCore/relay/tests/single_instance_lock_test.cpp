#include "MobrelAgentCore/relay/single_instance_lock.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using Failure = AgentInstanceLock::Failure;

// Refused on a port, with no folder to name the holder.
std::string alreadyRunningOn(std::uint16_t port) {
  return "mobrel-agent 已在这台电脑上运行，或本机端口 " + std::to_string(port) +
         " 被别的程序占用。请先停止它（在它的终端按 Ctrl-C），再重试。";
}

// The failure of taking the lock on `port`, or nullopt when it was taken (and dropped again).
std::optional<Failure> failureTaking(std::uint16_t port) {
  try {
    AgentInstanceLock lock(port);
    return std::nullopt;
  } catch (const Failure& failure) {
    return failure;
  }
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// posix_spawn may return while the child is still inside its exec, before the system closed
// the close-on-exec descriptors (older kernels close them only after letting the parent go
// on). The child's name changes after that closing: once it reads `name`, the child runs the
// new program with only what it inherited. False when it does not within kTestTimeout.
bool execDone(pid_t child, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
  for (;;) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(AgentInstanceLock, ASecondCopyOnTheSamePortIsRefusedUntilTheFirstReleases) {
  auto first = std::make_unique<AgentInstanceLock>(0);
  const std::uint16_t port = first->port();
  ASSERT_NE(port, 0) << "the chosen port should be reported";
  ASSERT_GE(first->descriptor(), 0);

  const auto refused = failureTaking(port);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), Failure::Kind::alreadyRunning);
  EXPECT_EQ(refused->errorDescription(), alreadyRunningOn(port));
  EXPECT_EQ(refused->holder(), std::nullopt);

  first->release();
  EXPECT_EQ(failureTaking(port), std::nullopt) << "a released lock can be taken again";

  // Dropping the object releases too.
  first = std::make_unique<AgentInstanceLock>(port);
  first.reset();
  EXPECT_EQ(failureTaking(port), std::nullopt);
}

TEST(AgentInstanceLock, AnotherProcessIsRefusedWhileTheLockIsHeld) {
  AgentInstanceLock lock(0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      AgentInstanceLock second(lock.port());
      code = 1;
    } catch (const Failure& failure) {
      code = failure.kind() == Failure::Kind::alreadyRunning ? 0 : 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other process took the lock; 2: another failure";
}

TEST(AgentInstanceLock, AListeningSocketOfAnotherProgramCountsAsRunning) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const auto refused = failureTaking(ntohs(address.sin_port));
  ::close(listener);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Failure::alreadyRunning());
}

TEST(AgentInstanceLock, ReleaseClosesOnceAndIsIdempotent) {
  AgentInstanceLock lock(0);
  const int fd = lock.descriptor();
  EXPECT_TRUE(isOpen(fd));
  lock.release();
  EXPECT_EQ(lock.descriptor(), -1);
  EXPECT_FALSE(isOpen(fd));

  // The same number may now belong to someone else; a second release must not close it.
  const int other = ::dup(STDERR_FILENO);
  ASSERT_GE(other, 0);
  lock.release();
  EXPECT_TRUE(isOpen(other));
  ::close(other);
}

TEST(AgentInstanceLock, ChildrenDoNotInheritTheLock) {
  auto lock = std::make_unique<AgentInstanceLock>(0);
  const std::uint16_t port = lock->port();
  EXPECT_NE(::fcntl(lock->descriptor(), F_GETFD) & FD_CLOEXEC, 0);

  // posix_spawn keeps every inheritable descriptor, so only the lock's own flag protects it.
  pid_t child = 0;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleepPath, nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(execDone(child, "sleep"));

  lock.reset();  // as if this process had ended
  const auto afterParent = failureTaking(port);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(afterParent, std::nullopt) << "the child kept the port bound";
}

// The state folder is one copy's whatever port each was started with: a copy on another port
// is refused while the folder's lock is held, by this process or another, and not after.
TEST(AgentInstanceLock, AnotherPortWithTheSameFolderIsRefusedUntilTheFirstEnds) {
  std::string pattern = (std::filesystem::temp_directory_path() / "instance-lock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path file = std::filesystem::path(pattern) / "instance.lock";
  const auto takingWithFolder = [&]() -> std::optional<Failure> {
    try {
      AgentInstanceLock lock(0, {file});
      return std::nullopt;
    } catch (const Failure& failure) {
      return failure;
    }
  };
  auto first = std::make_unique<AgentInstanceLock>(0, std::vector{file});
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(takingWithFolder(), Failure::alreadyRunning());
  EXPECT_EQ(failureTaking(0), std::nullopt) << "without the folder only the port counts";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto refused = takingWithFolder();
    ::_exit(refused && refused->kind() == Failure::Kind::alreadyRunning ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the folder";

  // A copy made by fork keeps the lock's descriptor (as a child does until its exec): the
  // owner's release lets go of the folder all the same.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    char byte;
    ::close(hold[1]);
    (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  first->release();
  EXPECT_EQ(takingWithFolder(), std::nullopt) << "a copy made by fork kept the folder locked";
  first = std::make_unique<AgentInstanceLock>(0, std::vector{file});
  first.reset();
  EXPECT_EQ(takingWithFolder(), std::nullopt);
  ::close(hold[1]);
  ASSERT_EQ(::waitpid(copy, nullptr, 0), copy);

  // A process that ends without a release (killed) leaves nothing in a child it started.
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(started[0]);
    AgentInstanceLock held(0, {file});
    pid_t sleeper = 0;
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleepPath, seconds, nullptr};
    if (::posix_spawn(&sleeper, sleepPath, nullptr, nullptr, argv, environ) != 0 || !execDone(sleeper, "sleep")) {
      ::_exit(1);
    }
    (void)::write(started[1], &sleeper, sizeof sleeper);
    ::_exit(0);  // the system closes the lock's descriptors, as for a killed process
  }
  ::close(started[1]);
  pid_t sleeper = 0;
  const bool told = ::read(started[0], &sleeper, sizeof sleeper) == sizeof sleeper;
  ::close(started[0]);
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(told && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy could not start its child";
  // The sleeper is the ended copy's child, now in the care of init (or a subreaper).
  EXPECT_EQ(takingWithFolder(), std::nullopt) << "the child kept the folder locked";
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  std::filesystem::remove_all(pattern);
}

// A copy made by fork that lets go of its lock (a child that tidies up before its exec, or one
// that never execs) drops only its own descriptors: the folder stays the owner's, and a second
// agent, in this process or another, is refused on it until the owner releases.
TEST(AgentInstanceLock, AForkCopyThatReleasesLeavesTheFolderLocked) {
  std::string pattern = (std::filesystem::temp_directory_path() / "instance-lock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path file = std::filesystem::path(pattern) / "instance.lock";
  const auto takingWithFolder = [&]() -> std::optional<Failure> {
    try {
      AgentInstanceLock lock(0, {file});
      return std::nullopt;
    } catch (const Failure& failure) {
      return failure;
    }
  };
  auto owner = std::make_unique<AgentInstanceLock>(0, std::vector{file});
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    owner->release();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(takingWithFolder(), Failure::alreadyRunning()) << "the copy's release let go of the owner's folder";
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    const auto refused = takingWithFolder();
    ::_exit(refused && refused->kind() == Failure::Kind::alreadyRunning ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second agent took the owner's folder";

  owner->release();
  EXPECT_EQ(takingWithFolder(), std::nullopt) << "the owner's release let go of the folder";
  std::filesystem::remove_all(pattern);
}

// The state folder and the config folder each belong to one copy: a copy that shares either
// with the running one is refused, and one that shares neither is not. A refusal on the second
// folder lets go of the first.
TEST(AgentInstanceLock, EitherOfTwoLockedFoldersRefusesAnotherCopy) {
  std::string pattern = (std::filesystem::temp_directory_path() / "instance-lock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path base(pattern);
  for (const auto* name : {"state", "config", "other-state", "other-config"}) std::filesystem::create_directory(base / name);
  const auto lockIn = [&](const char* name) { return base / name / "instance.lock"; };
  const auto taking = [&](std::vector<std::filesystem::path> files) -> std::optional<Failure> {
    try {
      AgentInstanceLock lock(0, files);
      return std::nullopt;
    } catch (const Failure& failure) {
      return failure;
    }
  };
  {
    AgentInstanceLock running(0, {lockIn("state"), lockIn("config")});
    EXPECT_EQ(taking({lockIn("other-state"), lockIn("config")}), Failure::alreadyRunning()) << "the config folder is shared";
    EXPECT_EQ(taking({lockIn("state"), lockIn("other-config")}), Failure::alreadyRunning()) << "the state folder is shared";
    EXPECT_EQ(taking({lockIn("other-state"), lockIn("other-config")}), std::nullopt);
    // The refusal above on the config folder did not keep the other state folder locked.
    EXPECT_EQ(taking({lockIn("other-state")}), std::nullopt);
  }
  EXPECT_EQ(taking({lockIn("state"), lockIn("config")}), std::nullopt) << "the locks end with their holder";
  std::filesystem::remove_all(base);
}

TEST(AgentInstanceLock, FailuresCompareByCaseAndNumber) {
  EXPECT_EQ(Failure::alreadyRunning(), Failure::alreadyRunning());
  EXPECT_EQ(Failure::system(EACCES), Failure::system(EACCES));
  EXPECT_FALSE(Failure::system(EACCES) == Failure::system(EPERM));
  EXPECT_FALSE(Failure::system(EADDRINUSE) == Failure::alreadyRunning());
  EXPECT_STREQ(Failure::system(EACCES).what(), "无法取得 Mobrel 的本机运行权限，请退出后重试。");
  EXPECT_EQ(Failure::system(EACCES).errorNumber(), EACCES);
}

TEST(AgentInstanceLock, APrivilegedPortIsASystemFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may bind privileged ports";
  const auto refused = failureTaking(1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Failure::system(EACCES));
}

// A refusal names the process that holds the folder (the running copy's keeper, which took the
// lock) and how to stop it, whether the port or the folder refused; a folder nobody holds names
// no one.
TEST(AgentInstanceLock, ARefusalNamesTheProcessThatHoldsTheFolder) {
  std::string pattern = (std::filesystem::temp_directory_path() / "instance-lock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path base(pattern);
  const auto file = base / "instance.lock";
  const auto unheld = base / "unheld.lock";
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    AgentInstanceLock held(0, {file});
    const std::uint16_t port = held.port();
    (void)::write(ready[1], &port, sizeof port);
    char byte;
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  { std::ofstream(unheld) << ""; }
  const auto refusal = [&](std::uint16_t on, std::vector<std::filesystem::path> files) -> std::optional<Failure> {
    try {
      AgentInstanceLock lock(on, files);
      return std::nullopt;
    } catch (const Failure& failure) {
      return failure;
    }
  };
  const std::string named = "mobrel-agent 已在这台电脑上运行（进程 " + std::to_string(holder) +
                            "）。请先停止它（在它的终端按 Ctrl-C，或运行 kill " + std::to_string(holder) + "），再重试。";
  for (const std::uint16_t on : {std::uint16_t{0}, port}) {
    const auto refused = refusal(on, {unheld, file});
    ASSERT_TRUE(refused) << on;
    EXPECT_EQ(refused->kind(), Failure::Kind::alreadyRunning);
    EXPECT_EQ(refused->holder(), holder) << on;
    EXPECT_EQ(refused->errorDescription(), named) << on;
  }
  const auto byPortAlone = refusal(port, {unheld});
  ASSERT_TRUE(byPortAlone);
  EXPECT_EQ(byPortAlone->holder(), std::nullopt);
  EXPECT_EQ(byPortAlone->errorDescription(), alreadyRunningOn(port));
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(ready[0]);
  std::filesystem::remove_all(base);
}

// The process that took the lock is gone while a fork of it still holds the lock (the agent below
// a killed keeper): the refusal names that live process, not the one /proc/locks still names.
TEST(AgentInstanceLock, ARefusalNamesALiveHolderOnceTheProcessThatTookTheLockIsGone) {
  std::string pattern = (std::filesystem::temp_directory_path() / "instance-lock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const auto file = std::filesystem::path(pattern) / "instance.lock";
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t locker = ::fork();
  ASSERT_GE(locker, 0);
  if (locker == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    AgentInstanceLock held(0, {file});
    const pid_t below = ::fork();
    if (below == 0) {
      char byte;
      (void)::read(release[0], &byte, 1);
      ::_exit(0);
    }
    (void)::write(ready[1], &below, sizeof below);
    ::_exit(0);  // without a release, as a killed keeper
  }
  ::close(ready[1]);
  ::close(release[0]);
  pid_t below = 0;
  ASSERT_EQ(::read(ready[0], &below, sizeof below), static_cast<ssize_t>(sizeof below));
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(locker, &status, 0), locker);
  std::optional<Failure> refused;
  try {
    AgentInstanceLock lock(0, {file});
  } catch (const Failure& failure) {
    refused = failure;
  }
  ::close(release[1]);
  ASSERT_TRUE(refused) << "the fork's lock was not held";
  EXPECT_EQ(refused->holder(), below) << "the refusal names " << refused->holder().value_or(0) << ", the locker was "
                                      << locker;
  std::filesystem::remove_all(pattern);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
