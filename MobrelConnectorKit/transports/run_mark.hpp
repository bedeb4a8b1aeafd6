// A mark of this run in the environment of every process it starts, so that what a run left
// when it was killed together with its keeper (which then ended nothing) is ended by the next
// run, whatever group or session it moved to:
//
//   RunMark::takeOver(stateDirectory / "run");  // at start, once, under the instance lock
//
// The mark is MOBREL_RUN=<random id>. It goes into this process's environment and into every
// environment spawnProcess is given, so children carry it and pass it on: a daemon that left
// with setsid, a child's own group, a terminal's background job. The file records the run's
// id, the boot id, the run's start (clock ticks after boot, the clock of /proc's start times),
// its PID namespace, the folder it belongs to (the device and inode of the file's folder) and
// the run's keeper (its pid and start time). The next run takes the recorded run for over and
// its own only when the record names this very folder (a copy of the folder, a restored backup
// or a home copied to another account names another inode) and that keeper is gone; a record
// of the older shape, without folder and keeper, proves neither. Otherwise nothing is ended and
// the record is replaced. Of a run that is over, it ends a process only when all of these hold:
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

#include "platform/process_tree.hpp"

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

  // Where a run belongs and what keeps it: its state folder and its keeper.
  struct Place {
    unsigned long long folderDevice = 0;
    unsigned long long folderInode = 0;
    pid_t keeper = 0;
    unsigned long long keeperStart = 0;  // ticks after boot, as /proc gives it
    bool operator==(const Place&) const = default;
  };

  struct Record {
    std::string id;
    std::string bootId;
    unsigned long long startTime = 0;
    std::string pidNamespace;
    std::optional<Place> place;  // none in records of the older shape
    bool operator==(const Record&) const = default;
  };

  // What a record says of its run, seen from a start in `folder`.
  enum class Standing {
    over,        // this folder's own run, and its keeper is gone: what it left may be ended
    running,     // its keeper still runs
    elsewhere,   // the record belongs to another folder: it was copied here
    unplaced,    // an older record: it names no folder and no keeper
  };
  static Standing standing(const Record& record, const std::filesystem::path& folder);

  struct TakeOver {
    bool previousRunOver = false;  // the record here was this folder's, of a run that is over
    std::size_t ended = 0;
  };
  // Ends what the run recorded in `file` left running (SIGTERM, SIGKILL after `grace`) when
  // that run is over and was this folder's, then marks this run, kept by `keeper`, and records
  // it there. Throws when the record cannot be written: a run that is not recorded could not be
  // cleaned up after a kill. Called before any thread is started: it sets the environment.
  static TakeOver takeOver(const std::filesystem::path& file, pid_t keeper,
                           std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // This run's mark, once takeOver has run: spawnProcess adds it to a child's environment.
  static const std::string& current();
  // The live processes that carry this run's own mark, each held (none before takeOver): what
  // the run started and what its children left, wherever it went. This process and its
  // ancestors are not among them.
  static std::vector<platform::HeldProcess> heldOfThisRun();

  // The parts, for tests.
  static std::optional<Record> parse(std::string_view text);
  static std::string format(const Record& record);
  // A record of a new run that starts now, with a fresh random id (and, given a folder and a
  // keeper, the place).
  static Record startingNow();
  static Record startingNow(const std::filesystem::path& folder, pid_t keeper);
  // The live processes that carry `record`'s mark and meet the conditions above.
  static std::vector<pid_t> marked(const Record& record);
  // Ends those; how many there were.
  static std::size_t endLeftBehind(const Record& record, std::chrono::milliseconds grace);

  // The same proof for a mark of another name, which a part of the run gives the processes it
  // starts so that it can end what they start, whatever group or session that moved to (a dev
  // server's tree): the live processes whose environment holds `variable`=`record.id`, of
  // this user, in the recorded PID namespace on the recorded boot, started at or after
  // `record.startTime`; each held, and checked while held.
  static std::vector<platform::HeldProcess> heldCarrying(std::string_view variable, const Record& record);
};

}  // namespace mobrel::kit
