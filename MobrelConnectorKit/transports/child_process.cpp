#include "MobrelConnectorKit/transports/child_process.hpp"

#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "MobrelConnectorKit/transports/run_mark.hpp"
#include "platform/log.hpp"
#include "platform/process_tree.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace mobrel::kit {

namespace asio = boost::asio;

SpawnError::SpawnError(std::string executable, int code, std::string_view step)
    : std::runtime_error("cannot start " + executable + ": " + std::string(step) +
                         (step.empty() ? "" : ": ") + std::strerror(code)),
      executable_(std::move(executable)),
      code_(code) {}

std::string SpawnError::reason() const { return std::strerror(code_); }

std::string ExitStatus::description() const {
  switch (kind) {
    case Kind::exited: return "exit code " + std::to_string(value);
    case Kind::signaled: return "killed by signal " + std::to_string(value);
    case Kind::unknown: break;
  }
  return "unknown exit status";
}

namespace {

// Closes a descriptor on scope exit unless released.
struct UniqueFD {
  int fd = -1;
  UniqueFD() = default;
  explicit UniqueFD(int value) : fd(value) {}
  UniqueFD(UniqueFD&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFD& operator=(UniqueFD&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~UniqueFD() { reset(); }
  void reset() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() noexcept { return std::exchange(fd, -1); }
};

// A close-on-exec descriptor numbered above 2, so that dup2 onto 0..2 in the child never
// meets one of our own pipe ends there (which happens when this process runs with a
// standard descriptor closed).
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct PipePair {
  UniqueFD read;
  UniqueFD write;
};

PipePair makePipe(const std::string& executable) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(executable, errno, "pipe");
  PipePair out;
  out.read = UniqueFD(aboveStandard(fds[0]));
  out.write = UniqueFD(aboveStandard(fds[1]));
  if (out.read.fd < 0 || out.write.fd < 0) throw SpawnError(executable, errno, "pipe");
  return out;
}

// Reaps a started child that has ended (blocking until it has).
void reapStarted(pid_t pid, siginfo_t& info) {
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::optional<ExitStatus> statusFromInfo(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return ExitStatus{ExitStatus::Kind::exited, info.si_status};
    case CLD_KILLED:
    case CLD_DUMPED: return ExitStatus{ExitStatus::Kind::signaled, info.si_status};
    default: return std::nullopt;
  }
}

// Reaps the child once it has ended (waitid `options`: WEXITED, with or without WNOHANG);
// nothing while it runs. Looked at first and reaped after: a group the child leads goes off
// the record while its pid still names the child, so no write of the record lists a leader
// whose id is free for another process.
std::optional<ExitStatus> reapEnded(pid_t pid, bool ownGroup, int options) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid), &info, options | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  if (result == 0 && info.si_pid == 0) return std::nullopt;
  if (ownGroup) ChildGroupRecord::noteEnded(pid);
  // ECHILD: someone else reaped it; the status is lost but the child is gone.
  if (result != 0) return ExitStatus{ExitStatus::Kind::unknown, -1};
  reapStarted(pid, info);
  return statusFromInfo(info).value_or(ExitStatus{ExitStatus::Kind::unknown, -1});
}

// What the child does between clone and exec, prepared by the parent: the child runs in the
// parent's memory (the parent waits until it has exec'd or exited), so it only reads this
// and makes system calls.
struct ChildPlan {
  const char* path = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int dupFrom[3] = {-1, -1, -1};  // per standard descriptor: copy this one onto it
  int nullFlags[3] = {-1, -1, -1};  // per standard descriptor: open /dev/null with these flags
  int program = -1;  // the program's open file, started from descriptor kProgramDescriptor
  const char* workingDirectory = nullptr;
  bool ownGroup = false;
  bool newSession = false;
  bool controllingTerminal = false;
  pid_t parent = 0;
  // Written by the child when it fails before exec.
  int error = 0;
  const char* step = nullptr;
};

// Where the program started from its open file is held until the exec closes it.
constexpr int kProgramDescriptor = 3;

