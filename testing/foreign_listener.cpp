#include "testing/foreign_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mobrel::testing {

namespace {

// In the child: only async-signal-safe calls from here on (no allocation).
[[noreturn]] void serve(int listener, int reports) {
  constexpr int kMaxWatched = 64;
  pollfd watched[kMaxWatched] = {{listener, POLLIN, 0}};
  int count = 1;
  char buffer[4096];
  char report[2 * sizeof buffer];
  for (;;) {
    if (::poll(watched, static_cast<nfds_t>(count), -1) < 0) continue;
    for (int i = count; i-- > 0;) {
      if (watched[i].revents == 0) continue;
      if (watched[i].fd == listener) {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) continue;
        if (count == kMaxWatched) {
          ::close(peer);
          continue;
        }
        watched[count++] = {peer, POLLIN, 0};
        (void)!::write(reports, "C", 1);
        continue;
      }
      const auto got = ::read(watched[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(watched[i].fd);
        watched[i] = watched[--count];
        continue;
      }
      for (ssize_t k = 0; k < got; ++k) {
        report[2 * k] = 'D';
        report[2 * k + 1] = buffer[k];
      }
      (void)!::write(reports, report, static_cast<std::size_t>(2 * got));
    }
  }
}

}  // namespace

std::unique_ptr<ForeignListener> ForeignListener::start(Options options) {
  if (::geteuid() != 0) return nullptr;
  // Looked up before the fork: the child of a threaded process may only make
  // async-signal-safe calls.
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return nullptr;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int started[2];
  int reports[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(reports, O_CLOEXEC) != 0) {
    ::close(started[0]);
    ::close(started[1]);
    return nullptr;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    for (int fd : {started[0], started[1], reports[0], reports[1]}) ::close(fd);
    return nullptr;
  }
  if (child == 0) {
    ::close(reports[0]);
    std::uint16_t port = 0;
    int listener = -1;
    if (::setgid(gid) == 0 && ::setuid(uid) == 0) {
      listener = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      // The port may still have connections of its last owner waiting out their close.
      if (listener >= 0) (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(options.port);
      socklen_t size = sizeof address;
      if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener, 16) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
      }
    }
    (void)!::write(started[1], &port, sizeof port);
    ::close(started[1]);
    if (port != 0 && options.accepts) serve(listener, reports[1]);
    for (;;) ::pause();
  }
  ::close(started[1]);
  ::close(reports[1]);
  std::uint16_t port = 0;
  const auto got = ::read(started[0], &port, sizeof port);
  ::close(started[0]);
  if (got != sizeof port || port == 0) {
    ::close(reports[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return nullptr;
  }
  ::fcntl(reports[0], F_SETFL, ::fcntl(reports[0], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<ForeignListener>(new ForeignListener(child, port, uid, reports[0]));
}

void ForeignListener::drain() {
  char buffer[4096];
  for (;;) {
    const auto got = ::read(reports_, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      // A 'D' and its byte may arrive in two reads: an odd 'D' at the end waits for the next.
      if (pendingData_) {
        received_.push_back(buffer[i]);
        pendingData_ = false;
      } else if (buffer[i] == 'C') {
        ++connections_;
      } else if (buffer[i] == 'D') {
        pendingData_ = true;
      }
    }
  }
}

std::size_t ForeignListener::connections() {
  drain();
  return connections_;
}

std::string ForeignListener::received() {
  drain();
  return received_;
}

ForeignListener::~ForeignListener() {
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
  ::close(reports_);
}

}  // namespace mobrel::testing
