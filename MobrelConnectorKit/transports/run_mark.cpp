/*
 * Marks the processes of each run with an id in their environment, and uses the id an earlier run
 * recorded to find and end what that run left behind. takeOver drives this: it parses the old
 * record, asks standing whether that run is over, ends its marked processes, then writes a new
 * record and only afterwards publishes the new mark. The search goes through heldMarked, which
 * walks /proc and returns the matching processes still held. The mark and record of this run are
 * process-wide and have no lock, so takeOver has to finish before other threads use them.
 */
#include "MobrelConnectorKit/transports/run_mark.hpp"

#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/process_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace mobrel::kit {

namespace fs = std::filesystem;

namespace {

using platform::readProcFile;

std::string& markOfThisRun() {
  static auto* mark = new std::string;  // never destroyed: children may be spawned while exiting
  return *mark;
}

// The whole record of this run, once takeOver has written it.
std::optional<RunMark::Record>& recordOfThisRun() {
  static auto* record = new std::optional<RunMark::Record>;  // never destroyed, as the mark
  return *record;
}

// The newline is cut because the id is compared with a field that parse split at whitespace. When
// the file cannot be read the result is empty, which matches no parsed record, as parsed fields
// are never empty.
std::string currentBootId() {
  std::string text = readProcFile("/proc/sys/kernel/random/boot_id").value_or("");
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

// Accepts only text that is a number from end to end: "4242" passes, while "", "42a", " 42" and a
// value too large for the type fail. heldMarked relies on this to skip /proc entries such as
// "self". After a failure `value` may still have changed ("42a" stores 42).
bool readNumber(std::string_view text, auto& value) {
  const auto [rest, parsed] = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed == std::errc{} && rest == text.data() + text.size();
}

// The fields of /proc/<pid>/stat after the command name (which may hold spaces and
// parentheses): state is the first, ppid the second, starttime the twentieth.
std::vector<std::string_view> statFields(std::string_view text) {
  std::vector<std::string_view> fields;
  // The last parenthesis ends the name, whatever the name holds: "42 (a) b) S 7" gives "S" and
  // "7". The fields are views into `text`, so the caller's string has to outlive them.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return fields;
  for (std::string_view rest = text.substr(close + 1);;) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return fields;
}

// A live (not ended) process's start, in ticks after boot; nothing when there is none.
std::optional<unsigned long long> startOf(pid_t pid) {
  const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto fields = statFields(stat);
  unsigned long long started = 0;
  // An unreaped process still has its stat file but has ended. Without the "Z" test, a dead keeper
  // that nobody has reaped would make standing answer running.
  if (fields.size() < 20 || fields[0] == "Z" || !readNumber(fields[19], started)) return std::nullopt;
  return started;
}

struct FolderId {
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

// Device and inode go together because an inode number is unique only within its device. stat
// follows symbolic links, so another path to the same folder gives the same id, while a copy has
// its own.
std::optional<FolderId> folderId(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return FolderId{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
}

// This process and the ones it runs below, up to the first.
std::set<pid_t> thisProcessAndItsAncestors() {
  std::set<pid_t> out;
  // Climbs by parent pid, for example 812, 640, 1, and stops at parent 0, at a pid already seen,
  // or where the stat file cannot be read.
  for (pid_t pid = ::getpid(); pid > 0 && out.insert(pid).second;) {
    const auto text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) break;
    const auto fields = statFields(*text);
    if (fields.size() < 2 || !readNumber(fields[1], pid)) break;
  }
  return out;
}

// Real, effective and saved user ids all ours: only then is the environment read.
bool ownedByUs(const std::string& folder) {
  const auto status = readProcFile(folder + "/status");
  if (!status) return false;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  // The offset of 5 skips the newline and "Uid:". For user 1000, the ids "1000 1000 0 1000" fail
  // at the third, the saved id; the fourth, the filesystem id, is not looked at.
  std::istringstream ids(status->substr(at + 5, status->find('\n', at + 1) - at - 5));
  const uid_t self = ::getuid();
  for (int i = 0; i < 3; ++i) {
    unsigned long long id = 0;
    if (!(ids >> id) || id != self) return false;
  }
  return true;
}

// The namespace's inode number as decimal text, compared directly with platform::pidNamespace().
// Empty on failure, which never matches, since heldMarked has already returned when its own
// namespace is empty.
std::string namespaceOf(const std::string& folder) {
  struct stat info {};
  if (::stat((folder + "/ns/pid").c_str(), &info) != 0) return {};
  return std::to_string(static_cast<unsigned long long>(info.st_ino));
}

// Compares whole NUL-separated entries, so "M=ab" is not found in "M=abc" or "XM=ab". The last
// entry may lack its NUL.
bool carries(const std::string& environment, const std::string& entry) {
  for (std::size_t start = 0; start < environment.size();) {
    auto end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (std::string_view(environment).substr(start, end - start) == entry) return true;
    start = end + 1;
  }
  return false;
}

// The processes that carry `record`'s mark under the name `variable`, each checked while held.
std::vector<platform::HeldProcess> heldMarked(const RunMark::Record& record, std::string_view variable = RunMark::variable) {
  std::vector<platform::HeldProcess> held;
  const std::string pidNamespace = platform::pidNamespace();
  // Start ticks and pids mean something only within one boot and one PID namespace, so a record
  // from before a reboot yields nothing here.
  if (record.id.empty() || pidNamespace.empty() || record.pidNamespace != pidNamespace ||
      record.bootId != currentBootId()) {
    return held;
  }
  const std::string entry = std::string(variable) + "=" + record.id;
  // This process may have been started from inside the earlier run and have inherited its mark.
  // Without this set, takeOver could end itself or a process it runs below.
  const auto spared = thisProcessAndItsAncestors();
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    pid_t pid = 0;
    if (!readNumber(it->path().filename().string(), pid) || pid <= 0 || spared.contains(pid)) continue;
    // Held before the first read, so that the signal at the end can vouch for all the reads
    // between. A hold taken after them could be on another process that was given the same pid.
    auto process = platform::HeldProcess::hold(pid);
    if (!process) continue;
    const std::string folder = "/proc/" + std::to_string(pid);
    bool matches = ownedByUs(folder) && namespaceOf(folder) == pidNamespace;
    if (matches) {
      const auto started = startOf(pid);
      // The start time is recorded before the mark is handed out, so a real carrier starts at that
      // tick or later. With 5000 recorded, a process from tick 4999 is skipped and one from 5000
      // is kept.
      matches = started && *started >= record.startTime;
    }
    matches = matches && carries(readProcFile(folder + "/environ").value_or(""), entry);
    // Still unreaped after the reads: they were of the process the descriptor holds.
    if (matches && process->signal(0) == 0) held.push_back(std::move(*process));
  }
  return held;
}

}  // namespace

const std::string& RunMark::current() { return markOfThisRun(); }

std::vector<platform::HeldProcess> RunMark::heldOfThisRun() {
  // Before takeOver has recorded the run there is nothing to look for.
  const auto& record = recordOfThisRun();
  if (!record) return {};
  return heldMarked(*record);
}

// One line: id, boot id, start, PID namespace, then (since records name their place) the
// folder's device and inode and the keeper's pid and start.
std::optional<RunMark::Record> RunMark::parse(std::string_view text) {
  std::istringstream line{std::string(text)};
  std::vector<std::string> fields;
  for (std::string field; line >> field;) fields.push_back(field);
  // Four fields are a record without a place, eight one with it. Any other count, as in an empty
  // or cut-off file, is no record, and takeOver goes on as if there had been no earlier run.
  if (fields.size() != 4 && fields.size() != 8) return std::nullopt;
  Record record{.id = fields[0], .bootId = fields[1], .pidNamespace = fields[3]};
  if (!readNumber(fields[2], record.startTime)) return std::nullopt;
  if (fields.size() == 8) {
    Place place;
    if (!readNumber(fields[4], place.folderDevice) || !readNumber(fields[5], place.folderInode) ||
        !readNumber(fields[6], place.keeper) || place.keeper <= 0 || !readNumber(fields[7], place.keeperStart)) {
      return std::nullopt;
    }
    record.place = place;
  }
  return record;
}

// parse splits at whitespace, so no field may contain any. An empty field vanishes on reading: a
// placed record without a PID namespace comes back as seven fields and is rejected.
std::string RunMark::format(const Record& record) {
  std::string line = record.id + ' ' + record.bootId + ' ' + std::to_string(record.startTime) + ' ' + record.pidNamespace;
  if (const auto& place = record.place) {
    line += ' ' + std::to_string(place->folderDevice) + ' ' + std::to_string(place->folderInode) + ' ' +
            std::to_string(place->keeper) + ' ' + std::to_string(place->keeperStart);
  }
  return line + '\n';
}

RunMark::Record RunMark::startingNow() {
  return Record{.id = RandomID::generate(16),
                .bootId = currentBootId(),
                .startTime = ChildGroupRecord::ticksSinceBoot(),
                .pidNamespace = platform::pidNamespace()};
}

RunMark::Record RunMark::startingNow(const fs::path& folder, pid_t keeper) {
  auto record = startingNow();
  const auto id = folderId(folder);
  // errno is still that of the stat inside folderId, so no other call may come between. takeOver
  // does not catch this exception.
  if (!id) throw std::system_error(errno, std::generic_category(), "cannot read " + folder.string());
  record.place = Place{.folderDevice = id->device,
                       .folderInode = id->inode,
                       .keeper = keeper,
                       .keeperStart = startOf(keeper).value_or(0)};
  return record;
}

RunMark::Standing RunMark::standing(const Record& record, const fs::path& folder) {
  if (!record.place) return Standing::unplaced;
  const auto& place = *record.place;
  const auto here = folderId(folder);
  // Tested before the keeper: in a copied folder the record names the processes of the original,
  // which must be left alone.
  if (!here || here->device != place.folderDevice || here->inode != place.folderInode) return Standing::elsewhere;
  // The keeper's pid means that process only on its boot, in its namespace, with its start.
  const std::string pidNamespace = platform::pidNamespace();
  const bool seen = !pidNamespace.empty() && record.pidNamespace == pidNamespace && record.bootId == currentBootId();
  // If the record says keeper 4000 with start 900, and pid 4000 now has start 5200, the pid was
  // reused and the run is over. A keeper that is gone has no start and compares unequal too.
  if (seen && startOf(place.keeper) == place.keeperStart) return Standing::running;
  // Also the answer for another boot or namespace, where heldMarked then finds nothing to end.
  return Standing::over;
}

std::vector<platform::HeldProcess> RunMark::heldCarrying(std::string_view variable, const Record& record) {
  return heldMarked(record, variable);
}

// Only the numbers leave this method, not the holds, so a pid may belong to another process by the
// time the caller uses it.
std::vector<pid_t> RunMark::marked(const Record& record) {
  std::vector<pid_t> pids;
  for (const auto& process : heldMarked(record)) pids.push_back(process.pid());
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::size_t RunMark::endLeftBehind(const Record& record, std::chrono::milliseconds grace) {
  // Counted before anything is signalled, so processes forked later and caught in a later round
  // are not included.
  const std::size_t count = heldMarked(record).size();
  if (count == 0) return 0;
  // Listed anew each round: what a marked process forks meanwhile carries the mark too.
  platform::endProcesses([&record] { return heldMarked(record); }, {},
                         platform::EndOptions{.grace = grace, .leftAlone = [](const platform::UnendedProcess& process) {
                           platform::log("process")->warn("left process {} ({}) of a killed run running: it may not be signalled ({})",
                                                          process.pid, process.command, process.reason);
                         }});
  return count;
}

RunMark::TakeOver RunMark::takeOver(const fs::path& file, pid_t keeper, std::chrono::milliseconds grace) {
  auto log = platform::log("process");
  const fs::path folder = file.parent_path();
  TakeOver result;
  try {
    // Has to come before the new record is written, since that replaces the file holding the old
    // id. A failure in here is only logged and the new run goes on.
    if (auto text = platform::readFileIfExists(file, 4096)) {
      if (const auto previous = parse(*text)) {
        switch (standing(*previous, folder)) {
          case Standing::over:
            // Set before the ending starts, so it stays true even if endLeftBehind throws.
            result.previousRunOver = true;
            result.ended = endLeftBehind(*previous, grace);
            break;
          case Standing::running:
            log->warn("the run recorded in {} still runs (its keeper is process {}): nothing of it is ended",
                      file.string(), previous->place->keeper);
            break;
          case Standing::elsewhere:
            log->info("the run record {} was written for another folder (this one is a copy): nothing it names is ended",
                      file.string());
            break;
          case Standing::unplaced:
            log->warn("the run record {} is of an earlier version, which names neither its folder nor its keeper: "
                      "nothing it names is ended",
                      file.string());
            break;
        }
      }
    }
  } catch (const std::exception& error) {
    log->warn("cannot end what a killed run left running: {}", error.what());
  }
  if (result.ended > 0) log->info("ended {} processes that a killed run left running", result.ended);
  const Record record = startingNow(folder, keeper);
  if (record.pidNamespace.empty()) {
    log->warn("the processes of this run are not marked: /proc does not show this process's PID namespace");
  }
  try {
    // Written before the mark is published, so that no process carries an id missing from the
    // disk. If writing fails, takeOver throws and the mark stays unchanged.
    platform::writeFileAtomically(file, format(record), 0600, platform::Durability::processCrashSafe);
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot record this run in " + file.string() + ": " + error.what());
  }
  // Marked all the same where /proc is not ours: spawnProcess adds it, and a later run in the
  // right namespace may use it.
  markOfThisRun() = record.id;
  recordOfThisRun() = record;
  ::setenv(std::string(variable).c_str(), record.id.c_str(), 1);
  return result;
}

}  // namespace mobrel::kit
