#include "MobrelConnectorKit/transports/child_process.hpp"

#include "platform/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::optional<ExitStatus> statusFromInfo(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return ExitStatus{ExitStatus::Kind::exited, info.si_status};
    case CLD_KILLED:
    case CLD_DUMPED: return ExitStatus{ExitStatus::Kind::signaled, info.si_status};
    default: return std::nullopt;
  }
}

class SpawnAttributes {
 public:
  explicit SpawnAttributes(const std::string& executable) : executable_(executable) {
    check(::posix_spawn_file_actions_init(&actions_), "file actions");
    actionsReady_ = true;
    check(::posix_spawnattr_init(&attributes_), "attributes");
    attributesReady_ = true;
  }
  ~SpawnAttributes() {
    if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributesReady_) ::posix_spawnattr_destroy(&attributes_);
  }
  void check(int result, std::string_view step) const {
    if (result != 0) throw SpawnError(executable_, result, step);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;

 private:
  const std::string& executable_;
  bool actionsReady_ = false;
  bool attributesReady_ = false;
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
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  platform::log("process")->info("child pid={} killed and reaped with its owner", pid_);
}

std::optional<ExitStatus> ChildProcess::exitStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<ExitStatus> ChildProcess::tryReap() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // ECHILD: someone else reaped it; the status is lost but the child is gone.
    status_ = ExitStatus{ExitStatus::Kind::unknown, -1};
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = statusFromInfo(info).value_or(ExitStatus{ExitStatus::Kind::unknown, -1});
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
  if (options.stdio.input == Stdio::pipe) inputPipe = makePipe(executable);
  if (options.stdio.output == Stdio::pipe) outputPipe = makePipe(executable);
  if (options.stdio.error == Stdio::pipe) errorPipe = makePipe(executable);

  SpawnAttributes spawn(executable);
  auto connect = [&](Stdio mode, int target, const std::optional<PipePair>& pipe, bool childReads) {
    switch (mode) {
      case Stdio::pipe:
        spawn.check(::posix_spawn_file_actions_adddup2(&spawn.actions_,
                                                       childReads ? pipe->read.fd : pipe->write.fd, target),
                    "dup2");
        break;
      case Stdio::null:
        spawn.check(::posix_spawn_file_actions_addopen(&spawn.actions_, target, "/dev/null",
                                                       childReads ? O_RDONLY : O_WRONLY, 0),
                    "open /dev/null");
        break;
      case Stdio::inherit: break;
    }
  };
  if (options.inputDescriptor >= 0) {
    spawn.check(::posix_spawn_file_actions_adddup2(&spawn.actions_, options.inputDescriptor, 0), "dup2");
  }
  connect(options.stdio.input, 0, inputPipe, true);
  connect(options.stdio.output, 1, outputPipe, false);
  connect(options.stdio.error, 2, errorPipe, false);
  // Every other descriptor is closed in the child, whatever its close-on-exec flag says:
  // descriptors opened by libraries without O_CLOEXEC must not leak into agents.
  spawn.check(::posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, 3), "closefrom");
  if (options.workingDirectory) {
    spawn.check(::posix_spawn_file_actions_addchdir_np(&spawn.actions_, options.workingDirectory->c_str()),
                "chdir");
  }

  sigset_t mask;
  sigemptyset(&mask);
  spawn.check(::posix_spawnattr_setsigmask(&spawn.attributes_, &mask), "signal mask");
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  spawn.check(::posix_spawnattr_setsigdefault(&spawn.attributes_, &defaults), "signal defaults");
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.processGroup == ProcessGroup::own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    spawn.check(::posix_spawnattr_setpgroup(&spawn.attributes_, 0), "process group");
  }
  spawn.check(::posix_spawnattr_setflags(&spawn.attributes_, flags), "flags");

  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (std::string& argument : options.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environmentStrings;
  std::vector<char*> envp;
  char** environment = environ;
  if (options.environment) {
    environmentStrings.reserve(options.environment->size());
    for (const auto& [name, value] : *options.environment) environmentStrings.push_back(name + "=" + value);
    for (std::string& entry : environmentStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    environment = envp.data();
  }

  // glibc's posix_spawn reports a failed exec (and a failed file action) through its result.
  pid_t pid = -1;
  const int result = ::posix_spawn(&pid, executable.c_str(), &spawn.actions_, &spawn.attributes_, argv.data(), environment);
  if (result != 0) {
    if (options.workingDirectory && result == ENOENT && !std::filesystem::is_directory(*options.workingDirectory)) {
      throw SpawnError(executable, result, "working directory " + options.workingDirectory->string());
    }
    throw SpawnError(executable, result, "");
  }

  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    const int error = errno;
    (void)::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    throw SpawnError(executable, error, "pidfd_open");
  }

  auto child = std::shared_ptr<ChildProcess>(new ChildProcess(
      executor, pid, pidfd, options.processGroup == ProcessGroup::own, std::move(options.clock)));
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
