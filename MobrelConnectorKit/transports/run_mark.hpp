// A mark of this run in the environment of every process it starts, so that what a run left
// when it was killed together with its keeper (which then ended nothing) is ended by the next
// run, whatever group or session it moved to:
//
//   RunMark::takeOver(stateDirectory / "run");  // at start, once, under the instance lock
//
// The mark is MOBREL_RUN=<random id>. It goes into this process's environment and into every
// environment spawnProcess is given, so children carry it and pass it on: a daemon that left
// with setsid, a child's own group, a terminal's background job. The file records the run's
// id, the boot id, the run's start (clock ticks after boot, the clock of /proc's start times)
// and its PID namespace. The next run ends a process only when all of these hold:
//   - its real, effective and saved user ids are ours (no other user's environment is read);
//   - it runs in the recorded PID namespace, which is this run's, on the recorded boot;
//   - it started at or after the recorded start;
//   - its environment holds the recorded run's mark, exactly.
// So a process of another run (an agent beside this one with other folders writes another
// file and marks with another id), of another user or namespace, or one older than the run
// whose pid it reuses, is never touched. Each candidate is held by a pidfd before its /proc
// files are read and signalled through it, so a pid that goes to another process meanwhile is
// not signalled either. This process and its ancestors are spared (a run started from a shell
// of the killed run carries its mark). A process that clears or replaces its environment
// carries no mark and is not found.
//
// Until takeOver has run nothing is marked (tests, tools). All of it is synchronous.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

class RunMark {
 public:
  static constexpr std::string_view variable = "MOBREL_RUN";

  struct Record {
    std::string id;
    std::string bootId;
    unsigned long long startTime = 0;
    std::string pidNamespace;
    bool operator==(const Record&) const = default;
  };

  // Ends what the run recorded in `file` left running (SIGTERM, SIGKILL after `grace`), then
  // marks this run and records it there. Returns how many processes were ended. Called before
  // any thread is started: it sets the process's environment.
  static std::size_t takeOver(const std::filesystem::path& file,
                              std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // This run's mark, once takeOver has run: spawnProcess adds it to a child's environment.
  static const std::string& current();

  // The parts, for tests.
  static std::optional<Record> parse(std::string_view text);
  static std::string format(const Record& record);
  // A record of a new run that starts now, with a fresh random id.
  static Record startingNow();
  // The live processes that carry `record`'s mark and meet the conditions above.
  static std::vector<pid_t> marked(const Record& record);
  // Ends those; how many there were.
  static std::size_t endLeftBehind(const Record& record, std::chrono::milliseconds grace);
};

}  // namespace mobrel::kit
