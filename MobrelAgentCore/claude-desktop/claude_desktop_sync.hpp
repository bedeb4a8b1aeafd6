// Which phone-started Claude Code tasks the desktop shell hands over to the Claude desktop
// application, and when; and the record of hand-overs made so far ("claude-desktop-sync.json"
// in the agent's state directory, replaced whole on every change). Times are compared as
// ISO 8601 texts (UTC, whole seconds). Plain values: the caller owns the record and uses it
// from one place at a time.
#pragma once

#include "MobrelProtocol/task_record.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::core {

class ClaudeDesktopSyncRecord {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr int maxAttempts = 3;
  static constexpr std::chrono::seconds retryInterval{600};
  static constexpr std::size_t defaultLimit = 500;

  struct Entry {
    std::string taskId;
    int attempts = 0;
    std::string lastAttemptAt;
    bool done = false;
    bool operator==(const Entry&) const = default;
  };

  // $XDG_DATA_HOME/Mobrel/claude-desktop-sync.json
  static std::filesystem::path defaultURL();

  // Loads the file when given: a missing or unreadable one is an empty record; one that does
  // not decode is an empty record with loadFailed (logged; the next save replaces it).
  explicit ClaudeDesktopSyncRecord(std::optional<std::filesystem::path> url);

  bool shouldAttempt(const std::string& taskId, Time now) const;
  bool hasAttempted(const std::string& taskId) const;
  std::vector<std::string> pendingTaskIds() const;
  void recordAttempt(const std::string& taskId, Time now);
  void markDone(const std::string& taskId, Time now);

  bool loadFailed() const noexcept { return loadFailed_; }
  const std::map<std::string, Entry>& entries() const noexcept { return entries_; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  void save();
  std::optional<std::filesystem::path> url_;
  std::size_t limit_ = defaultLimit;
  std::map<std::string, Entry> entries_;
  bool loadFailed_ = false;
};

struct ClaudeDesktopSync {
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds passInterval{60};
  static constexpr std::chrono::seconds lookback{86400};
  static constexpr std::size_t batchSize = 3;

  // Claude tasks at rest, started within the last day and after `since`, with a resume link,
  // not done and due for an attempt; by start time, then id.
  static std::vector<protocol::TaskRecord> candidates(const std::vector<protocol::TaskRecord>& tasks, Time since, Time now,
                                                      const ClaudeDesktopSyncRecord& record);
  // The first three tasks never attempted, in the given order.
  static std::vector<protocol::TaskRecord> unattempted(const std::vector<protocol::TaskRecord>& tasks,
                                                       const ClaudeDesktopSyncRecord& record);
  static bool isSyncableStatus(protocol::TaskStatus status);
  static bool shouldRunPass(bool enabled, bool force, bool busy, double secondsSinceLastPass);
};

}  // namespace mobrel::core
