#include "MobrelAgentCore/terminals/terminal_sessions.hpp"

#include "MobrelAgentCore/terminals/terminal_shell.hpp"
#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"
#include "MobrelAgentCore/workspace/workspace_files.hpp"
#include "MobrelProtocol/terminal_cipher.hpp"
#include "platform/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>

namespace mobrel::core {

namespace asio = boost::asio;
using protocol::WorkspaceError;
using protocol::WorkspaceFailure;

namespace {

// Passes the new terminal from the blocking spawn to the waiting creation; a terminal that
// arrives after its creation gave up is hung up at once.
class SpawnHandoff {
 public:
  void deliver(const std::shared_ptr<PseudoTerminal>& terminal) {
    {
      std::lock_guard guard(lock_);
      if (!abandoned_) {
        delivered_ = terminal;
        return;
      }
    }
    terminal->hangUp();
    throw boost::system::system_error(asio::error::operation_aborted);  // nobody awaits this any more
  }
  void abandon() {
    std::shared_ptr<PseudoTerminal> taken;
    {
      std::lock_guard guard(lock_);
      abandoned_ = true;
      taken = std::move(delivered_);
    }
    if (taken) taken->hangUp();
  }

 private:
  std::mutex lock_;
  bool abandoned_ = false;
  std::shared_ptr<PseudoTerminal> delivered_;
};

std::int64_t millisecondsSince1970(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

TerminalSessions::TerminalSessions(kit::Executor executor, PseudoTerminalFactory factory,
                                   std::shared_ptr<WorkspaceBlockingExecutor> blocking, Configuration configuration,
                                   WallClock now, ShellClosure shell, EnvironmentClosure environment)
    : strand_(kit::makeStrand(executor)),
      executor_(std::move(executor)),
      factory_(std::move(factory)),
      blocking_(std::move(blocking)),
      configuration_(configuration),
      now_(std::move(now)),
      shell_(std::move(shell)),
      environment_(std::move(environment)) {}

WorkspaceFailure TerminalSessions::failureForSpawnError(const std::exception& error, const std::string& directory) {
  (void)directory;
  if (const auto* pty = dynamic_cast<const PseudoTerminalError*>(&error)) {
    const int code = pty->code();
    if (pty->step() == "spawn" && (code == EPERM || code == ENOENT || code == EACCES || code == ENOTDIR)) {
      if (auto failure = WorkspaceFiles::failureForErrno(code)) return *failure;
    }
  }
  return WorkspaceFailure{.code = WorkspaceFailure::Code::failed, .detail = "spawn"};
}

void TerminalSessions::reportLiveCount() {
  const int count = static_cast<int>(live_.size());
  if (lastReported_ && *lastReported_ == count) return;
  lastReported_ = count;
  if (observer_) observer_(count);
}

void TerminalSessions::removeExitMark(const std::string& id) {
  std::lock_guard guard(exitMarksLock_);
  exitMarks_.erase(id);
}

std::optional<bool> TerminalSessions::hasExited(const std::string& id) const {
  std::lock_guard guard(exitMarksLock_);
  const auto found = exitMarks_.find(id);
  if (found == exitMarks_.end()) return std::nullopt;
  return found->second;
}

kit::Awaitable<void> TerminalSessions::setObserver(std::function<void(int)> observer) {
  auto body = [self = shared_from_this(), observer = std::move(observer)]() mutable -> kit::Awaitable<void> {
    self->observer_ = std::move(observer);
    self->lastReported_ = static_cast<int>(self->live_.size());
    if (self->observer_) self->observer_(*self->lastReported_);
    co_return;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<int> TerminalSessions::liveCount() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<int> { co_return static_cast<int>(self->live_.size()); };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<std::vector<protocol::TerminalSessionInfo>> TerminalSessions::list() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<std::vector<protocol::TerminalSessionInfo>> {
    std::vector<std::shared_ptr<TerminalSession>> taken;
    for (const auto& [id, session] : self->sessions_) taken.push_back(session);
    std::vector<protocol::TerminalSessionInfo> infos;
    for (const auto& session : taken) infos.push_back(co_await session->info());
    std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
      return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
    });
    co_return infos;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<std::shared_ptr<TerminalSession>> TerminalSessions::session(std::string id) {
  auto body = [self = shared_from_this(), id = std::move(id)]() -> kit::Awaitable<std::shared_ptr<TerminalSession>> {
    const auto found = self->sessions_.find(id);
    co_return found == self->sessions_.end() ? nullptr : found->second;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<std::string> TerminalSessions::create(std::string cwd, std::int64_t cols, std::int64_t rows) {
  auto body = [self = shared_from_this(), cwd = std::move(cwd), cols, rows]() -> kit::Awaitable<std::string> {
    if (!protocol::TerminalLimits::inDimension(cols) || !protocol::TerminalLimits::inDimension(rows))
      throw WorkspaceError(WorkspaceFailure::Code::invalid);
    const std::string directory = WorkspaceFiles::normalizePath(cwd);
    if (static_cast<int>(self->live_.size()) + self->creating_ >= self->configuration_.maxSessions)
      throw WorkspaceError(WorkspaceFailure::Code::failed, "too many terminals");
    ++self->creating_;
    const std::int64_t epoch = self->epoch_;
    const std::string shellPath = self->shell_();
    auto environment = self->environment_(shellPath);
    const std::string title = TerminalShell::displayName(shellPath, TerminalShell::Flavor::posix);
    const auto launch = TerminalShell::launch(shellPath, directory, static_cast<std::uint16_t>(cols),
                                              static_cast<std::uint16_t>(rows), std::move(environment),
                                              TerminalShell::Flavor::posix);
    auto handoff = std::make_shared<SpawnHandoff>();
    std::shared_ptr<PseudoTerminal> terminal;
    try {
      auto factory = self->factory_;
      terminal = co_await self->blocking_->run([factory, launch, directory, handoff]() -> std::shared_ptr<PseudoTerminal> {
        WorkspaceFiles::requireDirectory(directory);
        std::shared_ptr<PseudoTerminal> made;
        try {
          made = factory(launch);
        } catch (const std::exception& error) {
          throw WorkspaceError(TerminalSessions::failureForSpawnError(error, directory));
        }
        handoff->deliver(made);
        return made;
      });
    } catch (const WorkspaceError&) {
      handoff->abandon();
      --self->creating_;
      throw;
    } catch (...) {
      handoff->abandon();
      --self->creating_;
      throw WorkspaceError(WorkspaceFailure::Code::failed);
    }
    if (self->epoch_ != epoch) {
      terminal->hangUp();
      --self->creating_;
      throw WorkspaceError(WorkspaceFailure::Code::failed);
    }
    std::string id = protocol::TerminalCipher::makeToken();
    protocol::TerminalSessionInfo info{.id = id,
                                       .title = title,
                                       .cwd = directory,
                                       .cols = cols,
                                       .rows = rows,
                                       .createdAt = millisecondsSince1970(self->now_()),
                                       .exited = std::nullopt};
    auto session = TerminalSession::make(self->executor_, id, std::move(info), terminal,
                                         static_cast<std::size_t>(self->configuration_.replayBytes),
                                         self->configuration_.coalesce, self->now_);
    self->sessions_[id] = session;
    self->live_.insert(id);
    {
      std::lock_guard guard(self->exitMarksLock_);
      self->exitMarks_[id] = false;
    }
    self->startReaper();
    self->reportLiveCount();
    std::weak_ptr<TerminalSessions> weak = self;
    co_await session->start([weak, id]() -> kit::Awaitable<void> {
      if (auto registry = weak.lock()) co_await registry->forget(id);
    });
    platform::log("terminal")->info("手机开了一个终端，现有 {} 个", self->live_.size());
    --self->creating_;
    co_return id;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> TerminalSessions::forget(std::string id) {
  auto body = [self = shared_from_this(), id = std::move(id)]() -> kit::Awaitable<void> {
    {
      std::lock_guard guard(self->exitMarksLock_);
      if (const auto found = self->exitMarks_.find(id); found != self->exitMarks_.end()) found->second = true;
    }
    self->live_.erase(id);
    self->reportLiveCount();
    co_return;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> TerminalSessions::close(std::string id) {
  auto body = [self = shared_from_this(), id = std::move(id)]() -> kit::Awaitable<void> {
    const auto found = self->sessions_.find(id);
    if (found == self->sessions_.end()) throw WorkspaceError(WorkspaceFailure::Code::notFound);
    auto session = found->second;
    self->sessions_.erase(found);
    self->removeExitMark(id);
    self->live_.erase(id);
    self->reportLiveCount();
    self->stopReaperIfEmpty();
    co_await session->close();
    platform::log("terminal")->info("结束了一个手机终端，现有 {} 个", self->live_.size());
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> TerminalSessions::closeAll() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<void> {
    ++self->epoch_;
    auto taken = std::move(self->sessions_);
    self->sessions_.clear();
    self->live_.clear();
    {
      std::lock_guard guard(self->exitMarksLock_);
      self->exitMarks_.clear();
    }
    self->reportLiveCount();
    self->stopReaperIfEmpty();
    for (const auto& [id, session] : taken) co_await session->close();
    // They end for good: a job that ignores the hang-up (`nohup npm run dev &`) ends on SIGTERM
    // now, instead of holding the close (the agent's stop) until the sweep's kill.
    for (const auto& [id, session] : taken) session->pty()->terminate();
    // The sweeps run on threads of their own, all started above: waiting one after the other
    // takes as long as the slowest.
    for (const auto& [id, session] : taken) co_await session->pty()->waitSwept();
    if (!taken.empty()) platform::log("terminal")->info("结束了全部手机终端（{} 个）", taken.size());
  };
  return kit::onStrand(strand_, std::move(body));
}

void TerminalSessions::startReaper() {
  if (reaper_) return;
  reaper_ = std::make_shared<asio::steady_timer>(strand_);
  auto timer = reaper_;
  std::weak_ptr<TerminalSessions> weak = weak_from_this();
  const auto interval = configuration_.reapInterval;
  asio::co_spawn(
      strand_,
      [weak, timer, interval]() -> kit::Awaitable<void> {
        for (;;) {
          timer->expires_after(interval);
          const auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          if (error) co_return;  // cancelled: the reaper stopped
          auto self = weak.lock();
          if (!self || self->reaper_ != timer) co_return;
          co_await self->reapIdleOnStrand();
        }
      },
      asio::detached);
}

void TerminalSessions::stopReaperIfEmpty() {
  if (!sessions_.empty() || !reaper_) return;
  reaper_->cancel();
  reaper_.reset();
}

kit::Awaitable<void> TerminalSessions::reapIdle() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<void> { co_await self->reapIdleOnStrand(); };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> TerminalSessions::reapIdleOnStrand() {
  auto self = shared_from_this();
  const auto now = now_();
  int reaped = 0;
  std::vector<std::pair<std::string, std::shared_ptr<TerminalSession>>> snapshot(sessions_.begin(), sessions_.end());
  for (const auto& [id, session] : snapshot) {
    const auto idle = co_await session->idleSince();
    if (!idle) continue;
    const double seconds = std::chrono::duration<double>(now - *idle).count();
    if (seconds < configuration_.idleReap) continue;
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || found->second != session) continue;
    sessions_.erase(found);
    removeExitMark(id);
    live_.erase(id);
    co_await session->close();
    ++reaped;
  }
  if (reaped > 0) {
    reportLiveCount();
    platform::log("terminal")->info("回收了 {} 个没人用的手机终端", reaped);
    stopReaperIfEmpty();
  }
}

}  // namespace mobrel::core
