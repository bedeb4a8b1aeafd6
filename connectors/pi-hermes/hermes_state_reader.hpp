// Hermes' sessions as phone tasks, read from its SQLite database state.db (read only): the
// sessions active in the last seven days with their title, status, last answer and folder,
// and the folder of one session before a follow-up turn. Every query is built from the
// columns the schema probe finds; values from outside only ever go in as bound parameters.
//
// Synchronous and blocking (run it off strands); each read opens its own read-only handle.
#pragma once

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/dispatch/session_snapshot_source.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::connectors::hermes {

class HermesSchemaError : public std::runtime_error {
 public:
  explicit HermesSchemaError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  bool operator==(const HermesSchemaError& other) const noexcept { return message_ == other.message_; }

 private:
  std::string message_;
};

class HermesStateReader {
 public:
  using Now = std::function<double()>;  // seconds since 1970

  static constexpr double activityWindow = 604800;
  static constexpr std::int64_t sessionLimit = 200;
  static constexpr double runningWindow = 120;
  static constexpr double idleAfter = 86400;
  static const std::set<std::string>& failureEndReasons();
  static const std::set<std::string>& finishedReasons();

  HermesStateReader(std::string databasePath, std::string fallbackDirectory, Now now);
  HermesStateReader(const kit::HermesPaths& paths, Now now);
  static std::string defaultFallbackDirectory();

  // Throws SessionSourceUnavailable "未找到 Hermes 数据库：<path>" without the file,
  // HermesSchemaError for an unusable schema and SQLiteError for database failures.
  kit::SessionSnapshotSource::Sessions read(const std::string& agentId) const;
  std::vector<protocol::TaskRecord> sessionTasks(kit::SQLiteDatabase& database, const std::string& agentId) const;
  // Never throws.
  std::optional<std::string> projectDirectory(const std::string& sessionID) const;

  static protocol::TaskStatus status(double age, const std::optional<std::string>& endReason, bool ended,
                                     bool lastTurnFinished);

  const std::string& databasePath() const noexcept { return databasePath_; }

 private:
  bool lastTurnFinished(const std::string& sessionID, kit::SQLiteDatabase& database,
                        const std::set<std::string>& columns) const;
  std::optional<std::string> firstUserText(const std::string& sessionID, kit::SQLiteDatabase& database,
                                           const std::set<std::string>& columns) const;
  std::optional<std::string> lastAssistantText(const std::string& sessionID, kit::SQLiteDatabase& database,
                                               const std::set<std::string>& columns) const;
  static std::optional<std::string> firstText(const std::vector<kit::SQLiteRow>& rows);

  std::string databasePath_;
  std::string fallbackDirectory_;
  Now now_;
};

class HermesStateSource final : public kit::SessionSnapshotSource {
 public:
  HermesStateSource(kit::HermesPaths paths, HermesStateReader::Now now);
  Sessions readSnapshot(const std::string& agentId) override;

 private:
  kit::HermesPaths paths_;
  HermesStateReader::Now now_;
};

}  // namespace mobrel::connectors::hermes
