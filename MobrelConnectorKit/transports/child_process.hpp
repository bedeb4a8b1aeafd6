// Child processes: the one spawner that every connector and the Codex bridge use.
//
//   auto child = spawnProcess(executor, {
//       .executable = "/usr/local/bin/codex",
//       .arguments = {"app-server"},
//       .environment = childEnvironment,          // absent: inherit this process's
//       .workingDirectory = projectFolder,        // absent: inherit
//       .stdio = {.input = Stdio::pipe, .output = Stdio::pipe, .error = Stdio::pipe},
//   });
//
// The program is started directly (clone and exec), never through a shell: arguments are
// separate argv elements and no PATH search happens (the executable must be an absolute path;
// find it first with PlatformPath::findExecutable), or from a file already held open
// (`executableDescriptor`). The child starts with every other descriptor above 2 closed, an empty signal mask and every signal (SIGPIPE included) at its default
// action, optionally in a process group (or a session) of its own so that `signalGroup`
// reaches its descendants. Its life is tied to this process's: it gets SIGKILL when this process ends,
// however it ends (children are made by one thread that lives as long as the process, as the
// parent-death signal follows the thread). A child leading its own group is recorded in the
// ChildGroupRecord, so that what a killed run left of its group is ended by the next run, and
// a child given an environment of its own gets the run's mark in it (RunMark).
// A program that cannot be run (missing, not executable, not a valid binary, a bad working
// directory) makes spawnProcess throw SpawnError carrying the errno value.
//
// The exit is observed through a pidfd: `wait()` suspends until the child ends, reaps it and
// gives its ExitStatus. `stop()` sends SIGTERM, waits up to a grace period, then SIGKILL, and
// reaps. A ChildProcess is always owned: destroying one whose child was not yet reaped kills
// it (SIGKILL) and reaps it, so nothing is ever left running or left a zombie.
//
// This process ignores SIGPIPE from the first spawn on (set once, process-wide), so that a
// write to a child that has gone away fails with EPIPE instead of killing the agent.
//
// Threading: a ChildProcess is used from one strand (or one coroutine chain) at a time, like
// the Asio objects it holds; `pid()` and `exitStatus()` may be read from any thread.
// Awaitables resume on the awaiting coroutine's executor.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::kit {

// What one of the child's standard descriptors is connected to.
enum class Stdio {
  pipe,     // a pipe whose other end this process reads or writes
  inherit,  // this process's own descriptor
  null,     // /dev/null
};

struct ChildStdio {
  Stdio input = Stdio::pipe;
  Stdio output = Stdio::pipe;
  Stdio error = Stdio::pipe;
};

enum class ProcessGroup {
  inherit,  // the child stays in this process's group
  own,      // the child leads a new group whose id is its pid
  session,  // the child leads a new session, and so a new group whose id is its pid
};

struct SpawnOptions {
  std::string executable;                 // absolute path of the program
  // When set, the program started is this open file (an O_PATH or read-only descriptor of it),
  // not whatever `executable` names by then; `executable` stays argv[0] and names it in
  // errors. The exec closes it: the program keeps no descriptor of its own file. So it must
  // be a file the kernel starts without reading it again by name (a binary): a script's
  // interpreter could not read it (the start fails with ENOENT); start the interpreter, held,
  // with the script's path instead. The caller keeps its own.
  int executableDescriptor = -1;
  std::vector<std::string> arguments;     // argv[1...]; argv[0] is `executable`
  std::optional<std::map<std::string, std::string>> environment;  // the whole environment
  std::optional<std::filesystem::path> workingDirectory;
  ChildStdio stdio;
  // When set, the child's standard input is a copy of this descriptor (an opened file the
  // child reads as /proc/self/fd/0) and stdio.input is ignored; the caller keeps its own.
  int inputDescriptor = -1;
  // The same for standard output and error (stdio.output, stdio.error ignored): a pipe both
  // streams share, or a pseudo-terminal's slave side.
  int outputDescriptor = -1;
  int errorDescriptor = -1;
  // With ProcessGroup::session: standard input (a terminal) becomes the new session's
  // controlling terminal before the program runs, so that a hang-up that comes at once
  // already reaches the child (SIGHUP).
  bool controllingTerminal = false;
  ProcessGroup processGroup = ProcessGroup::inherit;
  std::shared_ptr<Clock> clock;           // times stop()'s grace period; default RealClock
};

