// The registry of every phone terminal on the computer: creates a login shell on a
// pseudo-terminal for a directory the phone names, lists, closes one or all, notes exits,
// reaps sessions nobody watched for a day, caps live terminals at eight, and tells one
// observer the live count.
//
// An actor: operations run on the registry's strand and resume the caller on its own
// executor. Failures are protocol::WorkspaceError. The spawn runs on the blocking executor;
// a terminal whose creation has already failed (time-out, cancellation, a close-all meanwhile)
// is hung up on arrival, so it never survives.
#pragma once

#include "MobrelAgentCore/terminals/pseudo_terminal.hpp"
#include "MobrelAgentCore/terminals/terminal_session.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/terminal_records.hpp"
#include "MobrelProtocol/workspace_records.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mobrel::core {

class WorkspaceBlockingExecutor;

class TerminalSessions : public std::enable_shared_from_this<TerminalSessions> {
 public:
  struct Configuration {
    int maxSessions = protocol::TerminalLimits::maxSessions;
    int replayBytes = protocol::TerminalLimits::replayBytes;
    double idleReap = protocol::TerminalLimits::idleReapSeconds;
    std::chrono::milliseconds reapInterval{600'000};
    std::chrono::milliseconds coalesce{20};
  };
  using ShellClosure = std::function<std::string()>;
  using EnvironmentClosure = std::function<std::map<std::string, std::string>(const std::string& shellPath)>;

  TerminalSessions(kit::Executor executor, PseudoTerminalFactory factory,
                   std::shared_ptr<WorkspaceBlockingExecutor> blocking, Configuration configuration, WallClock now,
                   ShellClosure shell, EnvironmentClosure environment);

  // Installs the observer and tells it the current live count at once.
  kit::Awaitable<void> setObserver(std::function<void(int)> observer);
  kit::Awaitable<int> liveCount();
  // Every registered session, live or exited, by creation time, then id.
  kit::Awaitable<std::vector<protocol::TerminalSessionInfo>> list();
  kit::Awaitable<std::shared_ptr<TerminalSession>> session(std::string id);
  // Nothing for an unknown id. Safe from any thread without awaiting.
  std::optional<bool> hasExited(const std::string& id) const;
  kit::Awaitable<std::string> create(std::string cwd, std::int64_t cols, std::int64_t rows);
  kit::Awaitable<void> close(std::string id);
  // Closes every session and waits until every child's session has been swept.
  kit::Awaitable<void> closeAll();
  kit::Awaitable<void> reapIdle();

  // The failure a factory error maps to for `directory`.
  static protocol::WorkspaceFailure failureForSpawnError(const std::exception& error, const std::string& directory);

 private:
  kit::Awaitable<void> forget(std::string id);
  void reportLiveCount();
  void startReaper();
  void stopReaperIfEmpty();
  kit::Awaitable<void> reapIdleOnStrand();
  void removeExitMark(const std::string& id);

  kit::Strand strand_;
  kit::Executor executor_;
  PseudoTerminalFactory factory_;
  std::shared_ptr<WorkspaceBlockingExecutor> blocking_;
  Configuration configuration_;
  WallClock now_;
  ShellClosure shell_;
  EnvironmentClosure environment_;
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
  std::set<std::string> live_;
  int creating_ = 0;
  std::int64_t epoch_ = 0;
  std::shared_ptr<boost::asio::steady_timer> reaper_;
  std::function<void(int)> observer_;
  std::optional<int> lastReported_;

  mutable std::mutex exitMarksLock_;
  std::map<std::string, bool> exitMarks_;  // id -> exited, for hasExited off the strand
};

}  // namespace mobrel::core
