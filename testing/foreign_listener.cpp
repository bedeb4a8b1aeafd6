#include "testing/foreign_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mobrel::testing {

std::unique_ptr<ForeignListener> ForeignListener::start() {
  if (::geteuid() != 0) return nullptr;
  // Looked up before the fork: the child of a threaded process may only make
  // async-signal-safe calls.
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return nullptr;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return nullptr;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return nullptr;
  }
  if (child == 0) {
    std::uint16_t port = 0;
    if (::setgid(gid) == 0 && ::setuid(uid) == 0) {
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener, 16) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
      }
    }
    (void)!::write(report[1], &port, sizeof port);
    ::close(report[1]);
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::uint16_t port = 0;
  const auto got = ::read(report[0], &port, sizeof port);
  ::close(report[0]);
  if (got != sizeof port || port == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return nullptr;
  }
  return std::unique_ptr<ForeignListener>(new ForeignListener(child, port, uid));
}

ForeignListener::~ForeignListener() {
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
}

}  // namespace mobrel::testing
