// This process's own children, as the kernel lists them, and the end of all of them.
//
// Only children are ever signalled: a child's pid cannot go to another process until this
// process has reaped it, so a signal sent to one can reach nothing else. A process that makes
// itself a child subreaper (prctl PR_SET_CHILD_SUBREAPER) is handed every orphan of its tree,
// whatever its group or session, so ending its children round after round, until it has none,
// ends the whole tree below it.
//
// The lists come from /proc; one that belongs to another PID namespace (a namespace that sees
// the host's /proc) would name other processes by the same numbers, so nothing is listed and
// nothing signalled then. All of it is synchronous system calls; safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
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

// Ends every child of this process and reaps it, round after round as orphans keep coming:
// SIGTERM (with SIGCONT, so that a stopped one can act on it), and once `grace` has passed
// SIGKILL, until no child is left. Reaps every child, whoever started it, so it is called only
// when nothing else of this process waits for one. Where /proc is not ours nothing is signalled
// and the children are only reaped as they end, for `grace` at most.
void endEveryChild(std::chrono::milliseconds grace);

// A process held by a pidfd (pidfd_open), the one way to signal a process that is not our
// child: its number may go to another process once its parent reaps it, the descriptor never
// does. Nothing when the process has been reaped already (or the kernel has no pidfds).
int openProcess(pid_t pid);

// Whether the process behind `pidfd` has not been reaped yet (a zombie counts): what was read
// from /proc/<pid> before this answered true was that process's.
bool processHeld(int pidfd);

// Ends the processes behind `pidfds` as endEveryChild ends children (SIGTERM with SIGCONT, and
// once `grace` has passed SIGKILL), waiting until each has ended, for `grace` at most after
// the SIGKILL. Closes the descriptors.
void endProcesses(std::vector<int> pidfds, std::chrono::milliseconds grace);

}  // namespace mobrel::platform
