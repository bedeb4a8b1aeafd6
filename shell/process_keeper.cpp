#include "shell/process_keeper.hpp"

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "platform/log.hpp"
#include "platform/process_tree.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace mobrel::shell {

namespace {

// What the keeper takes and passes on: the stops, and SIGQUIT.
sigset_t passedOn() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : stopSignals()) sigaddset(&set, number);
  sigaddset(&set, SIGQUIT);
  return set;
}

sigset_t keeperSignals() {
  sigset_t set = passedOn();
  sigaddset(&set, SIGCHLD);
  return set;
}

// In the agent, when it runs under a keeper: the keeper's pid.
pid_t keeperPid = 0;
// Stops the agent took: the second hurries its own end.
std::atomic<int> agentStops{0};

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
  // The agent left what was below it to us. A second stop, before the end or during it, cuts
  // the grace short. (Only here: a signal sent to the whole group reaches the agent twice, once
  // passed on.) Two stops sent at one instant are one pending signal, and count once.
  const sigset_t again = passedOn();
  platform::endEveryChild({.grace = stopGrace(), .hurry = [&] {
                             const timespec now{};
                             while (::sigtimedwait(&again, nullptr, &now) > 0) ++stops;
                             return stops > 1;
                           },
                           .leftAlone = nameLeftAlone});
  endAs(agentStatus);
}

// In the agent, at its end: what its children left (handed to it as a subreaper). Under a
// keeper that still runs, it goes to the keeper as this process ends, and is ended there, in
// the one end a second stop hurries; only without one is it ended here.
void endWhatIsLeft() {
  if (keeperPid != 0 && ::getppid() == keeperPid) return;
  platform::endEveryChild({.grace = stopGrace(), .hurry = [] { return agentStops.load() > 1; }, .leftAlone = nameLeftAlone});
}

}  // namespace

const std::vector<int>& stopSignals() {
  static const std::vector<int> signals = [] {
    std::vector<int> out{SIGINT, SIGTERM};
    struct sigaction inherited {};
    // A hang-up ignored at the start (nohup) is not ours to take.
    if (::sigaction(SIGHUP, nullptr, &inherited) != 0 || inherited.sa_handler != SIG_IGN) out.push_back(SIGHUP);
    return out;
  }();
  return signals;
}

void noteStop() { agentStops.fetch_add(1); }

std::chrono::milliseconds stopGrace() {
  static const auto chosen = [] {
    if (const char* text = std::getenv("MOBREL_STOP_GRACE_MS")) {
      char* end = nullptr;
      const long long value = std::strtoll(text, &end, 10);
      if (end && end != text && *end == '\0' && value >= 0) return std::chrono::milliseconds(value);
    }
    return std::chrono::milliseconds(2000);
  }();
  return chosen;
}

pid_t runUnderKeeper() {
  (void)stopSignals();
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
    return ::getpid();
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
    return keeper;
  }
  if (agent > 0) keep(agent, signals);

  // The agent. A SIGTERM, not a SIGKILL, when the keeper dies: the agent stops as it does on a
  // user's SIGTERM, ending what it started; a keeper that died before this line is caught below.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (::getppid() != keeper) ::raise(SIGTERM);
  keeperPid = keeper;
  kit::reapHandedOverOrphansAsTheyEnd();
  std::atexit(endWhatIsLeft);
  return keeper;
}

}  // namespace mobrel::shell
