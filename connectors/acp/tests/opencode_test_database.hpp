// A database of OpenCode's own schema (the three tables the reader reads, with every column
// OpenCode 1.19.5 has), filled row by row by a test.
#pragma once

#include "MobrelConnectorKit/transports/sqlite_database.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mobrel::connectors::acp::testing {

// Creates the file and its tables. It works once per path: the statements have no IF NOT EXISTS,
// so a second call on the same file fails.
inline void createOpenCodeDatabase(const std::string& path) {
  kit::SQLiteDatabase db(path, kit::SQLiteDatabase::Access::readWrite);
  db.execute(R"(
    CREATE TABLE session(id text PRIMARY KEY, project_id text NOT NULL, workspace_id text, parent_id text,
      slug text NOT NULL, directory text NOT NULL, path text, title text, version text NOT NULL,
      share_url text, summary_additions integer, summary_deletions integer, summary_files integer,
      summary_diffs text, metadata text, cost real, tokens_input integer, tokens_output integer,
      tokens_reasoning integer, tokens_cache_read integer, tokens_cache_write integer, revert text,
      permission text, agent text, model text, time_created integer NOT NULL, time_updated integer NOT NULL,
      time_compacting integer, time_archived integer);
    CREATE TABLE message(id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT NULL,
      time_updated integer NOT NULL, data text NOT NULL);
    CREATE TABLE part(id text PRIMARY KEY, message_id text NOT NULL, session_id text NOT NULL,
      time_created integer, time_updated integer, data text NOT NULL);
    CREATE INDEX message_session_time_created_id_idx ON message(session_id, time_created, id);
    CREATE INDEX part_message_id_id_idx ON part(message_id, id);
    CREATE INDEX session_parent_idx ON session(parent_id);)");
}

// One update time fixes all the others: creation lies a second earlier, and an archived session is
// archived at the update itself. A child points to 'ses_parent', which needs no row because the
// schema declares no foreign key. A missing title is stored as NULL, which is not the same as an
// empty one.
inline void insertOpenCodeSession(const std::string& path, const std::string& id, std::int64_t updatedMs,
                                  std::optional<std::string> title, const std::string& directory, bool child,
                                  bool archived) {
  using kit::SQLiteValue;
  kit::SQLiteDatabase db(path, kit::SQLiteDatabase::Access::readWrite);
  // The fixed values fill the NOT NULL columns that the tests do not vary. The rest is bound as
  // parameters, so quotes or line breaks in a title need no escaping.
  db.query("INSERT INTO session(id, project_id, parent_id, slug, directory, title, version, time_created, time_updated, "
           "time_archived) VALUES (?, 'global', ?, 'quiet-pixel', ?, ?, '1.19.5', ?, ?, ?)",
           {SQLiteValue::text(id), child ? SQLiteValue::text("ses_parent") : SQLiteValue::null(),
            SQLiteValue::text(directory), title ? SQLiteValue::text(*title) : SQLiteValue::null(),
            SQLiteValue::integer(updatedMs - 1000), SQLiteValue::integer(updatedMs),
            archived ? SQLiteValue::integer(updatedMs) : SQLiteValue::null()});
}

// The data goes in exactly as given, with no check that it is JSON, so a test can store a broken
// message. Nor is the session looked up: a message for an unknown id is accepted. Creation and
// update time are the same.
inline void insertOpenCodeMessage(const std::string& path, const std::string& session, const std::string& id,
                                  std::int64_t createdMs, const std::string& data) {
  using kit::SQLiteValue;
  kit::SQLiteDatabase db(path, kit::SQLiteDatabase::Access::readWrite);
  db.query("INSERT INTO message(id, session_id, time_created, time_updated, data) VALUES (?, ?, ?, ?, ?)",
           {SQLiteValue::text(id), SQLiteValue::text(session), SQLiteValue::integer(createdMs),
            SQLiteValue::integer(createdMs), SQLiteValue::text(data)});
}

}  // namespace mobrel::connectors::acp::testing
