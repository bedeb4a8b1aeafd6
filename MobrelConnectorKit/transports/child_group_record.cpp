#include "MobrelConnectorKit/transports/child_group_record.hpp"

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

namespace mobrel::kit {

namespace fs = std::filesystem;

namespace {

// The kernel hands out pids up to pid_max, which can be raised to at most this (2^22).
constexpr long long kHighestPid = 4 * 1024 * 1024;

struct RecordState {
  std::mutex mutex;
  std::optional<fs::path> file;
  pid_t owner = 0;  // the process that took the file over; a fork() copy records nothing
  std::map<pid_t, ChildGroupRecord::Entry> live;
};

// Never destroyed: children may be reaped while the process exits.
RecordState& state() {
  static auto* instance = [] {
    auto* created = new RecordState;
    // A copy made by fork() while another thread held the lock would otherwise wait for
    // good at its first spawn.
    ::pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); }, [] { state().mutex.unlock(); });
    return created;
  }();
  return *instance;
}

using platform::readProcFile;

const std::string& currentPidNamespace() {
  static const std::string name = platform::pidNamespace();
  return name;
}

const std::string& currentBootId() {
  static const std::string id = [] {
    std::string text = readProcFile("/proc/sys/kernel/random/boot_id").value_or("");
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
  }();
  return id;
}

void writeLocked(RecordState& s) {
  if (!s.file || s.owner != ::getpid()) return;
  std::error_code error;
  if (s.live.empty()) {
    fs::remove(*s.file, error);
    return;
  }
  // Stamped before writing: every leader listed here is unreaped now (one is taken off
  // before it is reaped), so its id belongs to its group at least until this moment.
  const unsigned long long now = ChildGroupRecord::ticksSinceBoot();
  std::vector<ChildGroupRecord::Entry> entries;
  entries.reserve(s.live.size());
  for (const auto& [leader, entry] : s.live) {
    entries.push_back(entry);
    entries.back().listedAt = now;
  }
  try {
    // Not synced: it changes at every start and end of a group (git commands among them),
    // and after a crash of the whole system the boot id no longer matches anyway.
    platform::writeFileAtomically(*s.file, ChildGroupRecord::format(entries), 0600,
                                  platform::Durability::processCrashSafe);
  } catch (const platform::FileError& failure) {
    platform::log("process")->warn("cannot record the child process groups: {}", failure.what());
  }
}

struct ProcessInfo {
  pid_t pid = 0;
  ChildGroupRecord::Entry entry;
  bool zombie = false;  // ended, waiting to be reaped: nothing to signal
};

bool readNumber(std::string_view text, auto& value) {
  const auto [rest, parsed] = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed == std::errc{} && rest == text.data() + text.size();
}

std::optional<ProcessInfo> readStat(pid_t pid) {
  const auto text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // state ppid pgrp session ... starttime (the 22nd field of the line, the 20th here)
  std::array<std::string_view, 20> parts;
  std::size_t count = 0;
  for (std::string_view rest = std::string_view(*text).substr(close + 1); count < parts.size();) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    parts[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (count < parts.size()) return std::nullopt;
  ProcessInfo process{.pid = pid, .zombie = parts[0] == "Z"};
  auto& entry = process.entry;
  if (!readNumber(parts[2], entry.group) || !readNumber(parts[3], entry.session) ||
      !readNumber(parts[19], entry.startTime)) {
    return std::nullopt;
  }
  entry.bootId = currentBootId();
  entry.pidNamespace = currentPidNamespace();
  return process;
}

std::vector<ProcessInfo> listProcesses() {
  std::vector<ProcessInfo> out;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    if (!readNumber(name, pid) || pid <= 0) continue;
    if (auto process = readStat(pid)) out.push_back(std::move(*process));
  }
  return out;
}

}  // namespace

unsigned long long ChildGroupRecord::ticksSinceBoot() {
  // /proc gives start times as the boot-time clock truncated to clock ticks; so is this.
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto nanosecondsPerTick = 1'000'000'000ULL / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return (static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ULL + static_cast<unsigned long long>(now.tv_nsec)) /
         nanosecondsPerTick;
}

std::optional<ChildGroupRecord::Entry> ChildGroupRecord::describe(pid_t pid) {
  auto process = readStat(pid);
  if (!process) return std::nullopt;
  return std::move(process->entry);
}

