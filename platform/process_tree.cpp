#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

namespace mobrel::platform {

namespace {

std::optional<pid_t> pidNamed(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Every thread of this process has its own list: a child is listed under the thread that
// made it, an adopted orphan under the one the kernel chose.
void addListedChildren(std::set<pid_t>& out) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return;
  while (const dirent* task = ::readdir(tasks)) {
    if (!pidNamed(task->d_name)) continue;
    const std::string text = readProcFile(std::string("/proc/self/task/") + task->d_name + "/children").value_or("");
    std::string_view rest(text);
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = std::min(rest.find(' '), rest.size());
      if (const auto pid = pidNamed(rest.substr(0, end))) out.insert(*pid);
      rest.remove_prefix(end);
    }
  }
  ::closedir(tasks);
}

// Where a kernel keeps no lists of children: the parent field of every process's stat.
void addChildrenByParent(std::set<pid_t>& out) {
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = pidNamed(entry->d_name);
    if (!pid) continue;
    const std::string stat = readProcFile(std::string("/proc/") + entry->d_name + "/stat").value_or("");
    // pid (comm) state ppid ...: the command name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string_view rest = std::string_view(stat).substr(close + 4);
    if (rest.substr(0, rest.find(' ')) == self) out.insert(*pid);
  }
  ::closedir(proc);
}

bool kernelListsChildren() {
  static const bool lists = ::access(("/proc/self/task/" + std::to_string(::getpid()) + "/children").c_str(), R_OK) == 0;
  return lists;
}

void reapEnded() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Whether any child is left, ended or not.
bool hasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace

std::optional<std::string> readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool procShowsThisProcess() {
  char target[32] = {};
  const ssize_t n = ::readlink("/proc/self", target, sizeof target - 1);
  if (n <= 0) return false;
  return pidNamed(std::string_view(target, static_cast<std::size_t>(n))) == ::getpid();
}

std::string pidNamespace() {
  if (!procShowsThisProcess()) return {};
  struct stat info {};
  if (::stat("/proc/self/ns/pid", &info) != 0) return {};
  return std::to_string(static_cast<unsigned long long>(info.st_ino));
}

std::vector<pid_t> childrenOfThisProcess() {
  if (!procShowsThisProcess()) return {};
  std::set<pid_t> children;
  if (kernelListsChildren()) {
    addListedChildren(children);
  } else {
    addChildrenByParent(children);
  }
  return {children.begin(), children.end()};
}

void endEveryChild(std::chrono::milliseconds grace) {
  constexpr auto kRound = std::chrono::milliseconds(20);
  const bool signals = procShowsThisProcess();
  const auto killAt = std::chrono::steady_clock::now() + grace;
  std::set<pid_t> terminated;
  for (;;) {
    reapEnded();
    if (!hasChildren()) return;
    const bool late = std::chrono::steady_clock::now() >= killAt;
    if (!signals && late) return;
    // Each one listed is unreaped, so its pid is still its own.
    for (const pid_t child : signals ? childrenOfThisProcess() : std::vector<pid_t>{}) {
      if (late) {
        (void)::kill(child, SIGKILL);
      } else if (terminated.insert(child).second) {
        (void)::kill(child, SIGTERM);
        (void)::kill(child, SIGCONT);
      }
    }
    std::this_thread::sleep_for(kRound);
  }
}

int openProcess(pid_t pid) {
  if (pid <= 0) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

namespace {

int signalProcess(int pidfd, int number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0));
}

// Whether the process behind `pidfd` has ended (its descriptor reads as ready then).
bool processEnded(int pidfd) {
  pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, 0) > 0;
}

}  // namespace

bool processHeld(int pidfd) { return signalProcess(pidfd, 0) == 0; }

void endProcesses(std::vector<int> pidfds, std::chrono::milliseconds grace) {
  constexpr auto kRound = std::chrono::milliseconds(20);
  const auto killAt = std::chrono::steady_clock::now() + grace;
  const auto giveUpAt = killAt + grace;
  for (const int pidfd : pidfds) {
    (void)signalProcess(pidfd, SIGTERM);
    (void)signalProcess(pidfd, SIGCONT);
  }
  bool killed = false;
  for (;;) {
    std::erase_if(pidfds, [](int pidfd) {
      if (!processEnded(pidfd)) return false;
      ::close(pidfd);
      return true;
    });
    const auto now = std::chrono::steady_clock::now();
    if (pidfds.empty() || now >= giveUpAt) break;
    if (!killed && now >= killAt) {
      for (const int pidfd : pidfds) (void)signalProcess(pidfd, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(kRound);
  }
  for (const int pidfd : pidfds) ::close(pidfd);
}

}  // namespace mobrel::platform
