#include "MobrelAgentCore/relay/single_instance_lock.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mobrel::core {

namespace {

constexpr const char* kSystemText = "无法取得 Mobrel 的本机运行权限，请退出后重试。";

std::string alreadyRunningText(std::uint16_t port, std::optional<pid_t> holder) {
  if (holder) {
    const std::string pid = std::to_string(*holder);
    return "mobrel-agent 已在这台电脑上运行（进程 " + pid + "）。请先停止它（在它的终端按 Ctrl-C，或运行 kill " + pid +
           "），再重试。";
  }
  // Port 0: refused by a folder, which only a copy of the agent locks.
  if (port == 0) return "mobrel-agent 已在这台电脑上运行（用着同一个文件夹）。请先停止它（在它的终端按 Ctrl-C），再重试。";
  return "mobrel-agent 已在这台电脑上运行，或本机端口 " + std::to_string(port) +
         " 被别的程序占用。请先停止它（在它的终端按 Ctrl-C），再重试。";
}

// Whether process `pid` has the file `info` names open.
bool holdsOpen(pid_t pid, const struct stat& info) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* descriptors = ::opendir(folder.c_str());
  if (!descriptors) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    struct stat open {};
    if (::stat((folder + "/" + entry->d_name).c_str(), &open) == 0 && open.st_dev == info.st_dev &&
        open.st_ino == info.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(descriptors);
  return found;
}

// A live process that holds the lock on the file `info` names: the one that took it, or, when
// that one has gone, the first that still has the locked file open (a process that got the
// descriptor from it: the agent, once its keeper was killed). /proc/locks keeps naming the
// process that took the lock, live or not.
std::optional<pid_t> liveHolder(pid_t locker, const struct stat& info) {
  if (holdsOpen(locker, info)) return locker;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    const auto [end, error] = std::from_chars(name, name + std::strlen(name), pid);
    if (error != std::errc{} || *end != '\0' || pid <= 0 || (found && *found < pid)) continue;
    if (holdsOpen(pid, info)) found = pid;
  }
  ::closedir(proc);
  return found;
}

// The process that holds an exclusive flock on one of `files`, as /proc/locks names it
// ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device in hex; a
// waiter's line has "->" after the number), or the live process that holds it in its place.
// Only read: a probe that locked would refuse a start.
std::optional<pid_t> holderOf(const std::vector<std::filesystem::path>& files) {
  std::ifstream locks("/proc/locks");
  std::vector<std::string> lines;
  for (std::string line; std::getline(locks, line);) lines.push_back(std::move(line));
  for (const auto& file : files) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) continue;
    char key[64];
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    for (const auto& line : lines) {
      std::istringstream fields(line);
      std::vector<std::string> parts;
      for (std::string part; fields >> part;) parts.push_back(part);
      if (parts.size() < 6 || parts[1] != "FLOCK" || parts[3] != "WRITE" || parts[5] != key) continue;
      pid_t pid = 0;
      const auto [end, error] = std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), pid);
      if (error == std::errc{} && end == parts[4].data() + parts[4].size() && pid > 0) return liveHolder(pid, info);
    }
  }
  return std::nullopt;
}

// Closes `fd` without letting close() disturb the errno that explains the failure.
[[noreturn]] void failClosing(int fd, int errorNumber) {
  ::close(fd);
  throw AgentInstanceLock::Failure::system(errorNumber);
}

}  // namespace

AgentInstanceLock::Failure::Failure(Kind kind, std::int32_t errorNumber, const std::string& text,
                                    std::optional<pid_t> holder)
    : std::runtime_error(text), kind_(kind), errorNumber_(errorNumber), holder_(holder) {}

AgentInstanceLock::Failure AgentInstanceLock::Failure::alreadyRunning(std::uint16_t port, std::optional<pid_t> holder) {
  return Failure(Kind::alreadyRunning, 0, alreadyRunningText(port, holder), holder);
}

AgentInstanceLock::Failure AgentInstanceLock::Failure::system(std::int32_t errorNumber) {
  return Failure(Kind::system, errorNumber, kSystemText, std::nullopt);
}

AgentInstanceLock::AgentInstanceLock(std::uint16_t port, const std::vector<std::filesystem::path>& folderLockFiles)
    : owner_(::getpid()) {
  // SOCK_CLOEXEC is not used on purpose: the flag is set in its own step, so a failure to
  // set it is reported rather than silently leaving an inheritable lock.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw Failure::system(errno);

  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) failClosing(fd, errno);

  // No SO_REUSEADDR (or any other option): the whole point is that a second bind fails.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EADDRINUSE) throw Failure::alreadyRunning(port, holderOf(folderLockFiles));
    throw Failure::system(code);
  }

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) failClosing(fd, errno);

  for (const auto& folderLockFile : folderLockFiles) {
    const int lockFd = ::open(folderLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
      const int code = errno;
      closeFolderLocks();
      failClosing(fd, code);
    }
    int locked;
    do {
      locked = ::flock(lockFd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int code = errno;
      ::close(lockFd);
      closeFolderLocks();
      ::close(fd);
      if (code == EWOULDBLOCK) throw Failure::alreadyRunning(0, holderOf({folderLockFile}));
      throw Failure::system(code);
    }
    folderDescriptors_.push_back(lockFd);
  }

  port_ = ntohs(bound.sin_port);
  descriptor_ = fd;
}

AgentInstanceLock::~AgentInstanceLock() { release(); }

void AgentInstanceLock::closeFolderLocks() noexcept {
  // Closing alone lets go only once no other descriptor of the same open file is left, and a
  // child holds one from its start until its exec closes it (or for good, a copy made by fork
  // that never execs). The owner unlocks first, so that the folder is free when this returns;
  // a copy made by fork only drops its own descriptors.
  for (const int lockFd : folderDescriptors_) {
    if (owner_ == ::getpid()) (void)::flock(lockFd, LOCK_UN);
    ::close(lockFd);
  }
  folderDescriptors_.clear();
}

void AgentInstanceLock::release() noexcept {
  closeFolderLocks();
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace mobrel::core
