#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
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

// Every thread of a process has its own list: a child is listed under the thread that made
// it, an adopted orphan under the one the kernel chose.
void addListedChildren(const std::string& process, std::set<pid_t>& out) {
  const std::string folder = "/proc/" + process + "/task";
  DIR* tasks = ::opendir(folder.c_str());
  if (!tasks) return;
  while (const dirent* task = ::readdir(tasks)) {
    if (!pidNamed(task->d_name)) continue;
    const std::string text = readProcFile(folder + "/" + task->d_name + "/children").value_or("");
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

// Every process of /proc with its stat, as far as it can still be read, until `each` says
// that it has found what it looks for (true).
void forEachProcess(const std::function<bool(pid_t, const ProcessStat&)>& each) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = pidNamed(entry->d_name);
    if (!pid) continue;
    const auto stat = readProcessStat(*pid);
    if (stat && each(*pid, *stat)) break;
  }
  ::closedir(proc);
}

// Where a kernel keeps no lists of children: the parent field of every process's stat.
void addChildrenByParent(std::set<pid_t>& out) {
  const pid_t self = ::getpid();
  forEachProcess([&](pid_t pid, const ProcessStat& stat) {
    if (stat.parent == self) out.insert(pid);
    return false;
  });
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

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  const auto field = [&rest]() -> std::string_view {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    const auto out = rest.substr(0, end);
    rest.remove_prefix(end);
    return out;
  };
  // 0 where there is none (the parent of the first process, a kernel thread's group).
  const auto number = [](std::string_view text, pid_t& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty() && out >= 0;
  };
  const auto state = field();
  ProcessStat out;
  if (state.size() != 1 || !number(field(), out.parent) || !number(field(), out.group) ||
      !number(field(), out.session)) {
    return std::nullopt;
  }
  out.state = state.front();
  return out;
}

std::optional<ProcessStat> readProcessStat(pid_t pid) {
  const auto text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parseProcessStat(*text);
}

bool sessionHasLiveProcess(pid_t sid) {
  if (sid <= 0 || !procShowsThisProcess()) return false;
  bool found = false;
  forEachProcess([&](pid_t, const ProcessStat& stat) { return found = stat.session == sid && stat.alive(); });
  return found;
}

std::vector<pid_t> childrenOfThisProcess() {
  if (!procShowsThisProcess()) return {};
  std::set<pid_t> children;
  if (kernelListsChildren()) {
    addListedChildren("self", children);
  } else {
    addChildrenByParent(children);
  }
  return {children.begin(), children.end()};
}

namespace {

// By number: this glibc's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int fd, int number) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0)); }

}  // namespace

HeldProcess HeldProcess::child(pid_t pid) {
  const int fd = pidfdOpen(pid);
  return HeldProcess(pid, fd);
}

