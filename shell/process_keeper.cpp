#include "shell/process_keeper.hpp"

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "platform/log.hpp"
#include "platform/process_tree.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace mobrel::shell {

namespace {

// How long what is left below may take to end on SIGTERM before it is killed.
constexpr auto kGrace = std::chrono::milliseconds(2000);

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : kPassedOn) sigaddset(&set, number);
  return set;
}

sigset_t keeperSignals() {
  sigset_t set = stopSignals();
  sigaddset(&set, SIGCHLD);
  return set;
}

// In the agent, when it runs under a keeper: that one names what its end leaves alone (what
// the agent's end leaves goes to the keeper's).
bool kept = false;

void nameLeftAlone(const platform::UnendedProcess& process) {
  platform::log("process")->warn("left process {} ({}) running: it may not be signalled ({})", process.pid,
                                 process.command, process.reason);
}

// The agent's end, as the keeper's own: its exit status, or death by its signal (without a
// second core file).
[[noreturn]] void endAs(int status) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const rlimit noCore{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    ::_exit(128 + number);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void keep(pid_t agent, const sigset_t& signals) {
  int agentStatus = 0;
  int stops = 0;
  for (bool agentEnded = false; !agentEnded;) {
    siginfo_t info{};
    const int number = ::sigwaitinfo(&signals, &info);
    if (number < 0) continue;
    if (number == SIGCHLD) {
      // Orphans handed over while the agent runs are reaped as they end.
      int status = 0;
      for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        if (pid == agent) {
          agentStatus = status;
          agentEnded = true;
        }
      }
      continue;
    }
    ++stops;
    // The terminal sends its keys' signals (Ctrl-C, Ctrl-\) to its whole foreground group, the
    // agent with us: passing one on would deliver it twice. Its hang-up goes to the session
    // leader alone, which we are when mobrel-agent is the terminal's command (the group has it
    // only once the leader has gone).
    if (info.si_code == SI_KERNEL && !(number == SIGHUP && ::getsid(0) == ::getpid())) continue;
    (void)::kill(agent, number);
  }
  // A second stop, before the end or during it, cuts the grace short. (Only here: a signal
  // sent to the whole group reaches the agent twice, once passed on.)
  const sigset_t again = stopSignals();
  platform::endEveryChild({.grace = kGrace, .hurry = [&] {
                             const timespec now{};
                             while (::sigtimedwait(&again, nullptr, &now) > 0) ++stops;
                             return stops > 1;
                           },
                           .leftAlone = nameLeftAlone});
  endAs(agentStatus);
}

// In the agent, at its end: what its children left (handed to it as a subreaper) goes with it.
void endWhatIsLeft() {
  platform::endEveryChild({.grace = kGrace, .leftAlone = kept ? nullptr : nameLeftAlone});
}

}  // namespace

void runUnderKeeper() {
  // Said once at the start, where a stop cannot end what the agent leaves behind.
  if (!platform::procShowsThisProcess()) {
    platform::log("process")->warn(
        "/proc is not this PID namespace's: processes the agent's children leave behind (daemons, background jobs) "
        "are not ended when it stops");
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    platform::log("process")->warn(
        "cannot keep the agent's processes together (no child subreaper: {}): processes its children leave behind "
        "(daemons, background jobs) are not ended when it stops",
        std::strerror(errno));
    return;
  }
  const sigset_t signals = keeperSignals();
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &signals, &previous);
  const pid_t keeper = ::getpid();
  const pid_t agent = ::fork();
  if (agent < 0) {
    platform::log("process")->warn("cannot start the agent's keeper: {}", std::strerror(errno));
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return;
  }
  if (agent > 0) keep(agent, signals);

  // The agent. A SIGTERM, not a SIGKILL, when the keeper dies: the agent stops as it does on a
  // user's SIGTERM, ending what it started; a keeper that died before this line is caught below.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (::getppid() != keeper) ::raise(SIGTERM);
  kept = true;
  kit::reapHandedOverOrphansAsTheyEnd();
  std::atexit(endWhatIsLeft);
}

}  // namespace mobrel::shell
