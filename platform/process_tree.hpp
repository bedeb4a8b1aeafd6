// This process's own children, as the kernel lists them, and the end of all of them.
//
// A signal never reaches a process that is not meant: a child's pid cannot go to another
// process until this process has reaped it, and every other process is held open (a pidfd)
// before it is signalled, and signalled through that, only once the hold is known to be of
// the process that was meant (a descendant: its parent, held too, is still its parent). A
// process that makes itself a child subreaper (prctl PR_SET_CHILD_SUBREAPER) is handed every
// orphan of its tree, whatever its group or session, so ending what is below it, round after
// round until it has no child, ends the whole tree.
//
// The lists come from /proc; one that belongs to another PID namespace (a namespace that sees
// the host's /proc) would name other processes by the same numbers, so nothing is listed and
// nothing signalled then. All of it is synchronous system calls; safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::platform {

// A whole file of /proc, or nothing when it cannot be read: a process ends at any moment, and
// reading the files of one that was reaped meanwhile fails (ESRCH). No exceptions.
std::optional<std::string> readProcFile(const std::string& path);

// Whether /proc is this process's PID namespace's (its /proc/self names our own pid).
bool procShowsThisProcess();

// The PID namespace this process runs in (the inode of /proc/self/ns/pid, as text), or "" when
// it cannot be told (no /proc, or /proc is another namespace's).
std::string pidNamespace();

// This process's live and ended-but-unreaped children; none when /proc is not ours.
std::vector<pid_t> childrenOfThisProcess();

// Where a process stands, as its /proc/<pid>/stat says.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // An ended process (a zombie that its parent has not reaped yet, or one being reaped) runs
  // no more and holds nothing but its pid: there is nothing of it to end or to wait for.
  bool alive() const noexcept { return state != 'Z' && state != 'X' && state != 'x'; }
};

// The fields of a stat line ("pid (comm) state ppid pgrp session ..."; the command's name may
// hold spaces and parentheses), or nothing when it is not one.
std::optional<ProcessStat> parseProcessStat(std::string_view text);
// The stat of the process that has `pid` now, or nothing when there is none.
std::optional<ProcessStat> readProcessStat(pid_t pid);

// Whether a live process is left in session `sid`; false where /proc is not ours.
bool sessionHasLiveProcess(pid_t sid);

// One process, held open: signals sent through it reach that process or, once it has been
// reaped, none, whatever process its pid names by then. Move-only.
class HeldProcess {
 public:
  // The process that has `pid` now, or nothing when there is none (or it may not be held).
  static std::optional<HeldProcess> hold(pid_t pid);
  // A child of this process, not yet reaped (its pid is its own until then): held by its pid
  // alone where the kernel has no pidfds.
  static HeldProcess child(pid_t pid);
  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess& operator=(HeldProcess&& other) noexcept;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess();

  pid_t pid() const { return pid_; }
  // 0 when sent (signal 0: when the process is not yet reaped), or the errno: ESRCH once it
  // is gone, EPERM when this process may not signal it.
  int signal(int number) const;

 private:
  HeldProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = 0;
  int fd_ = -1;  // -1: a child of ours, signalled by its pid (a kernel without pidfds)
};

// Every live process below this one (children, theirs, ...), each held and known to be what
// it was listed as; none when /proc is not ours. Our own children are listed until they are
// reaped (the end's settle step does that); an ended process further below is its parent's to
// reap and is not listed.
std::vector<HeldProcess> descendantsOfThisProcess();

// Every live process below `root` (its children, theirs, ...), each held and known to be what it
// was listed as, as for descendantsOfThisProcess; none when /proc is not ours or `root` is gone.
// Below a child subreaper nothing leaves this list but by ending: an orphan stays below it.
std::vector<HeldProcess> descendantsOf(const HeldProcess& root);

// Ends this process as a child that ended with the raw wait status `status` did: with its exit
// code, or by its signal (without a core file of its own). For a process that stands in for
// another one, so that whoever waits for it reads the other's end.
[[noreturn]] void endLike(int status);

// A process an end left alone: it could not be signalled.
struct UnendedProcess {
  pid_t pid = 0;
  std::string command;  // its command's name (not its arguments, which may hold secrets)
  std::string reason;   // why it could not be signalled
};

struct EndOptions {
  // How long the set may take to end on SIGTERM before it is stopped and killed (a grace
  // beyond any clock's reach waits as long as the clock goes).
  std::chrono::milliseconds grace{2000};
  // Asked between rounds of the grace: true ends the grace at once (a second stop was asked).
  std::function<bool()> hurry;
  // Told once of each process that cannot be signalled; it is left alone from then on, and
  // the end does not wait for it.
  std::function<void(const UnendedProcess&)> leftAlone;
};

// Ends a set of processes: SIGTERM (with SIGCONT, so that a stopped one can act on it) to each
// member as it appears; once the grace has passed (or `hurry` says so), every member is stopped
// (SIGSTOP, sweep after sweep until no new member appears, so that a tree that forks as fast as
// it can stops growing) and then killed, until `members` lists none but the ones left alone.
// `members` lists the set as it is now (each held, so that it may be signalled); `settle` is
// called before each listing (a parent reaps what ended there; may be empty).
void endProcesses(const std::function<std::vector<HeldProcess>()>& members, const std::function<void()>& settle,
                  const EndOptions& options);

// Ends every process below this one and reaps every child, whoever started it, so it is called
// only when nothing else of this process waits for one; `others`, when given, lists processes
// that are not below this one but end with them (listed anew each round). Where /proc is not
// ours nothing is signalled and the children are only reaped as they end, for the grace at most.
void endEveryChild(const EndOptions& options, const std::function<std::vector<HeldProcess>()>& others = {});

}  // namespace mobrel::platform
