#include "connectors/pi-hermes/turn_process.hpp"

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <csignal>
#include <mutex>
#include <optional>

#include <signal.h>

namespace mobrel::connectors::pihermes {

namespace asio = boost::asio;
using kit::Awaitable;

namespace {

class TurnSubprocess final : public TurnProcessHandle, public std::enable_shared_from_this<TurnSubprocess> {
 public:
  TurnSubprocess(std::shared_ptr<kit::ChildProcess> child, TurnSubprocessLauncher::Options options,
                 TurnOutputCallback onOutput, TurnExitCallback onExit)
      : child_(std::move(child)),
        group_(child_->pid()),
        options_(std::move(options)),
        strand_(kit::makeStrand(options_.executor)),
        onOutput_(std::move(onOutput)),
        onExit_(std::move(onExit)) {
    if (child_->standardOutput()) pipe_.emplace(std::move(*child_->standardOutput()));
    child_->standardOutput().reset();
  }

  void begin() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, readLoop(self), asio::detached);
    asio::co_spawn(strand_, waitLoop(self), asio::detached);
  }

  void interrupt() override {
    if (hasExited()) return;
    child_->signal(options_.interruptSignal);
    scheduleKill();
  }

  void terminate() override {
    if (hasExited()) return;
    child_->signalGroup(SIGTERM);
    scheduleKill();
  }

  Awaitable<void> waitUntilReported() override { co_await reported_.wait(); }

 private:
  bool hasExited() const {
    std::lock_guard lock(mutex_);
    return status_.has_value();
  }

  // SIGKILL to the group once the grace has passed: to the child when it is still there, and
  // to whatever of the turn it left behind when it ended in time (a tool's process that
  // ignores SIGTERM), so nothing of a stopped turn lives on.
  void scheduleKill() {
    {
      std::lock_guard lock(mutex_);
      if (killScheduled_) return;
      killScheduled_ = true;
    }
    auto self = shared_from_this();
    auto body = [self]() -> Awaitable<void> {
      co_await self->options_.clock->sleep(self->options_.killGrace);
      if (!self->hasExited()) {
        self->child_->signalGroup(SIGKILL);
      } else {
        killGroup(self->group_);
      }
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

  static Awaitable<void> waitLoop(std::shared_ptr<TurnSubprocess> self) {
    kit::ExitStatus status;
    try {
      status = co_await self->child_->wait();
    } catch (const std::exception&) {
      status = {};
    }
    {
      std::lock_guard lock(self->mutex_);
      self->status_ = status.terminationStatus();
    }
    // A child that died of a signal may leave its own children behind.
    if (status.kind == kit::ExitStatus::Kind::signaled) killGroup(self->group_);
    self->reportIfDone();
    if (self->isReported()) co_return;
    try {
      co_await self->options_.clock->sleep(self->options_.eofGrace);
    } catch (const std::exception&) {
    }
    if (self->isReported()) co_return;
    // Something of the turn still holds the output open: end it and the stream with it.
    killGroup(self->group_);
    boost::system::error_code ignored;
    if (self->pipe_) self->pipe_->close(ignored);
    self->markEOF();
  }

  static void killGroup(pid_t group) {
    if (group > 0) (void)::kill(-group, SIGKILL);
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
  }

  std::shared_ptr<kit::ChildProcess> child_;
  pid_t group_;
  TurnSubprocessLauncher::Options options_;
  kit::Strand strand_;
  std::optional<kit::ChildProcess::Pipe> pipe_;  // touched on strand_
  TurnOutputCallback onOutput_;                   // touched on strand_
  TurnExitCallback onExit_;                       // touched on strand_
  kit::AsyncEvent reported_;
  mutable std::mutex mutex_;
  bool eof_ = false;
  std::optional<std::int32_t> status_;
  bool reportedFlag_ = false;
  bool killScheduled_ = false;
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
