// Remembers the task records of ACP sessions across restarts: per connector id a list of at
// most 200 records (newest first, one per task id, none older than seven days), mirrored to
// one JSON file after every change ("acp-sessions.json", or "dsh-sessions.json").
//
// The file is a bare JSON object from connector id to a list of records, keys sorted, no
// version and no wrapper. A file that cannot be read starts the archive empty; one that does
// not decode is moved aside (as "<name>.corrupt") before the next save replaces it, so one
// damaged record never silently destroys the rest.
//
// Every operation is synchronous behind a mutex (the archive never awaits), safe from any
// thread. Save failures are logged (category "acp"), never thrown.
#pragma once

#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mobrel::connectors::acp {

class AcpSessionArchive {
 public:
  static constexpr std::size_t maxRecords = 200;
  static constexpr std::chrono::seconds maxAge{604800};
  using Now = std::function<kit::Clock::WallTime()>;

  // Loads the file at once.
  AcpSessionArchive(std::optional<std::filesystem::path> url, Now now);

  // "acp-sessions.json" in the state folder.
  static std::filesystem::path defaultURL();

  std::vector<protocol::TaskRecord> records(const std::string& connectorId) const;
  void record(const std::string& connectorId, protocol::TaskRecord record);
  void removeRecords(const std::string& connectorId, const std::set<std::string>& taskIds);
  void save();

 private:
  void prune(kit::Clock::WallTime now);
  void saveLocked();

  std::optional<std::filesystem::path> url_;
  Now now_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<protocol::TaskRecord>> byConnector_;
  bool setAsidePending_ = false;
};

}  // namespace mobrel::connectors::acp
