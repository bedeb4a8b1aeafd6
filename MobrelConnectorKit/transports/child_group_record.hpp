// The process groups this agent's children lead, recorded on disk while they run, so that a
// run that was killed (and so could not end them) has them ended by the next run.
//
//   ChildGroupRecord::takeOver(stateDirectory / "child-groups");  // at start, once
//
// Each line of the file is one group: its id (the leader's pid), the leader's start time
// (clock ticks after boot, from /proc), its session, the boot id and the time of the write
// (ticks after boot too), and the PID namespace of the run that wrote it. A group is ended only when its leader is still the process that
// was recorded (same pid and start time, same boot). When the leader itself is gone its id
// may be another group's by now: the id is handed out again only once every process of the
// old group has ended, so a group of that id is the recorded one only when a process of it
// started before the write that still listed the leader; then the members still in that
// group and session that started after the leader are ended, and otherwise it is left
// alone. A file of an older run has no write times: its leader-gone groups are left alone.
// A pid that went to another process is never signalled. Numbers written in another PID
// namespace (or in none known, by an older run) name other processes here, so such a line is
// left alone, and nothing at all is taken over where /proc is not this namespace's (a namespace
// that sees the host's /proc).
//
// spawnProcess notes every child that leads a group of its own; its reaping takes it off
// (before the pid is freed). Until takeOver has named a file nothing is recorded (tests,
// tools), nor in a copy of the process made by fork(). All of it is synchronous (a small
// file replaced atomically, mode 0600); thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

class ChildGroupRecord {
 public:
  struct Entry {
    pid_t group = 0;
    unsigned long long startTime = 0;
    pid_t session = 0;
    std::string bootId;
    // When the last write that listed the group was made, in clock ticks after boot like
    // startTime; absent in the files of older runs.
    std::optional<unsigned long long> listedAt;
    // The writer's PID namespace (platform::pidNamespace()); "" in the files of older runs.
    std::string pidNamespace;
    bool operator==(const Entry&) const = default;
  };

  // Ends what a previous run recorded in `file` and left running (only when `endWhatItNames`:
  // the start knows that run for over and this folder's own), then records this run's groups
  // there. Returns how many processes were sent SIGKILL.
  static std::size_t takeOver(const std::filesystem::path& file, bool endWhatItNames = true);

  // A child that leads its own group started, or was reaped.
  static void noteStarted(pid_t leader);
  static void noteEnded(pid_t leader);

  // The parts, for tests.
  static std::optional<Entry> describe(pid_t pid);  // from /proc, nothing when gone
  static unsigned long long ticksSinceBoot();        // now, on the clock of startTime
  static std::vector<Entry> parse(std::string_view text);
  static std::string format(const std::vector<Entry>& entries);
  // SIGKILL to what is left of the recorded groups; the number of processes signalled.
  static std::size_t endLeftBehind(const std::vector<Entry>& entries);
};

}  // namespace mobrel::kit
