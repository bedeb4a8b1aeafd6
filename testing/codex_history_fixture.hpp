// Codex's history databases, made by a test: the tables and indexes the pinned Codex creates
// in "state_<n>.sqlite" and "thread_history_<n>.sqlite" (docs/codex-peer.md lists them), with
// the columns the readers use. The NOT NULL constraints are left out so that a test can also
// write the odd rows a damaged or newer file might hold. Writes through a read-write
// kit::SQLiteDatabase; synchronous.
#pragma once

#include "MobrelConnectorKit/transports/sqlite_database.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::testing {

class CodexHistoryFixture {
 public:
  enum class Journal { rollback, wal };

  // Tables threads, projects, project_roots, with Codex's indexes.
  static const std::string& stateSchema();
  // Tables thread_turns, thread_items, with Codex's indexes.
  static const std::string& historySchema();

  // Creates (or opens) the database at `path` and runs `schema` in it.
  static std::unique_ptr<kit::SQLiteDatabase> create(const std::filesystem::path& path, const std::string& schema,
                                                     Journal journal = Journal::rollback);

  struct Thread {
    kit::SQLiteValue id;
    kit::SQLiteValue cwd = kit::SQLiteValue::text("/home/u/proj");
    kit::SQLiteValue name;
    kit::SQLiteValue title = kit::SQLiteValue::text("");
    kit::SQLiteValue firstUserMessage = kit::SQLiteValue::text("");
    kit::SQLiteValue createdAtMs;
    kit::SQLiteValue updatedAtMs;
    kit::SQLiteValue model;
    kit::SQLiteValue reasoningEffort;
    std::int64_t archived = 0;
    std::string source = "vscode";
  };
  static void insertThread(kit::SQLiteDatabase& state, const Thread& thread);

  static void insertProject(kit::SQLiteDatabase& state, const std::string& id, const kit::SQLiteValue& name,
                            std::int64_t updatedAtMs);
  static void insertProjectRoot(kit::SQLiteDatabase& state, const std::string& projectId, std::int64_t position,
                                const kit::SQLiteValue& path);

  static void insertTurn(kit::SQLiteDatabase& history, const std::string& threadId, const std::string& turnId,
                         std::int64_t rolloutOrdinal, const std::string& status);

  struct Item {
    std::string threadId;
    std::string turnId = "turn-1";
    kit::SQLiteValue itemId;
    kit::SQLiteValue itemType;
    kit::SQLiteValue itemJSON;
    kit::SQLiteValue createdAtMs = kit::SQLiteValue::integer(0);
    std::int64_t rolloutOrdinal = 0;
    std::int64_t updatedAtOrdinal = 0;
  };
  static void insertItem(kit::SQLiteDatabase& history, const Item& item);
};

}  // namespace mobrel::testing
