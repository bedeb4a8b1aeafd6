/*
 * Builds small SQLite databases for tests, with thread and project rows in one schema and turn and
 * item rows in the other. A test opens a file with one of the two schemas, then passes the
 * connection to the insert helpers that match it. The helpers bind every value as a parameter, so
 * quotes or odd text in a row cannot change the SQL. They share no state beyond the connection,
 * and the tables' own keys decide which rows can coexist.
 */
#include "testing/codex_history_fixture.hpp"

namespace mobrel::testing {

using kit::SQLiteValue;

// Built at the first call and kept until the program ends, so the returned reference stays valid.
// IF NOT EXISTS lets it run again on a filled file without losing rows, but a table already there
// with other columns is left as it is.
const std::string& CodexHistoryFixture::stateSchema() {
  static const std::string schema = R"sql(
CREATE TABLE IF NOT EXISTS threads (
    id TEXT PRIMARY KEY,
    created_at INTEGER,
    updated_at INTEGER,
    source TEXT,
    cwd TEXT,
    title TEXT,
    archived INTEGER NOT NULL DEFAULT 0,
    first_user_message TEXT DEFAULT '',
    model TEXT,
    reasoning_effort TEXT,
    created_at_ms INTEGER,
    updated_at_ms INTEGER,
    name TEXT,
    project_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_threads_updated_at_ms ON threads(updated_at_ms DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_threads_archived ON threads(archived);
CREATE INDEX IF NOT EXISTS idx_threads_source ON threads(source);
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    position INTEGER NOT NULL DEFAULT 0,
    created_at_ms INTEGER NOT NULL DEFAULT 0,
    updated_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_projects_position ON projects(position ASC, id ASC);
CREATE TABLE IF NOT EXISTS project_roots (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    path TEXT,
    PRIMARY KEY (project_id, position)
);
)sql";
  return schema;
}

// Within a thread, each rollout_ordinal can occur once among the turns and once among the items;
// the two tables count separately. SQLite treats NULLs in a primary key like this one as distinct,
// so several items of one turn may have a null item_id as long as their ordinals differ.
const std::string& CodexHistoryFixture::historySchema() {
  static const std::string schema = R"sql(
CREATE TABLE IF NOT EXISTS thread_turns (
    thread_id TEXT NOT NULL,
    turn_id TEXT NOT NULL,
    rollout_ordinal INTEGER NOT NULL,
    status TEXT,
    PRIMARY KEY (thread_id, turn_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_thread_turns_page ON thread_turns(thread_id, rollout_ordinal);
CREATE TABLE IF NOT EXISTS thread_items (
    thread_id TEXT NOT NULL,
    turn_id TEXT NOT NULL,
    item_id TEXT,
    rollout_ordinal INTEGER NOT NULL,
    created_at_ms INTEGER,
    item_json TEXT,
    item_type TEXT NOT NULL DEFAULT '',
    updated_at_ordinal INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (thread_id, turn_id, item_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_thread_items_page ON thread_items(thread_id, rollout_ordinal);
CREATE INDEX IF NOT EXISTS idx_thread_items_by_turn_page ON thread_items(thread_id, turn_id, rollout_ordinal);
CREATE INDEX IF NOT EXISTS idx_thread_items_user_messages ON thread_items(thread_id, rollout_ordinal)
    WHERE item_type = 'userMessage';
CREATE INDEX IF NOT EXISTS idx_thread_items_updated_page ON thread_items(thread_id, updated_at_ordinal);
)sql";
  return schema;
}

std::unique_ptr<kit::SQLiteDatabase> CodexHistoryFixture::create(const std::filesystem::path& path,
                                                                 const std::string& schema, Journal journal) {
  std::filesystem::create_directories(path.parent_path());
  auto db = std::make_unique<kit::SQLiteDatabase>(path.string(), kit::SQLiteDatabase::Access::readWrite);
  if (journal == Journal::wal) (void)db->query("PRAGMA journal_mode=WAL");
  db->execute(schema);
  return db;
}

// The values follow the order of the column list, so a new column must go in at the same place in
// both. The columns not named, created_at, updated_at and project_id, stay NULL.
void CodexHistoryFixture::insertThread(kit::SQLiteDatabase& state, const Thread& t) {
  (void)state.query(
      "INSERT INTO threads (id, cwd, name, title, first_user_message, created_at_ms, updated_at_ms, model, "
      "reasoning_effort, archived, source) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
      {t.id, t.cwd, t.name, t.title, t.firstUserMessage, t.createdAtMs, t.updatedAtMs, t.model, t.reasoningEffort,
       SQLiteValue::integer(t.archived), SQLiteValue::text(t.source)});
}

// Position is left at its default, so all projects added here share position 0 and
// idx_projects_position orders them by id: "b" added before "a" still comes second.
void CodexHistoryFixture::insertProject(kit::SQLiteDatabase& state, const std::string& id, const SQLiteValue& name,
                                        std::int64_t updatedAtMs) {
  (void)state.query("INSERT INTO projects (id, name, updated_at_ms) VALUES (?,?,?)",
                    {SQLiteValue::text(id), name, SQLiteValue::integer(updatedAtMs)});
}

// One project cannot have two roots at the same position, while the path itself may be null.
void CodexHistoryFixture::insertProjectRoot(kit::SQLiteDatabase& state, const std::string& projectId,
                                            std::int64_t position, const SQLiteValue& path) {
  (void)state.query("INSERT INTO project_roots (project_id, position, path) VALUES (?,?,?)",
                    {SQLiteValue::text(projectId), SQLiteValue::integer(position), path});
}

// No foreign key ties items to turns, so either can be written first, or an item without its turn.
// A second turn of the same thread needs both a new id and a new ordinal.
void CodexHistoryFixture::insertTurn(kit::SQLiteDatabase& history, const std::string& threadId,
                                     const std::string& turnId, std::int64_t rolloutOrdinal,
                                     const std::string& status) {
  (void)history.query("INSERT INTO thread_turns (thread_id, turn_id, rollout_ordinal, status) VALUES (?,?,?,?)",
                      {SQLiteValue::text(threadId), SQLiteValue::text(turnId), SQLiteValue::integer(rolloutOrdinal),
                       SQLiteValue::text(status)});
}

// The column's '' default applies only when an insert omits item_type; this one names it, so an
// SQL NULL there breaks the NOT NULL constraint. Only the exact type "userMessage" puts a row in
// the partial index on user messages.
void CodexHistoryFixture::insertItem(kit::SQLiteDatabase& history, const Item& item) {
  (void)history.query(
      "INSERT INTO thread_items (thread_id, turn_id, item_id, rollout_ordinal, created_at_ms, item_json, item_type, "
      "updated_at_ordinal) VALUES (?,?,?,?,?,?,?,?)",
      {SQLiteValue::text(item.threadId), SQLiteValue::text(item.turnId), item.itemId,
       SQLiteValue::integer(item.rolloutOrdinal), item.createdAtMs, item.itemJSON, item.itemType,
       SQLiteValue::integer(item.updatedAtOrdinal)});
}

}  // namespace mobrel::testing
