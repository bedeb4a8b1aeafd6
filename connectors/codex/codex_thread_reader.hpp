// The user's recent Codex threads and projects, read from Codex's own databases in the Codex
// home: the newest "state_<n>.sqlite" (tables threads, projects, project_roots) and the newest
// "thread_history_<n>.sqlite" (thread_turns, thread_items). Read only; each read opens its
// own read-only handles and drops them. Every call is synchronous and blocks on the disk:
// run it on the blocking pool. Safe from any thread (the reader is a plain value).
#pragma once

#include "MobrelConnectorKit/dispatch/session_snapshot_source.hpp"
#include "MobrelProtocol/snapshot.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/codex/codex_paths.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mobrel::connectors::codex {

// Where each thread's last agent message stood at the previous read, so that the readers made
// one after the other for a Codex home need not search a thread whose items did not change:
// when a thread's last agent message lies far back, finding it walks the thread's whole
// history (Codex's databases have no index by item type). A thread counts as unchanged while
// the newest rollout ordinal and the newest update ordinal of its items stay the same; the
// remembered item is read again each time, so a change to its own text is always seen. Safe
// from any thread.
class CodexAgentMessageMemo {
 public:
  struct Entry {
    std::optional<std::int64_t> newestOrdinal;  // MAX(rollout_ordinal) of the thread's items
    std::optional<std::int64_t> newestUpdate;   // MAX(updated_at_ordinal)
    std::optional<std::int64_t> messageOrdinal;  // the last agent message's rollout ordinal; none: no such item
    bool operator==(const Entry&) const = default;
  };
  using Entries = std::unordered_map<std::string, Entry>;  // by thread id

  // The entry of `threadId` from the last read of `historyDatabase`.
  std::optional<Entry> find(const std::filesystem::path& historyDatabase, const std::string& threadId) const;
  // Keeps the entries of one whole read: threads it did not read are forgotten.
  void replace(const std::filesystem::path& historyDatabase, Entries entries);

 private:
  mutable std::mutex mutex_;
  std::filesystem::path historyDatabase_;
  Entries entries_;
};

struct CodexThreadReader {
  static constexpr int threadLimit = 200;
  static constexpr std::chrono::seconds window{604800};
  static constexpr std::chrono::seconds idleAfter{86400};
  static constexpr std::size_t titleLimit = 80;
  static constexpr std::size_t messageLimit = 500;
  static constexpr int projectLimit = 30;

  using Now = std::function<std::chrono::system_clock::time_point()>;

  std::filesystem::path stateDatabasePath;
  std::filesystem::path historyDatabasePath;
  Now now;
  // Shared by the readers of one Codex home over time; without it every read searches every
  // thread for its last agent message.
  std::shared_ptr<CodexAgentMessageMemo> memo;

  // The reader over the newest state and history databases of `paths`; nullopt when either
  // is missing.
  static std::optional<CodexThreadReader> make(const CodexPaths& paths, Now now,
                                               std::shared_ptr<CodexAgentMessageMemo> memo = nullptr);

  // The threads updated in the last seven days that are neither archived nor internal, at
  // most 200, most recently updated first, as tasks of `agentId`. Throws SQLiteError.
  std::vector<protocol::TaskRecord> readThreads(const std::string& agentId) const;
  // The same threads from the state database alone, for when the history cannot be read:
  // without their last turn (so idle) and without a last message. Throws SQLiteError.
  std::vector<protocol::TaskRecord> readThreadsWithoutHistory(const std::string& agentId) const;
  // Codex's 30 most recently used projects (their main roots). Throws SQLiteError.
  std::vector<protocol::Project> readProjects(const std::string& agentId) const;

  // idle when the thread has not changed for more than a day; otherwise what its last turn
  // says ("inProgress" running, "failed", "interrupted", "completed"), idle for anything else.
  static protocol::TaskStatus taskStatus(const std::optional<std::string>& lastTurnStatus,
                                         std::chrono::system_clock::time_point updatedAt,
                                         std::chrono::system_clock::time_point now);
  // The "text" of an agent message item's JSON, untrimmed; nullopt when there is none or it is
  // only white space.
  static std::optional<std::string> lastAgentMessageText(const std::optional<std::string>& itemJSON);
  // The first of the candidates that is not empty once its white-space runs are collapsed
  // to single spaces, else `fallback`; cut to 80 characters.
  static std::string title(const std::vector<std::optional<std::string>>& candidates, std::string_view fallback);

 private:
  std::vector<protocol::TaskRecord> read(const std::string& agentId, bool withHistory) const;
};

// What the Codex observer reads: the Codex tasks and projects for an agent id. read() blocks
// and may throw; it is called off the observer's strand.
class CodexThreadSource {
 public:
  using Threads = kit::SessionSnapshotSource::Sessions;
  virtual ~CodexThreadSource() = default;
  virtual Threads read(const std::string& agentId) = 0;
};

// A read that failed on the history database while the state database could be read: it
// carries the threads the state database holds (CodexThreadReader::readThreadsWithoutHistory)
// and the projects, so that the tasks stay known while the history's error is reported.
class CodexHistoryUnreadable : public std::runtime_error {
 public:
  CodexHistoryUnreadable(std::exception_ptr cause, std::string description, CodexThreadSource::Threads threads)
      : std::runtime_error(std::move(description)), cause_(std::move(cause)), threads_(std::move(threads)) {}
  // The history's own error.
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const CodexThreadSource::Threads& threads() const noexcept { return threads_; }

 private:
  std::exception_ptr cause_;
  CodexThreadSource::Threads threads_;
};

// The threads, then the projects (not read when the threads fail), of one reader. When only
// the history database fails, throws CodexHistoryUnreadable with what the state database holds.
class CodexThreadReaderSource final : public CodexThreadSource {
 public:
  explicit CodexThreadReaderSource(CodexThreadReader reader) : reader_(std::move(reader)) {}
  Threads read(const std::string& agentId) override;
  const CodexThreadReader& reader() const noexcept { return reader_; }

 private:
  CodexThreadReader reader_;
};

}  // namespace mobrel::connectors::codex
