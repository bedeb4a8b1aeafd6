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

sigset_t keeperSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : kPassedOn) sigaddset(&set, number);
  sigaddset(&set, SIGCHLD);
  return set;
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
    // The terminal sends its signals (Ctrl-C, Ctrl-\, a hang-up) to its whole foreground
    // group, the agent with us: passing one on would deliver it twice.
    if (info.si_code == SI_KERNEL) continue;
    (void)::kill(agent, number);
  }
  platform::endEveryChild(kGrace);
  endAs(agentStatus);
}

// In the agent, at its end: what its children left (handed to it as a subreaper) goes with it.
void endWhatIsLeft() { platform::endEveryChild(kGrace); }

}  // namespace

void runUnderKeeper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    platform::log("process")->warn("cannot keep the agent's processes together (no child subreaper): {}",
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
  kit::reapHandedOverOrphansAtSpawn();
  std::atexit(endWhatIsLeft);
}

}  // namespace mobrel::shell
