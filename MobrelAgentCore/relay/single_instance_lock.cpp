#include "MobrelAgentCore/relay/single_instance_lock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mobrel::core {

namespace {

constexpr const char* kAlreadyRunningText =
    "另一个 Mobrel 已在运行，或本机端口被占用。请先退出改名前的旧版应用或其他实例，再重试。";
constexpr const char* kSystemText = "无法取得 Mobrel 的本机运行权限，请退出后重试。";

// Closes `fd` without letting close() disturb the errno that explains the failure.
[[noreturn]] void failClosing(int fd, int errorNumber) {
  ::close(fd);
  throw AgentInstanceLock::Failure::system(errorNumber);
}

}  // namespace

AgentInstanceLock::Failure::Failure(Kind kind, std::int32_t errorNumber)
    : std::runtime_error(kind == Kind::alreadyRunning ? kAlreadyRunningText : kSystemText),
      kind_(kind),
      errorNumber_(errorNumber) {}

AgentInstanceLock::Failure AgentInstanceLock::Failure::alreadyRunning() { return Failure(Kind::alreadyRunning, 0); }

AgentInstanceLock::Failure AgentInstanceLock::Failure::system(std::int32_t errorNumber) {
  return Failure(Kind::system, errorNumber);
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
    if (code == EADDRINUSE) throw Failure::alreadyRunning();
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
      if (code == EWOULDBLOCK) throw Failure::alreadyRunning();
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