// The kernel's sigaction for rt_sigaction (the C library's differs in layout).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// Runs in the child on a stack of its own; nothing here may touch the sanitizers' state or
// the C library's locks.
__attribute__((no_sanitize("address", "undefined"))) int childFailed(ChildPlan* plan, const char* step) {
  plan->error = errno;
  plan->step = step;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

__attribute__((no_sanitize("address", "undefined"))) int childMain(void* argument) {
  auto* plan = static_cast<ChildPlan*>(argument);
  // Every signal at its default action before the mask (all blocked by the parent) opens.
  for (int number = 1; number < 65; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    KernelSigaction action{};  // SIG_DFL
    (void)::syscall(SYS_rt_sigaction, number, &action, nullptr, sizeof(unsigned long));
  }
  if (plan->newSession) {
    if (::syscall(SYS_setsid) < 0) return childFailed(plan, "session");
  } else if (plan->ownGroup && ::syscall(SYS_setpgid, 0, 0) != 0) {
    return childFailed(plan, "process group");
  }
  // The child ends with this process (the spawning thread lives as long as it), and not at
  // all when this process ended before the setting took.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return childFailed(plan, "parent-death signal");
  if (::syscall(SYS_getppid) != plan->parent) {
    errno = ESRCH;
    return childFailed(plan, "parent-death signal");
  }
  for (int target = 0; target < 3; ++target) {
    if (plan->dupFrom[target] >= 0) {
      if (plan->dupFrom[target] == target) {
        // The descriptor is already there: only its close-on-exec flag must go.
        if (::syscall(SYS_fcntl, target, F_SETFD, 0) != 0) return childFailed(plan, "dup2");
      } else if (::syscall(SYS_dup3, plan->dupFrom[target], target, 0) < 0) {
        return childFailed(plan, "dup2");
      }
    } else if (plan->nullFlags[target] >= 0) {
      const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", plan->nullFlags[target], 0);
      if (fd < 0) return childFailed(plan, "open /dev/null");
      if (fd != target) {
        if (::syscall(SYS_dup3, static_cast<int>(fd), target, 0) < 0) return childFailed(plan, "open /dev/null");
        (void)::syscall(SYS_close, static_cast<int>(fd));
      }
    }
  }
  if (plan->controllingTerminal && ::syscall(SYS_ioctl, 0, TIOCSCTTY, 0) != 0) return childFailed(plan, "controlling terminal");
  // After the standard descriptors, which may have been copied from this number.
  int firstClosed = 3;
  if (plan->program >= 0) {
    // Closed by the exec itself: the program started does not keep its own file open (nor
    // pass it on to what it starts).
    if (plan->program == kProgramDescriptor) {
      if (::syscall(SYS_fcntl, kProgramDescriptor, F_SETFD, FD_CLOEXEC) != 0) return childFailed(plan, "program descriptor");
    } else if (::syscall(SYS_dup3, plan->program, kProgramDescriptor, O_CLOEXEC) < 0) {
      return childFailed(plan, "program descriptor");
    }
    firstClosed = kProgramDescriptor + 1;
  }
  // Every other descriptor is closed in the child, whatever its close-on-exec flag says:
  // descriptors opened by libraries without O_CLOEXEC must not leak into agents.
  if (::syscall(SYS_close_range, static_cast<unsigned>(firstClosed), ~0U, 0U) != 0) {
    for (int fd = firstClosed; fd < 65536; ++fd) (void)::syscall(SYS_close, fd);
  }
  if (plan->workingDirectory && ::syscall(SYS_chdir, plan->workingDirectory) != 0) return childFailed(plan, "chdir");
  unsigned long empty = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof(empty));
  if (plan->program >= 0) {
    ::syscall(SYS_execveat, kProgramDescriptor, "", plan->argv, plan->envp, AT_EMPTY_PATH);
  } else {
    ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  }
  return childFailed(plan, "");
}

// The one thread that starts children. A parent-death signal follows the thread that made
// the child, not the process, so children are made by a thread that lives as long as the
// process; callers hand it their plan and wait.
class Spawner {
 public:
  // Started at the first spawn. A copy of this process made by fork() has no spawner thread
  // (only the forking thread is copied): it starts one of its own at its first spawn. Throws
  // std::system_error (or std::bad_alloc) when the thread or its stack cannot be made; the
  // next call tries again.
  static Spawner& shared() {
    static const bool forkHandlers [[maybe_unused]] =
        ::pthread_atfork([] { creationMutex().lock(); }, [] { creationMutex().unlock(); },
                         [] {
                           creationMutex().unlock();
                           // The parent's spawner is left undestroyed: its locks may be held.
                           current() = nullptr;
                         }) == 0;
    std::lock_guard lock(creationMutex());
    // Never destroyed, like its thread: a spawn may come while the process exits.
    if (!current()) current() = new Spawner;
    return *current();
  }

  // The child's pid, or the errno value of a failed clone as a negative number.
  pid_t spawn(ChildPlan& plan) {
    std::lock_guard caller(callerMutex_);
    std::unique_lock lock(mutex_);
    job_ = &plan;
    done_ = false;
    wake_.notify_one();
    finished_.wait(lock, [this] { return done_; });
    return result_;
  }