std::optional<HeldProcess> HeldProcess::hold(pid_t pid) {
  const int fd = pidfdOpen(pid);
  if (fd < 0) return std::nullopt;
  return HeldProcess(pid, fd);
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HeldProcess::~HeldProcess() {
  if (fd_ >= 0) ::close(fd_);
}

int HeldProcess::signal(int number) const {
  const int result = fd_ >= 0 ? pidfdSendSignal(fd_, number) : ::kill(pid_, number);
  return result == 0 ? 0 : errno;
}

std::vector<HeldProcess> descendantsOfThisProcess() {
  std::vector<HeldProcess> found;
  // Our own children keep their pids until we reap them.
  for (const pid_t child : childrenOfThisProcess()) found.push_back(HeldProcess::child(child));
  if (!kernelListsChildren()) return found;
  // Below them, level by level: a listed child is taken only once it is held and, after that,
  // its stat still names as its parent the process whose list named it, while that one is
  // still held alive (so its pid was still its own when the stat was read).
  for (std::size_t next = 0; next < found.size(); ++next) {
    const pid_t parent = found[next].pid();
    std::set<pid_t> listed;
    addListedChildren(std::to_string(parent), listed);
    for (const pid_t pid : listed) {
      auto held = HeldProcess::hold(pid);
      if (!held) continue;
      const auto stat = readProcessStat(pid);
      if (!stat || !stat->alive() || stat->parent != parent || held->signal(0) != 0 || found[next].signal(0) != 0) {
        continue;
      }
      found.push_back(std::move(*held));
    }
  }
  return found;
}

namespace {

// The children the kernel lists for `parent` (or, where it keeps no lists, the processes whose
// stat names it), each held and checked while `parent` is still held alive: its stat still names
// `parent` as its parent, so its pid was its own when it was read.
void addHeldChildren(const HeldProcess& parent, std::vector<HeldProcess>& out) {
  std::set<pid_t> listed;
  if (kernelListsChildren()) {
    addListedChildren(std::to_string(parent.pid()), listed);
  } else {
    forEachProcess([&](pid_t pid, const ProcessStat& stat) {
      if (stat.parent == parent.pid()) listed.insert(pid);
      return false;
    });
  }
  for (const pid_t pid : listed) {
    auto held = HeldProcess::hold(pid);
    if (!held) continue;
    const auto stat = readProcessStat(pid);
    if (!stat || !stat->alive() || stat->parent != parent.pid() || held->signal(0) != 0 || parent.signal(0) != 0) continue;
    out.push_back(std::move(*held));
  }
}

}  // namespace

std::vector<HeldProcess> descendantsOf(const HeldProcess& root) {
  std::vector<HeldProcess> found;
  if (!procShowsThisProcess() || root.signal(0) != 0) return found;
  addHeldChildren(root, found);
  for (std::size_t next = 0; next < found.size(); ++next) {
    std::vector<HeldProcess> below;
    addHeldChildren(found[next], below);
    for (auto& process : below) found.push_back(std::move(process));
  }
  return found;
}

void endLike(int status) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const rlimit noCore{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    ::_exit(128 + number);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

namespace {

// Saturated: a grace past the clock's range would wrap around to none at all.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds grace) {
  const auto now = std::chrono::steady_clock::now();
  const auto reach = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  return grace >= reach ? std::chrono::steady_clock::time_point::max() : now + grace;
}

UnendedProcess unended(pid_t pid, int error) {
  std::string command = readProcFile("/proc/" + std::to_string(pid) + "/comm").value_or("?");
  while (!command.empty() && command.back() == '\n') command.pop_back();
  return {.pid = pid, .command = std::move(command), .reason = std::strerror(error)};
}

}  // namespace

void endProcesses(const std::function<std::vector<HeldProcess>()>& members, const std::function<void()>& settle,
                  const EndOptions& options) {
  constexpr auto kRound = std::chrono::milliseconds(20);
  constexpr auto kKillRound = std::chrono::milliseconds(2);
  constexpr int kSweepsAtMost = 1000;
  std::set<pid_t> left;
  // True when `error` means that the member may not be signalled: it is named once and left.
  const auto leaves = [&](const HeldProcess& member, int error) {
    if (error != EPERM) return false;
    if (left.insert(member.pid()).second && options.leftAlone) options.leftAlone(unended(member.pid(), error));
    return true;
  };
  const auto list = [&] {
    if (settle) settle();
    auto now = members();
    std::erase_if(now, [&](const HeldProcess& member) { return left.contains(member.pid()); });
    return now;
  };

  // A member holds its pid while it is held alive: one whose pid shows up again after it is
  // gone is a new member.
  const auto seen = [](std::map<pid_t, HeldProcess>& known, const HeldProcess& member) {
    const auto found = known.find(member.pid());
    return found != known.end() && found->second.signal(0) == 0;
  };
  const auto killAt = deadlineAfter(options.grace);
  std::map<pid_t, HeldProcess> terminated;
  for (;;) {
    auto now = list();
    if (now.empty()) return;
    if (std::chrono::steady_clock::now() >= killAt || (options.hurry && options.hurry())) break;
    for (auto& member : now) {
      if (seen(terminated, member)) continue;
      if (leaves(member, member.signal(SIGTERM))) continue;
      (void)member.signal(SIGCONT);
      terminated.insert_or_assign(member.pid(), std::move(member));
    }
    std::this_thread::sleep_for(kRound);
  }

  // Past the grace: nothing may fork any more while the rest is killed, so every member is
  // stopped first, sweep after sweep until one finds nothing new to stop.
  std::map<pid_t, HeldProcess> stopped;
  for (;;) {
    for (int sweep = 0; sweep < kSweepsAtMost; ++sweep) {
      bool fresh = false;
      for (auto& member : list()) {
        if (seen(stopped, member)) continue;
        const int error = member.signal(SIGSTOP);
        if (leaves(member, error) || error != 0) continue;
        fresh = true;
        stopped.insert_or_assign(member.pid(), std::move(member));
      }
      if (!fresh) break;
    }
    for (const auto& [pid, member] : stopped) (void)member.signal(SIGKILL);
    if (list().empty()) return;
    std::this_thread::sleep_for(kKillRound);
  }
}

void endEveryChild(const EndOptions& options, const std::function<std::vector<HeldProcess>()>& others) {
  if (!procShowsThisProcess()) {
    // Nothing can be told apart here: what ends within the grace is reaped, the rest is left.
    const auto until = deadlineAfter(options.grace);
    for (reapEnded(); hasChildren() && std::chrono::steady_clock::now() < until; reapEnded()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return;
  }
  if (!others) {
    endProcesses(descendantsOfThisProcess, reapEnded, options);
    return;
  }
  endProcesses(
      [&others] {
        auto members = descendantsOfThisProcess();
        std::set<pid_t> listed;
        for (const auto& member : members) listed.insert(member.pid());
        for (auto& other : others()) {
          if (listed.insert(other.pid()).second) members.push_back(std::move(other));
        }
        return members;
      },
      reapEnded, options);
}

}  // namespace mobrel::platform
