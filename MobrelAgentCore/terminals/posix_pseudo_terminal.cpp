#include "MobrelAgentCore/terminals/posix_pseudo_terminal.hpp"

#include "MobrelAgentCore/terminals/terminal_shell.hpp"

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "platform/process_tree.hpp"
#include "pty-helper/pty_helper.hpp"
#include "pty-helper/pty_trampoline.hpp"

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mobrel::core {

namespace {

constexpr std::size_t kReadChunk = 16384;
constexpr int kWriteWaitMs = 200;
constexpr int kSweepGroups = 1024;
// A session's processes end within milliseconds of the hang-up; a stop waits for the sweep.
constexpr auto kSweepPoll = std::chrono::milliseconds(20);

// Thread names are capped at 15 bytes on this system, so they drop the "mobrel.agent." part.
void nameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// The terminal's child is reaped by its wait thread, never awaited on a run loop; its owner
// still needs an executor for its exit descriptor, one that nothing ever runs.
kit::Executor reapingExecutor() {
  static auto* context = new boost::asio::io_context;  // never destroyed: children may outlive any scope
  return context->get_executor();
}

}  // namespace

PseudoTerminalError::PseudoTerminalError(std::string step, int code)
    : std::runtime_error(step + ": " + std::strerror(code)), step_(std::move(step)), code_(code) {}

void PseudoTerminalExit::set(std::int32_t code) {
  {
    std::lock_guard guard(lock_);
    if (code_) return;
    code_ = code;
  }
  event_.set();
}

std::optional<std::int32_t> PseudoTerminalExit::peek() const {
  std::lock_guard guard(lock_);
  return code_;
}

kit::Awaitable<std::int32_t> PseudoTerminalExit::value() const {
  if (auto code = peek()) co_return *code;
  co_await event_.wait();
  co_return *peek();
}

struct POSIXPseudoTerminal::State {
  std::shared_ptr<kit::ChildProcess> child;
  pid_t pid = -1;
  std::chrono::milliseconds sweepGrace = POSIXPseudoTerminal::kSweepGrace;
  int master = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::shared_ptr<PseudoTerminalOutput> output =
      std::make_shared<PseudoTerminalOutput>(std::numeric_limits<std::size_t>::max());

  std::mutex lock;  // closing, hungUp, pendingInput and every caller's use of master/wakeWrite
  bool closing = false;
  bool hungUp = false;
  std::size_t pendingInput = 0;

  // The serial write queue.
  std::mutex queueLock;
  std::condition_variable queueChanged;
  std::deque<TerminalBytes> jobs;
  bool writing = false;
  bool stopWriting = false;

  PseudoTerminalExit exit;
  PseudoTerminalExit swept;

  void readLoop();
  void writeLoop();
  void writeJob(const TerminalBytes& piece);
  void waitLoop();
  void sweep();
  void signalSession(std::initializer_list<int> signals);
};

void POSIXPseudoTerminal::State::readLoop() {
  nameThread("pty-read");
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    if (pty::pty_wait_readable(master, wakeRead) != 1) break;
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
      output->tryPush(TerminalBytes(buffer.begin(), buffer.begin() + n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR || errno == EAGAIN) continue;
    break;  // EIO once the child side is gone
  }
  {
    std::lock_guard guard(lock);
    closing = true;
  }
  // No write job may be between its check of `closing` and its write when the master closes.
  {
    std::unique_lock guard(queueLock);
    queueChanged.wait(guard, [&] { return jobs.empty() && !writing; });
    stopWriting = true;
  }
  queueChanged.notify_all();
  {
    std::lock_guard guard(lock);
    ::close(master);
    ::close(wakeRead);
    ::close(wakeWrite);
    master = wakeRead = wakeWrite = -1;
  }
  output->finish();
}

void POSIXPseudoTerminal::State::writeLoop() {
  nameThread("pty-write");
  std::unique_lock guard(queueLock);
  for (;;) {
    queueChanged.wait(guard, [&] { return !jobs.empty() || stopWriting; });
    if (jobs.empty()) return;
    TerminalBytes piece = std::move(jobs.front());
    jobs.pop_front();
    writing = true;
    guard.unlock();
    writeJob(piece);
    guard.lock();
    writing = false;
    queueChanged.notify_all();
  }
}

void POSIXPseudoTerminal::State::writeJob(const TerminalBytes& piece) {
  std::size_t offset = 0;
  while (offset < piece.size()) {
    int fd;
    {
      std::lock_guard guard(lock);
      if (closing) break;
      fd = master;
    }
    const ssize_t n = ::write(fd, piece.data() + offset, piece.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pty::pty_wait_writable(fd, kWriteWaitMs);
      continue;
    }
    break;
  }
  std::lock_guard guard(lock);
  pendingInput -= piece.size();
}

void POSIXPseudoTerminal::State::waitLoop() {
  nameThread("pty-wait");
  // Waits without reaping, then reaps through the child's owner, which takes its session off
  // the record of running groups.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const auto status = child->tryReap();
  exit.set(status && status->kind != kit::ExitStatus::Kind::unknown ? status->shellStatus() : 0);
}

void POSIXPseudoTerminal::State::signalSession(std::initializer_list<int> signals) {
  pid_t groups[kSweepGroups];
  const int n = pty::pty_session_process_groups(pid, groups, kSweepGroups);
  if (n < 0) {
    // Once the child is reaped its id may belong to someone else: then nothing is sent.
    if (exit.peek()) return;
    for (const int s : signals) ::kill(-pid, s);
    return;
  }
  for (int i = 0; i < n; ++i)
    for (const int s : signals) ::kill(-groups[i], s);
}

void POSIXPseudoTerminal::State::sweep() {
  nameThread("pty-sweep");
  signalSession({SIGHUP, SIGCONT});
  const auto deadline = std::chrono::steady_clock::now() + sweepGrace;
  bool remaining = true;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSweepPoll);
    if (!platform::sessionHasLiveProcess(pid)) {
      remaining = false;
      break;
    }
  }
  if (remaining) signalSession({SIGKILL});
  swept.set(0);
}

