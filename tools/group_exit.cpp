#include "tools/group_exit.hpp"

#include <signal.h>
#include <unistd.h>

namespace mobrel::tools::GroupExit {

namespace {

void leaveAndDie(int number) {
  leaveOwnGroup();
  // The handler was reset on entry and the signal is not held back inside it: this raise ends
  // the process as the default action would have.
  (void)::raise(number);
}

}  // namespace

void leaveOwnGroup() noexcept {
  if (::getpgrp() != ::getpid()) return;
  const pid_t parentGroup = ::getpgid(::getppid());
  if (parentGroup > 0 && parentGroup != ::getpid()) (void)::setpgid(0, parentGroup);
}

void leaveOwnGroupOnTerm() {
  struct sigaction action {};
  action.sa_handler = leaveAndDie;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  (void)::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace mobrel::tools::GroupExit
