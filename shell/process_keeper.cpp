#include "shell/process_keeper.hpp"

#include "MobrelConnectorKit/transports/run_mark.hpp"
#include "platform/log.hpp"
#include "platform/process_tree.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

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
// Stops the agent took: the second hurries its own end. Counted by a signal handler too.
std::atomic<int> agentStops{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Whether the agent made itself the subreaper of what is left below it (its keeper went).
std::atomic<bool> takesWhatIsLeft{false};

bool ignoredAtStart(int number) {
  struct sigaction inherited {};
  return ::sigaction(number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
}

// The keeper is gone: what the agent's children leave from now on comes to the agent.
void takeWhatIsLeft() {
  if (takesWhatIsLeft.exchange(true)) return;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    platform::log("process")->warn("the agent's keeper is gone, and the agent cannot keep what is left below it: {}",
                                   std::strerror(errno));
  }
}

void countStop(int) { agentStops.fetch_add(1); }

void nameLeftAlone(const platform::UnendedProcess& process) {
  platform::log("process")->warn("left process {} ({}) running: it may not be signalled ({})", process.pid,
                                 process.command, process.reason);
}

[[noreturn]] void keep(pid_t agent, const sigset_t& signals) {
  int agentStatus = 0;
  int stops = 0;
  for (bool agentEnded = false; !agentEnded;) {
    siginfo_t info{};
    const int number = ::sigwaitinfo(&signals, &info);
    if (number < 0) continue;
    if (number == SIGCHLD) {
      // Orphans handed over while the agent runs are reaped as they end: the keeper started
      // no other child, so whatever ends besides the agent was handed over.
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
  // The agent's end, as the keeper's own (without a second core file).
  platform::endLike(agentStatus);
}

// In the agent, at its end. Under a keeper that still runs, what is below goes to the keeper
// as this process ends, and is ended there, in the one end a second stop hurries. With the
// keeper gone, the agent ends it here: what is below it, and what the keeper had been handed
// (gone to another process with the keeper), found by this run's mark.
void endWhatIsLeft() {
  if (::getppid() == keeperPid) return;
  takeWhatIsLeft();
  keepNotingStops();
  platform::endEveryChild({.grace = stopGrace(), .hurry = [] { return agentStops.load() > 1; }, .leftAlone = nameLeftAlone},
                          [] { return kit::RunMark::heldOfThisRun(); });
}

}  // namespace

const std::vector<int>& stopSignals() {
  static const std::vector<int> signals = [] {
    // An interrupt or a hang-up ignored at the start (a script's `&` job, nohup) is not ours
    // to take.
    std::vector<int> out;
    if (!ignoredAtStart(SIGINT)) out.push_back(SIGINT);
    out.push_back(SIGTERM);
    if (!ignoredAtStart(SIGHUP)) out.push_back(SIGHUP);
    return out;
  }();
  return signals;
}

void noteStop() {
  agentStops.fetch_add(1);
  if (keeperPid != 0 && ::getppid() != keeperPid) takeWhatIsLeft();
}

void keepNotingStops() {
  struct sigaction action {};
  action.sa_handler = countStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : stopSignals()) (void)::sigaction(number, &action, nullptr);
}

StopGraceSetting stopGraceFrom(const char* text) {
  constexpr std::chrono::milliseconds kDefault{2000};
  if (!text) return {kDefault, std::nullopt};
  const std::string given(text);
  const bool digits = !given.empty() && given.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    return {kDefault, "MOBREL_STOP_GRACE_MS=" + given + " is not a whole number of milliseconds: the grace is 2000 ms"};
  }
  // Compared digit by digit: a value past any integer type is still merely too long.
  const std::string longest = std::to_string(kLongestStopGrace.count());
  const std::string value = given.substr(std::min(given.find_first_not_of('0'), given.size() - 1));
  if (value.size() > longest.size() || (value.size() == longest.size() && value > longest)) {
    return {kLongestStopGrace, "MOBREL_STOP_GRACE_MS=" + given + " is longer than the longest grace: it is " + longest + " ms"};
  }
  return {std::chrono::milliseconds(std::stoll(value)), std::nullopt};
}

std::chrono::milliseconds stopGrace() {
  static const auto chosen = [] {
    const auto setting = stopGraceFrom(std::getenv("MOBREL_STOP_GRACE_MS"));
    if (setting.warning) platform::log("process")->warn("{}", *setting.warning);
    return setting.grace;
  }();
  return chosen;
}

pid_t runUnderKeeper() {
  // An ignored SIGCHLD (`env --ignore-signal=CHLD`, a Python parent that ignores it) survives
  // the exec, and with it the kernel reaps every child as it ends: the keeper would never learn
  // of the agent's end, and no waiter anywhere would get its child's status. It is the one
  // inherited disposition not kept.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  (void)::sigaction(SIGCHLD, &byDefault, nullptr);
  (void)stopSignals();
  (void)stopGrace();
  // The mask the command was given, but for the stops, which are the agent's to take (a
  // launcher that blocked them would leave a run that only SIGKILL ends).
  sigset_t given;
  ::sigprocmask(SIG_SETMASK, nullptr, &given);
  std::string unblocked;
  for (const int number : stopSignals()) {
    if (sigismember(&given, number) != 1) continue;
    sigdelset(&given, number);
    unblocked += std::string(unblocked.empty() ? "" : ", ") + "SIG" + ::sigabbrev_np(number);
  }
  if (!unblocked.empty()) {
    platform::log("process")->info("started with {} blocked: unblocked, so that they stop the agent", unblocked);
  }
  ::sigprocmask(SIG_SETMASK, &given, nullptr);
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
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  const pid_t keeper = ::getpid();
  const pid_t agent = ::fork();
  if (agent < 0) {
    // A system that refuses this one process refuses the agent's children too: the run could
    // not do its work, and says so rather than go on without a keeper.
    const int error = errno;
    ::sigprocmask(SIG_SETMASK, &given, nullptr);
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
    throw std::system_error(error, std::generic_category(), "cannot start the agent below its keeper");
  }
  if (agent > 0) keep(agent, signals);

  // The agent, no subreaper (a fork does not inherit it). A SIGTERM, not a SIGKILL, when the
  // keeper dies: the agent stops as it does on a user's SIGTERM, ending what it started; a
  // keeper that died before this line is caught below.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::sigprocmask(SIG_SETMASK, &given, nullptr);
  if (::getppid() != keeper) ::raise(SIGTERM);
  keeperPid = keeper;
  std::atexit(endWhatIsLeft);
  return keeper;
}

}  // namespace mobrel::shell
