/*
 * Supervises one program from a fixed order of steps: the stop signals and SIGCHLD are blocked
 * before the parent check and the fork, so from then on they stay pending until sigwaitinfo
 * collects them and no handler is needed. The child reports a failed exec through a pipe, and only
 * when that stays silent does the waiting loop begin. The loop ends with the program or at a stop,
 * and both ways lead through endEveryChild to endLike. The count of stops is shared between the
 * loop and the hurry callback.
 */
#include "platform/subtree_reaper.hpp"

#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace mobrel::platform::SubtreeReaper {

namespace {

sigset_t stops() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, number);
  return set;
}

// The text and its newline go out in one write, so output of other processes on the same stream
// does not land between them.
void say(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

[[noreturn]] void fail(const std::string& text) {
  say(text);
  ::_exit(127);
}

}  // namespace

void run(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != argument) return;
  // The smallest valid call has five entries: the executable, the mode word, the grace, held or
  // path, and the program.
  if (argc < 5) fail("usage: mobrel __subtree-reaper <grace ms> held|path <program> [arguments...]");
  long long graceMs = 0;
  const std::string_view graceText(argv[2]);
  if (std::from_chars(graceText.data(), graceText.data() + graceText.size(), graceMs).ec != std::errc{} || graceMs < 0) {
    fail("the grace is not a number of milliseconds: " + std::string(graceText));
  }
  const std::string_view how(argv[3]);
  const char* program = argv[4];
  // Starts at the program itself, which becomes its own argument 0, and ends at argv's terminating
  // null, as exec requires.
  char** programArguments = argv + 4;

  // Read before the death signal is armed; a parent that dies in between sends nothing, and only
  // the comparison below notices it.
  const pid_t parent = ::getppid();
  // What the program leaves comes here; without it the program still runs, as it did before.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) say(std::string("cannot keep the program's processes: ") + std::strerror(errno));
  const sigset_t stopSet = stops();
  sigset_t waited = stopSet;
  // SIGCHLD is added to this copy only, because the hurry callback drains stopSet and must count
  // nothing but stops.
  sigaddset(&waited, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  // The parent's death is a stop like any other: what is below ends here, not with whoever
  // adopts this process.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  int stopsTaken = ::getppid() != parent ? 1 : 0;

  int held = -1;
  if (how == "held") {
    // The copy gets descriptor 3 or higher, clear of the standard streams, because descriptor 0 is
    // about to be replaced by /dev/null.
    held = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (held < 0) fail("无法启动 " + std::string(program) + "：" + std::strerror(errno));
  } else if (how != "path") {
    fail("how the program starts is held or path, not " + std::string(how));
  }
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0) fail(std::string("cannot open /dev/null: ") + std::strerror(errno));
  ::close(input);

  // The child tells why its exec failed through this pipe; a successful exec closes it unwritten.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail("无法启动 " + std::string(program) + "：" + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) fail("无法启动 " + std::string(program) + "：" + std::strerror(errno));
  if (child == 0) {
    ::close(report[0]);
    (void)::prctl(PR_SET_PDEATHSIG, 0);
    // A blocked mask survives both fork and exec; without this the program would start with
    // SIGTERM, SIGINT, SIGHUP and SIGCHLD blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (held >= 0) {
      ::syscall(SYS_execveat, held, "", programArguments, environ, AT_EMPTY_PATH);
    } else {
      ::execve(program, programArguments, environ);
    }
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  if (held >= 0) ::close(held);
  int execError = 0;
  ssize_t got = 0;
  do {
    // Gives 0 once exec has closed the last write end, which is why the parent closed its own
    // first.
    got = ::read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    (void)::waitpid(child, nullptr, 0);
    fail("无法启动 " + std::string(program) + "：" + std::strerror(execError));
  }

  // Orphans are reaped as they end; the program's own end, or a stop, ends the rest.
  int programStatus = 0;
  bool programEnded = false;
  while (!programEnded && stopsTaken == 0) {
    siginfo_t info{};
    const int number = ::sigwaitinfo(&waited, &info);
    if (number < 0) continue;
    if (number != SIGCHLD) {
      ++stopsTaken;
      break;
    }
    int status = 0;
    // Pending SIGCHLDs merge into one, so a single signal may stand for several ended children;
    // all of them are collected here.
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (pid != child) continue;
      programStatus = status;
      programEnded = true;
    }
  }
  endEveryChild({.grace = std::chrono::milliseconds(graceMs),
                 .hurry =
                     [&] {
                       // A zero timeout polls without waiting. A stop that ended the loop already
                       // counts as 1, so one more makes 2 and hurries.
                       const timespec now{};
                       while (::sigtimedwait(&stopSet, nullptr, &now) > 0) ++stopsTaken;
                       return stopsTaken > 1;
                     },
                 .leftAlone =
                     [](const UnendedProcess& process) {
                       say("left process " + std::to_string(process.pid) + " (" + process.command +
                           ") running: it may not be signalled (" + process.reason + ")");
                     }});
  // A bare signal number has the form of a wait status for a death by that signal, so both values
  // can be passed alike.
  endLike(programEnded ? programStatus : SIGTERM);
}

}  // namespace mobrel::platform::SubtreeReaper
