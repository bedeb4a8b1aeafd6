#include "pty-helper/pty_helper.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace mobrel::pty {

namespace {

// Closes `fd` without letting close() overwrite the errno of the step that failed.
void closeKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

int setCloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Reads the process group and session of one process from /proc/<pid>/stat. The command
// name (field 2) may hold blanks and parentheses, so the fields are read after its last ")".
bool readGroupAndSession(const char* pidText, pid_t* group, pid_t* session) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pidText);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  const char* close = std::strrchr(buffer, ')');
  if (close == nullptr) return false;
  char state = 0;
  int parent = 0, pgrp = 0, sid = 0;
  if (std::sscanf(close + 1, " %c %d %d %d", &state, &parent, &pgrp, &sid) != 4) return false;
  *group = pgrp;
  *session = sid;
  return true;
}

}  // namespace

int pty_open_master(char* path, std::size_t capacity) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return -1;
  char local[128];
  if (setCloexec(master) < 0 || ::grantpt(master) < 0 || ::unlockpt(master) < 0) {
    closeKeepingErrno(master);
    return -1;
  }
  if (const int rc = ::ptsname_r(master, local, sizeof local); rc != 0) {
    errno = rc;
    closeKeepingErrno(master);
    return -1;
  }
  const std::size_t length = std::strlen(local);
  if (path == nullptr || length + 1 > capacity) {
    ::close(master);
    errno = ERANGE;
    return -1;
  }
  std::memcpy(path, local, length + 1);
  return master;
}

int pty_set_window_size(int fd, std::uint16_t cols, std::uint16_t rows) {
  struct winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  return ::ioctl(fd, TIOCSWINSZ, &size);
}

int pty_get_window_size(int fd, std::uint16_t* cols, std::uint16_t* rows) {
  struct winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) < 0) return -1;
  if (cols != nullptr) *cols = size.ws_col;
  if (rows != nullptr) *rows = size.ws_row;
  return 0;
}

int pty_wait_readable(int a, int b) {
  for (;;) {
    bool aReady = false, bReady = false;
    if (a >= 0 && b >= 0 && a < FD_SETSIZE && b < FD_SETSIZE) {
      fd_set reads;
      FD_ZERO(&reads);
      FD_SET(a, &reads);
      FD_SET(b, &reads);
      const int rc = ::select((a > b ? a : b) + 1, &reads, nullptr, nullptr, nullptr);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      aReady = FD_ISSET(a, &reads);
      bReady = FD_ISSET(b, &reads);
    } else {
      struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      aReady = fds[0].revents != 0;
      bReady = fds[1].revents != 0;
    }
    if (bReady) return 2;
    if (aReady) return 1;
  }
}

int pty_wait_writable(int fd, int timeoutMs) {
  for (;;) {
    int rc;
    if (fd >= 0 && fd < FD_SETSIZE) {
      fd_set writes;
      FD_ZERO(&writes);
      FD_SET(fd, &writes);
      struct timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      rc = ::select(fd + 1, nullptr, &writes, nullptr, &timeout);
    } else {
      struct pollfd one = {fd, POLLOUT, 0};
      rc = ::poll(&one, 1, timeoutMs);
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    return rc > 0 ? 1 : 0;
  }
}

int pty_spawn_setsid_flag() {
#ifdef POSIX_SPAWN_SETSID
  return POSIX_SPAWN_SETSID;
#else
  return 0;
#endif
}

int pty_cloexec_pipe(int fds[2]) {
  if (::pipe(fds) < 0) return -1;
  if (setCloexec(fds[0]) < 0 || setCloexec(fds[1]) < 0) {
    const int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = saved;
    return -1;
  }
  return 0;
}

int pty_session_process_groups(pid_t sid, pid_t* out, int capacity) {
  if (sid <= 0 || capacity <= 0 || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  int stored = 0;
  while (const struct dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    bool digits = true;
    for (const char* c = name; *c != '\0'; ++c) digits = digits && *c >= '0' && *c <= '9';
    if (!digits) continue;
    pid_t group = 0, session = 0;
    // A process that vanished since the listing simply fails the session test.
    if (!readGroupAndSession(name, &group, &session) || session != sid || group <= 0) continue;
    bool known = false;
    for (int i = 0; i < stored && !known; ++i) known = out[i] == group;
    if (known || stored >= capacity) continue;
    out[stored++] = group;
  }
  ::closedir(proc);
  return stored;
}

int pty_exec_main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s __pty-exec <path> <argv0> [args...]\n", argc > 0 ? argv[0] : "mobrel");
    return 64;
  }
  // Nothing of the agent's may leak into the user's shell: close every descriptor above 2.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit > 65536) limit = 65536;
    for (long fd = 3; fd < limit; ++fd) ::close(static_cast<int>(fd));
  }
  if (::ioctl(STDIN_FILENO, TIOCSCTTY, 0) < 0) {
    std::fprintf(stderr, "mobrel: TIOCSCTTY failed: %s\r\n", std::strerror(errno));
    return 71;
  }
  ::execv(argv[2], argv + 3);
  std::fprintf(stderr, "mobrel: exec %s failed: %s\r\n", argv[2], std::strerror(errno));
  return 127;
}

}  // namespace mobrel::pty
