// Polls an agent's SessionSnapshotSource every few seconds, merges the answer into the task
// store (as a whole-list synchronisation of its source) and keeps a short status text for the
// host: not read yet, how many tasks the last read found, or why reading failed.
//
// Also SessionFormatting: the clipping, project naming and project lists shared by the
// session-based connectors.
//
// The observer's state is behind a mutex; polls never overlap and run in the order they were
// scheduled (each waits for the previous one). The source is read on a thread of its own so
// that neither the observer nor the store waits on files. The poll loop holds the observer
// weakly: dropping the last reference ends it at its next pass.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/dispatch/session_snapshot_source.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/snapshot.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

class TaskStore;

namespace SessionFormatting {

inline constexpr std::chrono::seconds recentWindow{604800};
inline constexpr std::chrono::seconds idleAfter{86400};
inline constexpr std::size_t titleLimit = 80;
inline constexpr std::size_t messageLimit = 500;
inline constexpr std::size_t textLimit = 2000;

// Trimmed, then cut to `limit` user-perceived characters (no ellipsis).
std::string clipped(std::string_view text, std::size_t limit);
// The folder's last component ("app" for "/Users/me/app/"); empty for "" and "/".
std::string projectName(std::string_view path);
// One project per distinct non-empty projectPath, newest activity first.
std::vector<protocol::Project> projects(const std::vector<protocol::TaskRecord>& tasks, const std::string& agentId);

}  // namespace SessionFormatting

// "Codex", "Claude", "Hermes", "Pi", "OpenClaw", "Agent", "DeepSeek Harness".
std::string_view sessionSourceDisplayName(protocol::TaskSource source);

class SessionObserver : public std::enable_shared_from_this<SessionObserver> {
 public:
  static constexpr int failureThreshold = 3;
  static constexpr std::chrono::seconds pollInterval{3};

  using Provider = std::function<std::shared_ptr<SessionSnapshotSource>()>;
  using Interval = std::function<Awaitable<Clock::Duration>()>;
  using StatusObserver = std::function<void(const std::string&)>;

  struct Options {
    protocol::TaskSource source;
    std::shared_ptr<TaskStore> store;
    Provider provider;
    Interval interval;
    StatusObserver statusObserver;
    std::shared_ptr<Clock> clock;
    Executor executor;
  };

  static std::shared_ptr<SessionObserver> create(Options options);
  ~SessionObserver();

  std::string statusText() const;
  int consecutiveFailures() const;
  // Starts the poll loop unless it runs; the first poll is scheduled at once.
  void start();
  // Stops the loop; a poll already running finishes and reports as usual.
  void stop();
  bool isRunning() const;
  // Runs one poll after any already scheduled, and returns when it is done.
  Awaitable<void> refresh();
  // One poll, not serialised with the others (the loop and refresh() go through the queue).
  Awaitable<void> poll();

 private:
  explicit SessionObserver(Options options);
  Awaitable<void> schedulePoll();
  void setStatus(std::string text);

  const protocol::TaskSource source_;
  const std::shared_ptr<TaskStore> store_;
  const Provider provider_;
  const Interval interval_;
  const StatusObserver statusObserver_;
  const std::shared_ptr<Clock> clock_;
  const Executor executor_;

  mutable std::mutex mutex_;
  std::string statusText_;
  int consecutiveFailures_ = 0;
  std::optional<SpawnedTask<void>> loop_;
  std::optional<SpawnedTask<void>> tail_;
};

}  // namespace mobrel::kit
