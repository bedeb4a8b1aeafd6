// Nothing the agent starts outlives it, whatever way it ends: the executable runs as two
// processes, a small keeper and, below it, the agent.
//
// The keeper is the child subreaper of the agent's tree: every orphan of it comes to the
// keeper, whatever its group or session (a terminal's background job, a daemon that left with
// setsid), and no pid of one can go to another process while the keeper has not reaped it.
// The keeper reaps each one as it ends, so that nothing waiting for a group or a session to
// empty waits on a zombie. It may reap whatever child ends: it starts none but the agent and
// runs no library code that starts one (no thread either), so every other child of it was
// handed over. When the agent ends (a clean stop, SIGKILL, the OOM killer, a crash), the keeper
// ends every process left below it (SIGTERM, a short grace, then SIGSTOP and SIGKILL, until it
// has no child), then exits with the agent's status, or of the agent's signal. It passes INT,
// TERM, HUP and QUIT sent to it on to the agent, except a terminal's keys (Ctrl-C reaches the
// whole foreground group, the agent too); the terminal's hang-up, which only the session leader
// gets, is passed on. A second stop sent to the keeper cuts its grace short.
// MOBREL_STOP_GRACE_MS sets the grace (2000 by default, at most kLongestStopGrace). A process
// it may not signal (EPERM: a root daemon below an agent run by a user) is left alone and named
// once in the log.
//
// The agent is no subreaper while its keeper lives: no orphan is handed to it, so it reaps no
// child but its own, and a child that any code of it starts (the C library's system() or
// popen(), GLib's spawns, a D-Bus autolaunch) keeps its exit status for whoever waits for it.
// The agent dies with the keeper (its parent-death signal is SIGTERM: a clean stop). When its
// keeper is gone, the agent becomes the subreaper of what is left below it and, at its exit,
// ends that and every process that carries this run's mark (what the keeper had been handed
// went to another process with the keeper's end); a second stop hurries that end.
//
// Signals as they were given: a hang-up or an interrupt ignored when the command started
// (`nohup mobrel-agent`, a script's `mobrel-agent &`) stays ignored in both processes and is
// not passed on; SIGQUIT is passed on and keeps the action it had. The stop signals that
// the command was started with blocked are unblocked for the agent's own handling. SIGCHLD
// inherited ignored is set back to its default action before anything forks: ignored, the
// kernel would reap every child itself, and no status would reach the keeper or any waiter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::shell {

// The signals that stop this run: SIGTERM, and SIGINT and SIGHUP unless they were ignored when
// the command started. Decided at the first call, which comes before anything installs a
// handler.
const std::vector<int>& stopSignals();

// Called once, before any thread or child is started (every lock the run holds is taken
// already: the keeper keeps them until its tree has ended). Returns in the agent, with the
// pid of the run's keeper (this process's own where the run goes on as one process); the
// keeper never returns. Where the kernel refuses a subreaper, the run goes on as one process;
// where it refuses the second process (a user at its limit of processes), this throws
// std::system_error.
pid_t runUnderKeeper();

// The longest grace MOBREL_STOP_GRACE_MS may ask for: ten minutes.
inline constexpr std::chrono::milliseconds kLongestStopGrace{600'000};

// What a value of MOBREL_STOP_GRACE_MS gives: a whole number of milliseconds, at most
// kLongestStopGrace (a larger one is taken as that); anything else is the default, 2000 ms.
// `warning` says why a value was not taken as it was.
struct StopGraceSetting {
  std::chrono::milliseconds grace;
  std::optional<std::string> warning;
};
StopGraceSetting stopGraceFrom(const char* text);

// How long what is left below may take to end on SIGTERM before it is killed: 2 s, or
// MOBREL_STOP_GRACE_MS (said once, at the first call, when it was not taken as given).
std::chrono::milliseconds stopGrace();

// The agent took a stop signal: a second one hurries its own end, where it ends what is left.
// A stop that comes as the keeper goes (its parent-death signal) makes the agent the subreaper
// of what is left below it.
void noteStop();

// Once the agent's own handlers of the stop signals are gone: a stop signal is noted from now
// on (as by noteStop), so that the agent goes on to end what is left, hurried by a second.
void keepNotingStops();

}  // namespace mobrel::shell
