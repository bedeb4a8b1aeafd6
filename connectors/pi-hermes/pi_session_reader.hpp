// Pi's sessions as phone tasks: the listing of recently changed session files, the summary of
// one file (title, last answer, how the last turn ended, times), its TaskRecord, the lookup of
// a session's file by id, and PiSessionSource, the session observer's source, which keeps each
// file's summary until the file changes.
//
// Session files lie one folder below "<agent directory>/sessions", one folder per project,
// and are named "<time>_<session id>.jsonl".
//
// PiSessionReader is a value, safe from any thread; everything here is synchronous and reads
// the disk (run it off strands). PiSessionSource serialises its reads with a lock that it holds
// for the whole read.
#pragma once

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/dispatch/session_snapshot_source.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/pi-hermes/pi_session_file.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::connectors::pi {

struct PiSessionSummary {
  enum class Tail { completed, failed, aborted, open, empty };

  std::string sessionID;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<std::string> lastAssistantText;
  Tail tail = Tail::empty;
  std::optional<PiTime> startedAt;
  std::optional<PiTime> lastActivity;

  static PiSessionSummary make(const PiSessionFile& file);
  bool operator==(const PiSessionSummary&) const = default;
};

class PiSessionReader {
 public:
  using Now = std::function<PiTime()>;

  static constexpr double listingWindow = 604800;
  static constexpr std::size_t maxFiles = 200;
  static constexpr double idleThreshold = 86400;
  static constexpr double runningWindow = 120;

  struct FileInfo {
    std::filesystem::path url;
    PiTime modifiedAt = 0;
    std::uint64_t size = 0;
    bool operator==(const FileInfo&) const = default;
  };

  PiSessionReader(kit::PiPaths paths, Now now);

  std::filesystem::path sessionsDirectory() const { return paths_.sessionsDirectory(); }

  // Newest first, at most 200, modified within the last 7 days. Throws SessionSourceUnavailable
  // "未找到 Pi 会话目录：<folder>" when the sessions folder is missing.
  std::vector<FileInfo> recentFiles() const;
  // The file whose name ends with "_<id>.jsonl" in a project folder; nothing for an empty id,
  // an id holding "/" or NUL, and the ids "." and "..". Never throws.
  static std::optional<std::filesystem::path> findSessionFile(const std::string& sessionID,
                                                              const std::filesystem::path& sessionsDirectory);
  std::optional<std::filesystem::path> findSessionFile(const std::string& sessionID) const {
    return findSessionFile(sessionID, sessionsDirectory());
  }

  protocol::TaskRecord taskRecord(const PiSessionSummary& summary, PiTime fileModifiedAt,
                                  const std::string& agentId) const;
  // Without any cache.
  std::vector<protocol::TaskRecord> taskRecords(const std::string& agentId) const;

  // The whole file, or nothing when it cannot be read.
  static std::optional<std::string> readFile(const std::filesystem::path& path);

 private:
  kit::PiPaths paths_;
  Now now_;
};

class PiSessionSource final : public kit::SessionSnapshotSource {
 public:
  PiSessionSource(kit::PiPaths paths, PiSessionReader::Now now);
  Sessions readSnapshot(const std::string& agentId) override;

  // Files read and parsed by the last snapshot (not taken from the cache).
  std::size_t lastParsedCount() const;

 private:
  struct Cached {
    PiTime modifiedAt = 0;
    std::uint64_t size = 0;
    std::optional<PiSessionSummary> summary;
  };

  PiSessionReader reader_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Cached> cache_;
  std::size_t lastParsed_ = 0;
};

}  // namespace mobrel::connectors::pi
