// Nothing the agent starts outlives it, whatever way it ends: the executable runs as two
// processes, a small keeper and, below it, the agent.
//
// The keeper is a child subreaper: every orphan of the agent's tree comes to it, whatever its
// group or session (a terminal's background job, a daemon that left with setsid), and no pid
// of one can go to another process while the keeper has not reaped it. When the agent ends
// (a clean stop, SIGKILL, the OOM killer, a crash), the keeper ends every process left below
// it (SIGTERM, a short grace, then SIGSTOP and SIGKILL, until it has no child), then exits
// with the agent's status, or of the agent's signal. It passes INT, TERM, HUP and QUIT sent to
// it on to the agent, except a terminal's keys (Ctrl-C reaches the whole foreground group, the
// agent too); the terminal's hang-up, which only the session leader gets, is passed on. A
// second stop sent to the keeper cuts its grace short. MOBREL_STOP_GRACE_MS sets the grace
// (2000 by default). A process it may not signal (EPERM: a
// root daemon below an agent run by a user) is left alone and named once in the log. It makes
// no thread.
//
// The agent dies with the keeper (its parent-death signal is SIGTERM: a clean stop) and is a
// subreaper too, so that what its children leave is handed to it while it runs. At its exit
// that goes to the keeper, whose one end takes it (a second stop hurries that end, whenever it
// comes); only when the keeper is gone does the agent end it itself. Orphans that end while
// the agent runs are reaped as new children are started.
//
// A hang-up that was ignored when the command started (`nohup mobrel-agent`) stays ignored in
// both processes and is not passed on: such a run outlives its terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace mobrel::shell {

// The signals that stop this run: SIGINT, SIGTERM, and SIGHUP unless it was ignored when the
// command started. Decided at the first call, which comes before anything installs a handler.
const std::vector<int>& stopSignals();

// Called once, before any thread or child is started (every lock the run holds is taken
// already: the keeper keeps them until its tree has ended). Returns in the agent, with the
// pid of the run's keeper (this process's own where the run goes on as one process); the
// keeper never returns. Where the kernel refuses a subreaper or a second process, the run goes
// on as one process.
pid_t runUnderKeeper();

// How long what is left below may take to end on SIGTERM before it is killed: 2 s, or
// MOBREL_STOP_GRACE_MS.
std::chrono::milliseconds stopGrace();

// The agent took a stop signal: a second one hurries its own end, where it ends what is left.
void noteStop();

}  // namespace mobrel::shell