std::vector<ChildGroupRecord::Entry> ChildGroupRecord::parse(std::string_view text) {
  std::vector<Entry> out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    if (parts.size() < 4 || parts.size() > 6) continue;
    Entry entry;
    long long group = 0, session = 0;
    // Narrowed to pid_t only once known to be a pid: 4294967297 must not read as group 1.
    if (!readNumber(parts[0], group) || !readNumber(parts[1], entry.startTime) || !readNumber(parts[2], session)) {
      continue;
    }
    if (group <= 1 || group > kHighestPid || session < 0 || session > kHighestPid) continue;
    entry.group = static_cast<pid_t>(group);
    entry.session = static_cast<pid_t>(session);
    entry.bootId = parts[3];
    if (parts.size() >= 5 && !readNumber(parts[4], entry.listedAt.emplace())) continue;
    if (parts.size() == 6) entry.pidNamespace = parts[5];
    out.push_back(std::move(entry));
  }
  return out;
}

std::string ChildGroupRecord::format(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    out += std::to_string(entry.group) + ' ' + std::to_string(entry.startTime) + ' ' + std::to_string(entry.session) +
           ' ' + entry.bootId;
    if (entry.listedAt) {
      out += ' ' + std::to_string(*entry.listedAt);
      if (!entry.pidNamespace.empty()) out += ' ' + entry.pidNamespace;
    }
    out += '\n';
  }
  return out;
}

std::size_t ChildGroupRecord::endLeftBehind(const std::vector<Entry>& entries) {
  if (entries.empty()) return 0;
  auto log = platform::log("process");
  const std::string& pidNamespace = currentPidNamespace();
  if (pidNamespace.empty()) {
    log->warn("took over none of the {} process groups a previous run recorded: /proc does not show this process's "
              "PID namespace",
              entries.size());
    return 0;
  }
  const std::string& boot = currentBootId();
  const pid_t self = ::getpid();
  const pid_t ownGroup = ::getpgrp();
  const auto processes = listProcesses();
  std::size_t signalled = 0;
  for (const auto& recorded : entries) {
    if (recorded.bootId != boot || recorded.pidNamespace != pidNamespace || recorded.group == self ||
        recorded.group == ownGroup) {
      continue;
    }
    const ProcessInfo* leader = nullptr;
    for (const auto& process : processes) {
      if (process.pid == recorded.group) leader = &process;
    }
    if (leader) {
      // The pid still names the recorded leader, or someone else now (and then the recorded
      // group has ended: no pid is handed out while a group of that id has members).
      if (leader->entry.startTime != recorded.startTime) continue;
      for (const auto& process : processes) {
        if (process.entry.group == recorded.group && !process.zombie) ++signalled;
      }
      (void)::kill(-recorded.group, SIGKILL);
      continue;
    }
    std::vector<pid_t> members;
    bool startedBeforeTheWrite = false;
    for (const auto& process : processes) {
      const auto& entry = process.entry;
      if (process.pid == self || entry.group != recorded.group || entry.session != recorded.session ||
          entry.startTime < recorded.startTime) {
        continue;
      }
      if (!process.zombie) members.push_back(process.pid);
      // Strictly before: a start in the write's own tick may have come after it.
      if (recorded.listedAt && entry.startTime < *recorded.listedAt) startedBeforeTheWrite = true;
    }
    if (members.empty()) continue;
    if (!startedBeforeTheWrite) {
      log->info("left the process group {} alone: its leader is gone and nothing shows that its {} processes are "
                "the ones recorded{}",
                recorded.group, members.size(), recorded.listedAt ? "" : " (a record without write times)");
      continue;
    }
    for (const pid_t pid : members) {
      if (::kill(pid, SIGKILL) == 0) ++signalled;
    }
  }
  return signalled;
}

std::size_t ChildGroupRecord::takeOver(const fs::path& file, bool endWhatItNames) {
  std::vector<Entry> previous;
  try {
    if (auto text = platform::readFileIfExists(file, 1u << 20)) previous = parse(*text);
  } catch (const std::exception& error) {
    platform::log("process")->warn("cannot read {}: {}", file.string(), error.what());
  }
  // Older runs wrote through this temporary name, readable by others when a run died mid-write.
  std::error_code ignored;
  fs::remove(file.string() + ".new", ignored);
  std::size_t ended = 0;
  try {
    if (endWhatItNames) ended = endLeftBehind(previous);
  } catch (const std::exception& error) {
    // This run's children are recorded all the same.
    platform::log("process")->warn("cannot end what a previous run left running: {}", error.what());
  }
  if (ended > 0) platform::log("process")->info("ended {} processes that a previous run left running", ended);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.file = file;
  s.owner = ::getpid();
  writeLocked(s);
  return ended;
}

void ChildGroupRecord::noteStarted(pid_t leader) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.file || s.owner != ::getpid()) return;
  auto entry = describe(leader);
  if (!entry) return;
  entry->group = leader;
  s.live[leader] = std::move(*entry);
  writeLocked(s);
}

void ChildGroupRecord::noteEnded(pid_t leader) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.file || s.owner != ::getpid() || s.live.erase(leader) == 0) return;
  writeLocked(s);
}

}  // namespace mobrel::kit
