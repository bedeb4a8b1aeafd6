#include "connectors/pi-hermes/turn_process.hpp"

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <mutex>
#include <optional>
#include <utility>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mobrel::connectors::pihermes {

namespace asio = boost::asio;
using kit::Awaitable;

namespace {

// waitid's id type for a pidfd (older C library headers lack the name).
constexpr auto kPidfdIdType = static_cast<idtype_t>(3);

class TurnSubprocess final : public TurnProcessHandle, public std::enable_shared_from_this<TurnSubprocess> {
 public:
  TurnSubprocess(std::shared_ptr<kit::ChildProcess> child, TurnSubprocessLauncher::Options options,
                 TurnOutputCallback onOutput, TurnExitCallback onExit)
      : child_(std::move(child)),
        options_(std::move(options)),
        strand_(kit::makeStrand(options_.executor)),
        onOutput_(std::move(onOutput)),
        onExit_(std::move(onExit)) {
    if (child_->standardOutput()) pipe_.emplace(std::move(*child_->standardOutput()));
    child_->standardOutput().reset();
    // A pidfd of our own tells of the exit without reaping: the child's pid, which is its
    // group's id, stays taken until the child is reaped, and that waits for the last group
    // kill, so no kill can reach a group that reused the id.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child_->pid(), 0));
    if (fd >= 0) exitFd_.emplace(strand_, fd);
  }

