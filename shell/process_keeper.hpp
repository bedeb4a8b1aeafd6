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
// second stop sent to the keeper cuts its grace short. A process it may not signal (EPERM: a
// root daemon below an agent run by a user) is left alone and named once in the log. It makes
// no thread.
//
// The agent dies with the keeper (its parent-death signal is SIGTERM: a clean stop) and is a
// subreaper too, so that what its children leave is handed to it while it runs; what is left
// of that at its exit is ended then, which covers the keeper's own death as well. Orphans that
// end while the agent runs are reaped as new children are started.
#pragma once

namespace mobrel::shell {

// Called once, before any thread or child is started (every lock the run holds is taken
// already: the keeper keeps them until its tree has ended). Returns in the agent; the keeper
// never returns. Where the kernel refuses a subreaper or a second process, the run goes on
// as one process.
void runUnderKeeper();

}  // namespace mobrel::shell