std::shared_ptr<POSIXPseudoTerminal> POSIXPseudoTerminal::spawn(const PseudoTerminalLaunch& launch,
                                                                const std::string& helperPath,
                                                                std::chrono::milliseconds sweepGrace) {
  // Releases whatever the steps so far acquired when a later one fails.
  struct Acquired {
    int master = -1, slave = -1, pipe[2] = {-1, -1};
    ~Acquired() {
      for (const int fd : {master, slave, pipe[0], pipe[1]})
        if (fd >= 0) ::close(fd);
    }
  } a;

  char slavePath[128];
  a.master = pty::pty_open_master(slavePath, sizeof slavePath);
  if (a.master < 0) throw PseudoTerminalError("open master", errno);
  const int flags = ::fcntl(a.master, F_GETFL);
  if (flags < 0 || ::fcntl(a.master, F_SETFL, flags | O_NONBLOCK) < 0) throw PseudoTerminalError("O_NONBLOCK", errno);
  a.slave = ::open(slavePath, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (a.slave < 0) throw PseudoTerminalError("open slave", errno);
  if (pty::pty_set_window_size(a.slave, launch.cols, launch.rows) < 0) throw PseudoTerminalError("TIOCSWINSZ", errno);
  if (pty::pty_cloexec_pipe(a.pipe) < 0) throw PseudoTerminalError("pipe", errno);

  std::vector<std::string> arguments{pty::PTYTrampoline::argument, launch.executable};
  arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
  // Through the one spawner of the agent's children: the shell dies with the agent and its
  // session is recorded, so that a killed agent's terminal does not outlive it. The child
  // leads a session of its own with the slave side as its controlling terminal (descriptors
  // 0, 1 and 2 only) before anything runs in it, so that a hang-up right after the start
  // ends it with SIGHUP, where the trampoline would have found the terminal gone.
  std::shared_ptr<kit::ChildProcess> child;
  try {
    child = kit::spawnProcess(reapingExecutor(), {.executable = helperPath,
                                                  .arguments = std::move(arguments),
                                                  .environment = launch.environment,
                                                  .workingDirectory = std::filesystem::path(launch.directory),
                                                  .inputDescriptor = a.slave,
                                                  .outputDescriptor = a.slave,
                                                  .errorDescriptor = a.slave,
                                                  .controllingTerminal = true,
                                                  .processGroup = kit::ProcessGroup::session});
  } catch (const kit::SpawnError& error) {
    if (error.code() == ENOENT && ::access(helperPath.c_str(), X_OK) != 0) throw PseudoTerminalError("trampoline", ENOENT);
    throw PseudoTerminalError("spawn", error.code());
  }

  auto state = std::make_shared<State>();
  state->child = std::move(child);
  state->pid = state->child->pid();
  state->sweepGrace = sweepGrace;
  state->master = std::exchange(a.master, -1);
  state->wakeRead = std::exchange(a.pipe[0], -1);
  state->wakeWrite = std::exchange(a.pipe[1], -1);
  std::thread([state] { state->readLoop(); }).detach();
  std::thread([state] { state->waitLoop(); }).detach();
  std::thread([state] { state->writeLoop(); }).detach();
  return std::make_shared<POSIXPseudoTerminal>(std::move(state));  // `a` closes the slave
}

POSIXPseudoTerminal::POSIXPseudoTerminal(std::shared_ptr<State> state) : state_(std::move(state)) {}

POSIXPseudoTerminal::~POSIXPseudoTerminal() {
  // Only the output goes: later chunks are refused and the queued ones are dropped.
  state_->output->finish();
  while (state_->output->tryPop()) {
  }
}

std::int32_t POSIXPseudoTerminal::pid() const { return state_->pid; }

PseudoTerminalOutput& POSIXPseudoTerminal::output() { return *state_->output; }

bool POSIXPseudoTerminal::write(const TerminalBytes& bytes) {
  if (bytes.empty()) return true;
  {
    std::lock_guard guard(state_->lock);
    if (state_->closing) return true;
    if (state_->pendingInput + bytes.size() > PseudoTerminalLimits::pendingInput) return false;
    state_->pendingInput += bytes.size();
  }
  {
    std::lock_guard guard(state_->queueLock);
    state_->jobs.push_back(bytes);
  }
  state_->queueChanged.notify_all();
  return true;
}

void POSIXPseudoTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard guard(state_->lock);
  if (!state_->closing) pty::pty_set_window_size(state_->master, cols, rows);
}