  void begin() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, readLoop(self), asio::detached);
    asio::co_spawn(strand_, waitLoop(self), asio::detached);
  }

  void interrupt() override {
    const auto stop = beginStop();
    if (!stop.signal) return;
    child_->signal(options_.interruptSignal);
    if (stop.scheduleKill) scheduleKill();
  }

  void terminate() override {
    const auto stop = beginStop();
    if (!stop.signal) return;
    child_->signalGroup(SIGTERM);
    if (stop.scheduleKill) scheduleKill();
  }

  Awaitable<void> waitUntilReported() override { co_await reported_.wait(); }

 private:
  struct Stop {
    bool signal = false;
    bool scheduleKill = false;
  };

  // The group kill is marked pending before the first signal goes out: a child that ends at
  // that signal must not be reaped before the kill after the grace, which also reaches what
  // it left behind.
  Stop beginStop() {
    std::lock_guard lock(mutex_);
    if (status_) return {};
    if (killScheduled_) return {.signal = true};
    killScheduled_ = true;
    killPending_ = true;
    return {.signal = true, .scheduleKill = true};
  }

  // SIGKILL to the group once the grace has passed: to the child when it is still there, and
  // to whatever of the turn it left behind when it ended in time (a tool's process that
  // ignores SIGTERM), so nothing of a stopped turn lives on. Until then the child is not
  // reaped.
  void scheduleKill() {
    auto self = shared_from_this();
    auto body = [self]() -> Awaitable<void> {
      try {
        co_await self->options_.clock->sleep(self->options_.killGrace);
      } catch (const std::exception&) {
      }
      // Nothing once the child was reaped (the id may then belong to someone else).
      self->child_->signalGroup(SIGKILL);
      {
        std::lock_guard lock(self->mutex_);
        self->killPending_ = false;
      }
      self->reapIfDone();
    };
    asio::co_spawn(strand_, std::move(body), asio::detached);
  }

  static Awaitable<void> readLoop(std::shared_ptr<TurnSubprocess> self) {
    try {
      while (self->pipe_ && self->pipe_->is_open()) {
        auto chunk = co_await kit::readChunk(*self->pipe_);
        if (!chunk) break;
        if (!chunk->empty() && self->onOutput_) self->onOutput_(*chunk);
      }
    } catch (const std::exception&) {
      // A closed pipe (the forced end) or a read error: the output has ended either way.
    }
    self->markEOF();
  }

  // The child's end, seen without reaping it when a pidfd is at hand: its status and whether a
  // signal ended it.
  static Awaitable<std::pair<std::int32_t, bool>> exited(std::shared_ptr<TurnSubprocess> self) {
    if (self->exitFd_) {
      auto [error] = co_await self->exitFd_->async_wait(asio::posix::descriptor_base::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
      siginfo_t info{};
      if (!error && ::waitid(kPidfdIdType, static_cast<id_t>(self->exitFd_->native_handle()), &info, WEXITED | WNOWAIT) == 0) {
        const bool signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        if (signaled || info.si_code == CLD_EXITED) co_return std::pair{static_cast<std::int32_t>(info.si_status), signaled};
      }
    }
    kit::ExitStatus status;
    try {
      status = co_await self->child_->wait();
    } catch (const std::exception&) {
      status = {};
    }
    co_return std::pair{static_cast<std::int32_t>(status.terminationStatus()), status.kind == kit::ExitStatus::Kind::signaled};
  }

  static Awaitable<void> waitLoop(std::shared_ptr<TurnSubprocess> self) {
    const auto [status, signaled] = co_await exited(self);
    {
      std::lock_guard lock(self->mutex_);
      self->status_ = status;
    }
    // A child that died of a signal may leave its own children behind.
    if (signaled) self->child_->signalGroup(SIGKILL);
    self->reportIfDone();
    if (self->isReported()) co_return;
    try {
      co_await self->options_.clock->sleep(self->options_.eofGrace);
    } catch (const std::exception&) {
    }
    if (self->isReported()) co_return;
    // Something of the turn still holds the output open: end it and the stream with it.
    self->child_->signalGroup(SIGKILL);
    boost::system::error_code ignored;
    if (self->pipe_) self->pipe_->close(ignored);
    self->markEOF();
  }

  bool isReported() const {
    std::lock_guard lock(mutex_);
    return reportedFlag_;
  }

  void markEOF() {
    {
      std::lock_guard lock(mutex_);
      eof_ = true;
    }
    reportIfDone();
  }

  void reportIfDone() {
    std::int32_t status;
    {
      std::lock_guard lock(mutex_);
      if (reportedFlag_ || !eof_ || !status_) return;
      reportedFlag_ = true;
      status = *status_;
    }
    auto onExit = std::move(onExit_);
    onExit_ = nullptr;
    onOutput_ = nullptr;
    if (onExit) onExit(status);
    reported_.set();
    reapIfDone();
  }

  // Reaps the child once its exit is reported and no group kill is still to come.
  void reapIfDone() {
    {
      std::lock_guard lock(mutex_);
      if (!reportedFlag_ || killPending_ || reaped_) return;
      reaped_ = true;
    }
    (void)child_->tryReap();
    boost::system::error_code ignored;
    if (exitFd_) exitFd_->close(ignored);
  }

  std::shared_ptr<kit::ChildProcess> child_;
  TurnSubprocessLauncher::Options options_;
  kit::Strand strand_;
  std::optional<kit::ChildProcess::Pipe> pipe_;    // touched on strand_
  std::optional<kit::ChildProcess::Pipe> exitFd_;  // the child's pidfd; touched on strand_
  TurnOutputCallback onOutput_;                     // touched on strand_
  TurnExitCallback onExit_;                         // touched on strand_
  kit::AsyncEvent reported_;
  mutable std::mutex mutex_;
  bool eof_ = false;
  std::optional<std::int32_t> status_;
  bool reportedFlag_ = false;
  bool killScheduled_ = false;
  bool killPending_ = false;
  bool reaped_ = false;
};

}  // namespace

TurnSubprocessLauncher::TurnSubprocessLauncher(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = kit::RealClock::shared();
}

std::shared_ptr<TurnProcessHandle> TurnSubprocessLauncher::launch(const TurnLaunchRequest& request,
                                                                  TurnOutputCallback onOutput, TurnExitCallback onExit) {
  auto child = kit::spawnProcess(options_.executor,
                                 kit::SpawnOptions{
                                     .executable = request.executable,
                                     .arguments = request.arguments,
                                     .environment = request.environment,
                                     .workingDirectory = std::filesystem::path(request.workingDirectory),
                                     .stdio = {.input = kit::Stdio::null, .output = kit::Stdio::pipe, .error = kit::Stdio::null},
                                     .processGroup = kit::ProcessGroup::own,
                                     .clock = options_.clock,
                                 });
  auto process = std::make_shared<TurnSubprocess>(std::move(child), options_, std::move(onOutput), std::move(onExit));
  process->begin();
  return process;
}

std::string TurnSubprocessLauncher::describeLaunchError(const std::exception& error) {
  if (const auto* spawn = dynamic_cast<const kit::SpawnError*>(&error)) return spawn->reason();
  return error.what();
}

}  // namespace mobrel::connectors::pihermes
