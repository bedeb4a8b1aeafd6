// Which Claude Code sessions the Claude desktop application records, in which account
// folder, and which of them the user archived there. Read only.
//
// A sessions directory holds first-level folders, each holding account folders, each holding
// one "local_*.json" record per session ({"cliSessionId": …, "isArchived": …}). Each record's
// last reading is cached under a stamp of its modification time and size and not read again
// while the stamp holds. Folders and records that are links are passed over, and a record is
// read only as a regular file of bounded size. Blocking: the connector runs it on its pool.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mobrel::connectors::claude {

struct ClaudeDesktopSessionIndex {
  struct Record {
    std::string stamp;
    std::optional<std::string> sessionID;  // "cliSessionId" when a non-empty text
    bool isArchived = false;
    bool operator==(const Record&) const = default;
  };
  using Cache = std::map<std::string, Record>;  // record file path to its last reading

  static constexpr std::size_t maxRecordBytes = 1024 * 1024;

  std::map<std::string, std::string> recorded;  // session id to the account folder of its record
  std::set<std::string> archived;
  std::set<std::string> accounts;  // account folders that were listed
  bool operator==(const ClaudeDesktopSessionIndex&) const = default;

  // All or nothing: nothing when a sessions directory is not a directory, a folder cannot
  // be listed or a record cannot be read; `cache` is then left as it was, and otherwise
  // replaced by the records of this walk. A directory that does not exist is passed over.
  static std::optional<ClaudeDesktopSessionIndex> load(const std::vector<std::filesystem::path>& directories,
                                                       Cache& cache);
  static std::optional<Record> readRecord(const std::filesystem::path& file, const std::optional<Record>& cached);
};

}  // namespace mobrel::connectors::claude