// The program could not be started. `code()` is the errno value (ENOENT for a missing
// program, EACCES for one that is not executable, ENOEXEC for a file that is no program).
class SpawnError : public std::runtime_error {
 public:
  SpawnError(std::string executable, int code, std::string_view step);
  const std::string& executable() const noexcept { return executable_; }
  int code() const noexcept { return code_; }
  // The system's text for `code()` ("No such file or directory").
  std::string reason() const;

 private:
  std::string executable_;
  int code_;
};

struct ExitStatus {
  enum class Kind {
    exited,    // `value` is the exit code
    signaled,  // `value` is the signal number
    unknown,   // the child was reaped elsewhere (for example with SIGCHLD ignored)
  };
  Kind kind = Kind::unknown;
  int value = -1;

  bool succeeded() const noexcept { return kind == Kind::exited && value == 0; }
  // The exit code, or the signal number for a killed child (-1 when unknown).
  int terminationStatus() const noexcept { return value; }
  // The status a shell reports: the exit code, or 128 + the signal number.
  int shellStatus() const noexcept { return kind == Kind::signaled ? 128 + value : value; }
  std::string description() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  static constexpr std::chrono::milliseconds kDefaultStopGrace{2000};

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool ownsProcessGroup() const noexcept { return ownGroup_; }

  // This process's ends of the pipes (empty for a descriptor that is not a pipe). Owners may
  // move them out; resetting `standardInput()` closes the child's input (end of file).
  std::optional<Pipe>& standardInput() noexcept { return stdin_; }
  std::optional<Pipe>& standardOutput() noexcept { return stdout_; }
  std::optional<Pipe>& standardError() noexcept { return stderr_; }

  // Suspends until the child has ended, reaps it and gives its status; at once when it has
  // already been reaped. Several coroutines may wait.
  Awaitable<ExitStatus> wait();
  // The status when the child has been reaped (by wait, stop or a successful tryReap).
  std::optional<ExitStatus> exitStatus() const;
  // Reaps the child if it has ended, without waiting.
  std::optional<ExitStatus> tryReap();

  // Sends `signal` to the child; nothing once it has been reaped (its pid may be reused).
  void signal(int signal) noexcept;
  // Sends `signal` to the child's process group (the child itself without a group of its own).
  void signalGroup(int signal) noexcept;

  // SIGTERM (to the group when the child leads one), up to `grace` for the child to end, then
  // SIGKILL; reaps and gives the status.
  Awaitable<ExitStatus> stop(std::chrono::nanoseconds grace = kDefaultStopGrace);

 private:
  friend std::shared_ptr<ChildProcess> spawnProcess(const Executor&, SpawnOptions);
  ChildProcess(const Executor& executor, pid_t pid, int pidfd, bool ownGroup, std::shared_ptr<Clock> clock);
  void killAndReapBlocking() noexcept;

  Executor executor_;
  pid_t pid_;
  bool ownGroup_;
  std::shared_ptr<Clock> clock_;
  Pipe pidfd_;
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
  mutable std::mutex mutex_;  // guards status_ and the reaping itself
  std::optional<ExitStatus> status_;
};

// Starts a child. Throws SpawnError when it cannot be started; nothing is left behind then.
std::shared_ptr<ChildProcess> spawnProcess(const Executor& executor, SpawnOptions options);

// Reads the next chunk from a pipe: the bytes, or nullopt at end of file. A read error other
// than end of file is thrown as boost::system::system_error.
Awaitable<std::optional<std::string>> readChunk(ChildProcess::Pipe& pipe, std::size_t maxBytes = 64 * 1024);

}  // namespace mobrel::kit
