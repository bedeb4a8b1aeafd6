// Reads OpenCode's own history database (read only) for the built-in OpenCode agent: its
// sessions of the last seven days as tasks, the status of one session, and a session's
// transcript window.
//
// The database is found where OpenCode itself keeps it: "$XDG_DATA_HOME/opencode/opencode.db"
// when XDG_DATA_HOME is set, else "~/.local/share/opencode/opencode.db".
//
// A plain value holding only the location; every call opens its own handle and closes it.
// Every SQLite read is synchronous and may block (busy time-out 200 ms): callers on a strand
// run them on a blocking pool. readMessages does that itself. Failures: kit::SQLiteError
// from the database, kit::ConnectorError "无法识别的 OpenCode 任务" for a foreign task id.
#pragma once

#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::kit {
class BlockingPool;
}

namespace mobrel::connectors::acp {

struct OpenCodeRecentSessions {
  std::vector<protocol::TaskRecord> tasks;
  std::optional<kit::Clock::WallTime> coverageStart;
};

class OpenCodeSessionReader final : public kit::MessageReader {
 public:
  static constexpr std::int64_t scanLimit = 200;
  static constexpr const char* connectorId = "opencode";

  explicit OpenCodeSessionReader(std::filesystem::path databaseURL) : databaseURL_(std::move(databaseURL)) {}

  // XDG_DATA_HOME/opencode/opencode.db, else ~/.local/share/opencode/opencode.db.
  static std::filesystem::path defaultDatabaseURL();
  const std::filesystem::path& databaseURL() const noexcept { return databaseURL_; }

  // Blocking.
  OpenCodeRecentSessions recentSessions(kit::Clock::WallTime now) const;
  // The task of one top-level session, by its id (blocking); nullopt when the database has no
  // such session. Used where only one session matters, so no full scan runs.
  std::optional<protocol::TaskRecord> session(const std::string& sessionId, kit::Clock::WallTime now) const;
  // Blocking form of readMessages.
  kit::TranscriptPage readMessagesNow(const std::string& taskId, int limit) const;

  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::acp; }
  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit) override;

  using Row = kit::SQLiteRow;
  static std::optional<protocol::TaskRecord> taskRecord(const Row& row, kit::Clock::WallTime now, kit::SQLiteDatabase& db);
  static kit::TranscriptPage messagePage(kit::SQLiteDatabase& db, const std::string& sessionId, int limit);

 private:
  std::filesystem::path databaseURL_;
};


// The blocking pool the ACP connectors' database reads run on (two threads, made on first use).
kit::BlockingPool& acpBlockingPool();

}  // namespace mobrel::connectors::acp
