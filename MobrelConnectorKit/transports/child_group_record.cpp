#include "MobrelConnectorKit/transports/child_group_record.hpp"

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

namespace mobrel::kit {

namespace fs = std::filesystem;

namespace {

struct RecordState {
  std::mutex mutex;
  std::optional<fs::path> file;
  std::map<pid_t, ChildGroupRecord::Entry> live;
};

// Never destroyed: children may be reaped while the process exits.
RecordState& state() {
  static auto* instance = new RecordState;
  return *instance;
}

std::string currentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Written without fsync: only a crash of the whole system loses it, and after that the boot
// id no longer matches anyway.
void writeLocked(RecordState& s) {
  if (!s.file) return;
  std::error_code error;
  if (s.live.empty()) {
    fs::remove(*s.file, error);
    return;
  }
  std::vector<ChildGroupRecord::Entry> entries;
  entries.reserve(s.live.size());
  for (const auto& [leader, entry] : s.live) entries.push_back(entry);
  const fs::path temporary = s.file->string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << ChildGroupRecord::format(entries);
    if (!out.flush()) {
      platform::log("process")->warn("cannot write {}", temporary.string());
      fs::remove(temporary, error);
      return;
    }
  }
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, error);
  fs::rename(temporary, *s.file, error);
  if (error) platform::log("process")->warn("cannot write {}: {}", s.file->string(), error.message());
}

struct ProcessInfo {
  pid_t pid = 0;
  ChildGroupRecord::Entry entry;
};

std::vector<ProcessInfo> listProcesses() {
  std::vector<ProcessInfo> out;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [rest, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc{} || rest != name.data() + name.size() || pid <= 0) continue;
    if (auto entry = ChildGroupRecord::describe(pid)) out.push_back({pid, *entry});
  }
  return out;
}

}  // namespace

std::optional<ChildGroupRecord::Entry> ChildGroupRecord::describe(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> parts;
  for (std::string part; fields >> part;) parts.push_back(part);
  // state ppid pgrp session ... starttime (the 22nd field of the line, the 20th here)
  if (parts.size() < 20) return std::nullopt;
  Entry entry;
  try {
    entry.group = static_cast<pid_t>(std::stol(parts[2]));
    entry.session = static_cast<pid_t>(std::stol(parts[3]));
    entry.startTime = std::stoull(parts[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  entry.bootId = currentBootId();
  return entry;
}

std::vector<ChildGroupRecord::Entry> ChildGroupRecord::parse(std::string_view text) {
  std::vector<Entry> out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Entry entry;
    long long group = 0, session = 0;
    if (!(fields >> group >> entry.startTime >> session >> entry.bootId)) continue;
    if (group <= 1 || session < 0) continue;
    entry.group = static_cast<pid_t>(group);
    entry.session = static_cast<pid_t>(session);
    out.push_back(std::move(entry));
  }
  return out;
}

std::string ChildGroupRecord::format(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    out += std::to_string(entry.group) + ' ' + std::to_string(entry.startTime) + ' ' + std::to_string(entry.session) +
           ' ' + entry.bootId + '\n';
  }
  return out;
}

std::size_t ChildGroupRecord::endLeftBehind(const std::vector<Entry>& entries) {
  if (entries.empty()) return 0;
  const std::string boot = currentBootId();
  const pid_t self = ::getpid();
  const pid_t ownGroup = ::getpgrp();
  const auto processes = listProcesses();
  std::size_t signalled = 0;
  for (const auto& recorded : entries) {
    if (recorded.bootId != boot || recorded.group == self || recorded.group == ownGroup) continue;
    const ProcessInfo* leader = nullptr;
    for (const auto& process : processes) {
      if (process.pid == recorded.group) leader = &process;
    }
    if (leader) {
      // The pid still names the recorded leader, or someone else now (and then the recorded
      // group has ended: no pid is handed out while a group of that id has members).
      if (leader->entry.startTime != recorded.startTime) continue;
      for (const auto& process : processes) {
        if (process.entry.group == recorded.group) ++signalled;
      }
      (void)::kill(-recorded.group, SIGKILL);
      continue;
    }
    for (const auto& process : processes) {
      const auto& entry = process.entry;
      if (process.pid == self || entry.group != recorded.group || entry.session != recorded.session ||
          entry.startTime < recorded.startTime) {
        continue;
      }
      if (::kill(process.pid, SIGKILL) == 0) ++signalled;
    }
  }
  return signalled;
}

std::size_t ChildGroupRecord::takeOver(const fs::path& file) {
  std::vector<Entry> previous;
  try {
    if (auto text = platform::readFileIfExists(file, 1u << 20)) previous = parse(*text);
  } catch (const std::exception& error) {
    platform::log("process")->warn("cannot read {}: {}", file.string(), error.what());
  }
  const std::size_t ended = endLeftBehind(previous);
  if (ended > 0) platform::log("process")->info("ended {} processes that a previous run left running", ended);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.file = file;
  writeLocked(s);
  return ended;
}

void ChildGroupRecord::noteStarted(pid_t leader) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.file) return;
  auto entry = describe(leader);
  if (!entry) return;
  entry->group = leader;
  s.live[leader] = std::move(*entry);
  writeLocked(s);
}

void ChildGroupRecord::noteEnded(pid_t leader) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.file || s.live.erase(leader) == 0) return;
  writeLocked(s);
}

}  // namespace mobrel::kit