 private:
  static constexpr std::size_t kStackSize = 256 * 1024;

  static std::mutex& creationMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
  }
  static Spawner*& current() {
    static Spawner* instance = nullptr;
    return instance;
  }

  Spawner() {
    stack_ = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack_ == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "spawner stack");
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      ::munmap(stack_, kStackSize);
      throw;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return job_ != nullptr; });
      ChildPlan* plan = std::exchange(job_, nullptr);
      result_ = cloneChild(*plan);
      done_ = true;
      finished_.notify_all();
    }
  }

  pid_t cloneChild(ChildPlan& plan) {
    plan.parent = ::getpid();
    // No handler of this process may run in the child while it shares our memory.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::clone(childMain, static_cast<char*>(stack_) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pid < 0 ? -error : pid;
  }

  std::mutex callerMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  ChildPlan* job_ = nullptr;
  bool done_ = false;
  pid_t result_ = -1;
  void* stack_ = nullptr;
};

}  // namespace

ChildProcess::ChildProcess(const Executor& executor, pid_t pid, int pidfd, bool ownGroup, std::shared_ptr<Clock> clock)
    : executor_(executor),
      pid_(pid),
      ownGroup_(ownGroup),
      clock_(clock ? std::move(clock) : RealClock::shared()),
      pidfd_(executor, pidfd) {}

ChildProcess::~ChildProcess() { killAndReapBlocking(); }

void ChildProcess::killAndReapBlocking() noexcept {
  std::lock_guard lock(mutex_);
  if (status_) return;
  // Killing is the only way to end the child promptly; waiting for a polite exit here
  // could block the destroying thread for as long as the child likes.
  if (ownGroup_) (void)::kill(-pid_, SIGKILL);
  (void)::kill(pid_, SIGKILL);
  status_ = reapEnded(pid_, ownGroup_, WEXITED);
  platform::log("process")->info("child pid={} killed and reaped with its owner", pid_);
}

std::optional<ExitStatus> ChildProcess::exitStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<ExitStatus> ChildProcess::tryReap() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  status_ = reapEnded(pid_, ownGroup_, WEXITED | WNOHANG);
  return status_;
}

Awaitable<ExitStatus> ChildProcess::wait() {
  auto self = shared_from_this();
  while (true) {
    if (auto status = tryReap()) co_return *status;
    // The pidfd turns readable when the child ends; it stays readable until reaped, so a
    // wake-up that races another waiter's reap simply finds the stored status above.
    co_await pidfd_.async_wait(Pipe::wait_read, asio::use_awaitable);
  }
}

void ChildProcess::signal(int number) noexcept {
  std::lock_guard lock(mutex_);
  if (!status_) (void)::kill(pid_, number);
}

void ChildProcess::signalGroup(int number) noexcept {
  std::lock_guard lock(mutex_);
  if (status_) return;
  (void)::kill(ownGroup_ ? -pid_ : pid_, number);
}

Awaitable<ExitStatus> ChildProcess::stop(std::chrono::nanoseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  if (auto status = tryReap()) co_return *status;
  signalGroup(SIGTERM);
  auto first = co_await (wait() || clock_->sleep(std::chrono::duration_cast<Clock::Duration>(grace)));
  if (first.index() == 0) co_return std::get<0>(first);
  platform::log("process")->info("child pid={} did not end after SIGTERM, killing it", pid_);
  signalGroup(SIGKILL);
  co_return co_await wait();
}