void POSIXPseudoTerminal::hangUp() {
  bool already;
  {
    std::lock_guard guard(state_->lock);
    if (!state_->closing) {
      const std::uint8_t wake = 1;
      [[maybe_unused]] const auto written = ::write(state_->wakeWrite, &wake, 1);
    }
    already = std::exchange(state_->hungUp, true);
  }
  if (already) return;
  std::thread([state = state_] { state->sweep(); }).detach();
}

void POSIXPseudoTerminal::terminate() {
  hangUp();
  state_->signalSession({SIGTERM, SIGCONT});
}

kit::Awaitable<void> POSIXPseudoTerminal::waitSwept() { co_await state_->swept.value(); }

kit::Awaitable<std::int32_t> POSIXPseudoTerminal::waitExit() { co_return co_await state_->exit.value(); }

std::optional<PseudoTerminalFactory> PseudoTerminals::posixFactory(const std::string& helperPath) {
  if (pty::pty_spawn_setsid_flag() == 0 || !TerminalShell::isExecutableFile(helperPath)) return std::nullopt;
  return PseudoTerminalFactory([helperPath](const PseudoTerminalLaunch& launch) -> std::shared_ptr<PseudoTerminal> {
    return POSIXPseudoTerminal::spawn(launch, helperPath);
  });
}

}  // namespace mobrel::core