std::shared_ptr<ChildProcess> spawnProcess(const Executor& executor, SpawnOptions options) {
  // Writing to a child that has exited must be an EPIPE error, not the end of this process.
  // The child itself gets the default action back below.
  static std::once_flag ignorePipeSignal;
  std::call_once(ignorePipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });

  const std::string& executable = options.executable;
  if (executable.empty() || executable.front() != '/') {
    throw SpawnError(executable, ENOENT, "the program path is not absolute");
  }

  std::optional<PipePair> inputPipe, outputPipe, errorPipe;
  if (options.inputDescriptor >= 0) options.stdio.input = Stdio::inherit;
  if (options.outputDescriptor >= 0) options.stdio.output = Stdio::inherit;
  if (options.errorDescriptor >= 0) options.stdio.error = Stdio::inherit;
  if (options.stdio.input == Stdio::pipe) inputPipe = makePipe(executable);
  if (options.stdio.output == Stdio::pipe) outputPipe = makePipe(executable);
  if (options.stdio.error == Stdio::pipe) errorPipe = makePipe(executable);

  ChildPlan plan;
  plan.path = executable.c_str();
  // A copy above the standard descriptors, which the child fills first.
  UniqueFD program;
  if (options.executableDescriptor >= 0) {
    program = UniqueFD(::fcntl(options.executableDescriptor, F_DUPFD_CLOEXEC, 3));
    if (program.fd < 0) throw SpawnError(executable, errno, "program descriptor");
    plan.program = program.fd;
  }
  auto connect = [&](Stdio mode, int target, const std::optional<PipePair>& pipe, bool childReads) {
    switch (mode) {
      case Stdio::pipe: plan.dupFrom[target] = childReads ? pipe->read.fd : pipe->write.fd; break;
      case Stdio::null: plan.nullFlags[target] = childReads ? O_RDONLY : O_WRONLY; break;
      case Stdio::inherit: break;
    }
  };
  if (options.inputDescriptor >= 0) plan.dupFrom[0] = options.inputDescriptor;
  if (options.outputDescriptor >= 0) plan.dupFrom[1] = options.outputDescriptor;
  if (options.errorDescriptor >= 0) plan.dupFrom[2] = options.errorDescriptor;
  connect(options.stdio.input, 0, inputPipe, true);
  connect(options.stdio.output, 1, outputPipe, false);
  connect(options.stdio.error, 2, errorPipe, false);
  const std::string workingDirectory = options.workingDirectory ? options.workingDirectory->string() : std::string();
  if (options.workingDirectory) plan.workingDirectory = workingDirectory.c_str();
  plan.ownGroup = options.processGroup != ProcessGroup::inherit;
  plan.newSession = options.processGroup == ProcessGroup::session;
  plan.controllingTerminal = plan.newSession && options.controllingTerminal;

  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (std::string& argument : options.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  plan.argv = argv.data();

  std::vector<std::string> environmentStrings;
  std::vector<char*> envp;
  plan.envp = environ;
  if (options.environment) {
    // A child with an environment of its own carries the run's mark too, and so does what it
    // leaves behind: a run killed with its keeper has it ended by the next.
    if (const auto& mark = RunMark::current(); !mark.empty()) (*options.environment)[std::string(RunMark::variable)] = mark;
    environmentStrings.reserve(options.environment->size());
    for (const auto& [name, value] : *options.environment) environmentStrings.push_back(name + "=" + value);
    for (std::string& entry : environmentStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    plan.envp = envp.data();
  }

  pid_t pid = -1;
  try {
    pid = Spawner::shared().spawn(plan);
  } catch (const std::system_error& error) {
    throw SpawnError(executable, error.code().value(), "spawner thread");
  } catch (const std::bad_alloc&) {
    throw SpawnError(executable, ENOMEM, "spawner thread");
  }
  if (pid < 0) throw SpawnError(executable, -pid, "clone");
  if (plan.error != 0) {
    // The child failed before exec and has exited: reap it and tell why.
    siginfo_t info{};
    reapStarted(pid, info);
    const std::string_view step = plan.step ? plan.step : "";
    if (step == "chdir") throw SpawnError(executable, plan.error, "working directory " + workingDirectory);
    throw SpawnError(executable, plan.error, step);
  }

  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    const int error = errno;
    (void)::kill(pid, SIGKILL);
    siginfo_t info{};
    reapStarted(pid, info);
    throw SpawnError(executable, error, "pidfd_open");
  }

  auto child = std::shared_ptr<ChildProcess>(new ChildProcess(
      executor, pid, pidfd, plan.ownGroup, std::move(options.clock)));
  if (child->ownGroup_) ChildGroupRecord::noteStarted(pid);
  // The child holds its own copies now; keep only this process's ends.
  if (inputPipe) {
    inputPipe->read.reset();
    child->stdin_.emplace(executor, inputPipe->write.release());
  }
  if (outputPipe) {
    outputPipe->write.reset();
    child->stdout_.emplace(executor, outputPipe->read.release());
  }
  if (errorPipe) {
    errorPipe->write.reset();
    child->stderr_.emplace(executor, errorPipe->read.release());
  }
  return child;
}

Awaitable<std::optional<std::string>> readChunk(ChildProcess::Pipe& pipe, std::size_t maxBytes) {
  std::string buffer(maxBytes, '\0');
  boost::system::error_code error;
  const std::size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof) co_return std::nullopt;
  if (error) throw boost::system::system_error(error);
  buffer.resize(n);
  co_return buffer;
}

}  // namespace mobrel::kit
