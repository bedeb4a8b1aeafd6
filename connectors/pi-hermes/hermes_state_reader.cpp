/*
 * Turns rows of the sessions table into task records, adding to each a status, title and last
 * answer drawn from the messages table. read() opens the database and hands it to sessionTasks(),
 * which probes the columns, assembles one query from those that exist and then runs small
 * follow-up queries for each row. Missing optional columns merely drop a condition or a detail,
 * while a missing table, id column or time column raises HermesSchemaError. projectDirectory() is
 * a separate entry that reports every failure as an absent value. No result is cached between
 * calls, so each read reflects the database as it is then.
 */
#include "connectors/pi-hermes/hermes_state_reader.hpp"

#include "MobrelConnectorKit/store/session_observer.hpp"
#include "connectors/pi-hermes/hermes_message_formats.hpp"
#include "connectors/pi-hermes/turn_support.hpp"
#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace mobrel::connectors::hermes {

namespace fs = std::filesystem;
using kit::SQLiteValue;
using protocol::TaskStatus;

namespace {

// The error_code overload makes a path that can't be examined count as absent instead of throwing.
bool fileExists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Seconds since 1970 of a value: an integer or real, or a text that is a decimal number.
std::optional<double> secondsValue(const kit::SQLiteValue* value) {
  if (!value) return std::nullopt;
  if (auto integer = value->integerValue(); value->kind() == SQLiteValue::Kind::integer) return static_cast<double>(*integer);
  if (const double* real = value->realValue()) return *real;
  if (value->kind() == SQLiteValue::Kind::text) {
    const std::string text = pihermes::trimmedText(*value->textValue());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole text has to be consumed: "1700000000.5" is accepted, while "2024-01-01" stops
    // after 2024 and gives no time.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

const kit::SQLiteValue* column(const kit::SQLiteRow& row, std::string_view name) {
  auto found = row.find(name);
  return found == row.end() ? nullptr : &found->second;
}

// The text starts with AND, so it must follow an existing condition. A NULL flag counts as active,
// and a table without the column isn't filtered.
std::string activeCondition(const std::set<std::string>& columns) {
  return columns.count("active") ? " AND COALESCE(active, 1) = 1" : "";
}

// The id breaks ties between rows with equal timestamps, which keeps "newest" and "oldest" well
// defined when several messages share one time.
std::string order(const std::set<std::string>& columns, bool descending) {
  if (columns.count("timestamp")) return descending ? "timestamp DESC, id DESC" : "timestamp ASC, id ASC";
  return descending ? "id DESC" : "id ASC";
}

}  // namespace

const std::set<std::string>& HermesStateReader::failureEndReasons() {
  static const std::set<std::string> reasons{"error", "agent_error", "content_filter"};
  return reasons;
}

// "content_filter" is in both sets on purpose of use: as a session's end reason it means failed,
// while as a message's finish reason it only shows that the turn is over.
const std::set<std::string>& HermesStateReader::finishedReasons() {
  static const std::set<std::string> reasons{"stop", "length", "end_turn", "content_filter"};
  return reasons;
}

HermesStateReader::HermesStateReader(std::string databasePath, std::string fallbackDirectory, Now now)
    : databasePath_(std::move(databasePath)), fallbackDirectory_(std::move(fallbackDirectory)), now_(std::move(now)) {}

HermesStateReader::HermesStateReader(const kit::HermesPaths& paths, Now now)
    : HermesStateReader((paths.hermesHome / "state.db").string(), defaultFallbackDirectory(), std::move(now)) {}

std::string HermesStateReader::defaultFallbackDirectory() { return platform::homeDirectory().string(); }

kit::SessionSnapshotSource::Sessions HermesStateReader::read(const std::string& agentId) const {
  // Checking first gives a missing file its own error, distinct from the database errors that
  // opening or querying can raise.
  if (!fileExists(databasePath_)) throw kit::SessionSourceUnavailable("未找到 Hermes 数据库：" + databasePath_);
  kit::SQLiteDatabase database(databasePath_);
  kit::SessionSnapshotSource::Sessions sessions;
  sessions.tasks = sessionTasks(database, agentId);
  sessions.projects = kit::SessionFormatting::projects(sessions.tasks, agentId);
  return sessions;
}

std::vector<protocol::TaskRecord> HermesStateReader::sessionTasks(kit::SQLiteDatabase& database,
                                                                  const std::string& agentId) const {
  const auto columns = hermesTableColumns("sessions", database);
  if (columns.empty()) throw HermesSchemaError("state.db 里没有 sessions 表");
  if (!columns.count("id")) throw HermesSchemaError("sessions 表缺 id 列");
  std::vector<std::string> timeColumns;
  // The order sets precedence, as it becomes the argument order of COALESCE. A row with
  // last_activity_at NULL, ended_at 500 and started_at 400 gets the activity time 500.
  for (const char* name : {"last_activity_at", "ended_at", "started_at"}) {
    if (columns.count(name)) timeColumns.emplace_back(name);
  }
  if (timeColumns.empty()) throw HermesSchemaError("sessions 表没有任何时间列");
  std::string activity;
  // SQLite's COALESCE needs at least two arguments, so a single time column is used bare.
  if (timeColumns.size() == 1) {
    activity = timeColumns.front();
  } else {
    activity = "COALESCE(";
    for (std::size_t i = 0; i < timeColumns.size(); ++i) activity += (i ? ", " : "") + timeColumns[i];
    activity += ")";
  }
  std::string select;
  for (const char* name : {"id", "cwd", "title", "started_at", "ended_at", "last_activity_at", "end_reason"}) {
    // Only columns that exist are selected, since naming an absent one would fail the whole query.
    // The later lookups by name then find nothing for it and take their defaults.
    if (!columns.count(name)) continue;
    if (!select.empty()) select += ", ";
    select += name;
  }
  std::vector<std::string> conditions{activity + " > ?"};
  if (columns.count("archived")) conditions.emplace_back("COALESCE(archived, 0) = 0");
  if (columns.count("hidden")) conditions.emplace_back("COALESCE(hidden, 0) = 0");
  // The IS NULL part is needed because NULL != 'compression' evaluates to NULL in SQL, which would
  // drop every session that has no end reason yet.
  if (columns.count("end_reason")) conditions.emplace_back("(end_reason IS NULL OR end_reason != 'compression')");
  std::string sql = "SELECT " + select + ", " + activity + " AS activity_at FROM sessions\nWHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : "") + conditions[i];
  // With newest first, the limit cuts off the oldest sessions.
  sql += "\nORDER BY activity_at DESC\nLIMIT ?";
  // The clock is read once, so the window of the query and the age of each row are measured from
  // the same moment.
  const double now = now_();
  // The values are bound in the order of the placeholders: the start of the window, then the row
  // limit.
  const auto rows = database.query(sql, {SQLiteValue::real(now - activityWindow), SQLiteValue::integer(sessionLimit)});
  const auto messageColumns = hermesTableColumns("messages", database);
  std::vector<protocol::TaskRecord> tasks;
  for (const auto& row : rows) {
    auto sessionID = hermesTextValue(row, "id");
    if (!sessionID || sessionID->empty()) continue;
    auto activityAt = secondsValue(column(row, "activity_at"));
    // Without a readable time the row has neither an age nor an update time, so it is skipped.
    if (!activityAt) continue;
    const double updated = *activityAt;
    std::string projectPath = pihermes::trimmedText(hermesTextValue(row, "cwd").value_or(""));
    // Remembered before the fallback is filled in, so that the name of the fallback folder never
    // becomes a session's title below.
    const bool hasDirectory = !projectPath.empty();
    if (!hasDirectory) projectPath = fallbackDirectory_;
    // A session without a readable start time is shown as started at its last activity.
    const double started = secondsValue(column(row, "started_at")).value_or(updated);
    const auto* endedValue = column(row, "ended_at");
    // Any number marks the session as ended, and a text does only if it parses as one; NULL and an
    // empty text leave it open.
    const bool ended = endedValue && (endedValue->kind() == SQLiteValue::Kind::integer ||
                                      endedValue->kind() == SQLiteValue::Kind::real ||
                                      (endedValue->kind() == SQLiteValue::Kind::text && secondsValue(endedValue)));
    const auto endReason = hermesTextValue(row, "end_reason");
    const std::string projectName = kit::SessionFormatting::projectName(projectPath);
    const double age = now - updated;
    // The extra query runs only where status() can use its answer, that is for sessions which
    // haven't ended and were active within the last 120 seconds.
    const bool finished = !ended && age <= runningWindow && lastTurnFinished(*sessionID, database, messageColumns);
    const TaskStatus taskStatus = status(age, endReason, ended, finished);

    // The title falls back in steps: the stored title, the first user message, the folder name if
    // the session has its own folder, then a fixed label. Whitespace is collapsed before each
    // emptiness test, so a title of blanks moves on to the next step.
    std::string title = pihermes::collapseWhitespace(hermesTextValue(row, "title").value_or(""));
    if (title.empty()) title = pihermes::collapseWhitespace(firstUserText(*sessionID, database, messageColumns).value_or(""));
    if (title.empty()) title = hasDirectory && !projectName.empty() ? projectName : "Hermes 会话";
    title = kit::SessionFormatting::clipped(title, kit::SessionFormatting::titleLimit);
    std::optional<std::string> lastMessage;
    if (auto text = lastAssistantText(*sessionID, database, messageColumns)) {
      lastMessage = kit::SessionFormatting::clipped(*text, kit::SessionFormatting::messageLimit);
    }

    protocol::TaskRecord record{};
    record.id = "hermes:" + *sessionID;
    record.agentId = agentId;
    record.source = protocol::TaskSource::hermes;
    record.title = std::move(title);
    record.projectPath = projectPath;
    record.projectName = projectName;
    record.status = taskStatus;
    record.lastMessage = std::move(lastMessage);
    record.origin = protocol::TaskOrigin::desktop;
    // A session that appears to be running is the only kind marked as not controllable.
    record.controllable = taskStatus != TaskStatus::running;
    record.startedAt = pihermes::isoText(pihermes::wallTime(started));
    record.updatedAt = pihermes::isoText(pihermes::wallTime(updated));
    tasks.push_back(std::move(record));
  }
  return tasks;
}

TaskStatus HermesStateReader::status(double age, const std::optional<std::string>& endReason, bool ended,
                                     bool lastTurnFinished) {
  // The order of these tests matters. An age of 90000 seconds gives idle even with the end reason
  // "error"; an age of 300 without an end gives completed; an age of 60 without an end gives
  // running unless the last turn has finished. A time ahead of the clock gives a negative age and
  // so counts as recent.
  if (age > idleAfter) return TaskStatus::idle;
  if (endReason && failureEndReasons().count(*endReason)) return TaskStatus::failed;
  if (ended) return TaskStatus::completed;
  if (age <= runningWindow) return lastTurnFinished ? TaskStatus::completed : TaskStatus::running;
  return TaskStatus::completed;
}

bool HermesStateReader::lastTurnFinished(const std::string& sessionID, kit::SQLiteDatabase& database,
                                         const std::set<std::string>& columns) const {
  for (const char* name : {"session_id", "role", "content", "finish_reason"}) {
    // False means "not known to be finished", so a table lacking one of these columns leaves a
    // recent session shown as running.
    if (!columns.count(name)) return false;
  }
  const bool hasToolCalls = columns.count("tool_calls") > 0;
  const std::string sql = std::string("SELECT role, finish_reason") + (hasToolCalls ? ", tool_calls" : "") +
                          " FROM messages\nWHERE session_id = ?" + activeCondition(columns) + "\nORDER BY " +
                          order(columns, true) + " LIMIT 1";
  const auto rows = database.query(sql, {SQLiteValue::text(sessionID)});
  if (rows.empty()) return false;
  const auto& row = rows.front();
  // Only the newest message counts: if it comes from the user or a tool, an answer is still to
  // come. A missing role compares unequal as well.
  if (hermesTextValue(row, "role") != std::optional<std::string>("assistant")) return false;
  auto reason = hermesTextValue(row, "finish_reason");
  if (!reason || !finishedReasons().count(*reason)) return false;
  if (!hasToolCalls) return true;
  auto calls = hermesTextValue(row, "tool_calls");
  if (!calls) return true;
  // Even with a finishing reason, pending tool calls mean that the turn goes on. An absent value
  // was taken as no calls above, and an empty parse result is treated the same way.
  return HermesToolCalls::parse(*calls).empty();
}

std::optional<std::string> HermesStateReader::firstText(const std::vector<kit::SQLiteRow>& rows) {
  for (const auto& row : rows) {
    // A row that has no content, can't be decoded or holds only blanks is passed over, so the
    // first usable text in query order wins.
    auto stored = hermesTextValue(row, "content");
    if (!stored) continue;
    auto content = hermesDecodeContent(*stored);
    if (!content) continue;
    auto text = hermesContentText(*content);
    if (!text) continue;
    std::string trimmed = pihermes::trimmedText(*text);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::optional<std::string> HermesStateReader::firstUserText(const std::string& sessionID, kit::SQLiteDatabase& database,
                                                            const std::set<std::string>& columns) const {
  for (const char* name : {"session_id", "role", "content"}) {
    if (!columns.count(name)) return std::nullopt;
  }
  // The content is fetched as raw bytes and decoded by firstText(). Up to five of the oldest user
  // messages are tried, so blank ones at the start don't cost the session its title.
  const std::string sql = "SELECT CAST(content AS BLOB) AS content FROM messages\nWHERE session_id = ? AND role = 'user'" +
                          activeCondition(columns) + "\nORDER BY " + order(columns, false) + " LIMIT 5";
  return firstText(database.query(sql, {SQLiteValue::text(sessionID)}));
}

std::optional<std::string> HermesStateReader::lastAssistantText(const std::string& sessionID,
                                                                kit::SQLiteDatabase& database,
                                                                const std::set<std::string>& columns) const {
  for (const char* name : {"session_id", "role", "content"}) {
    if (!columns.count(name)) return std::nullopt;
  }
  // Newest first, up to five rows. Rows with NULL content are excluded in the query so that they
  // don't use up those five places.
  const std::string sql =
      "SELECT CAST(content AS BLOB) AS content FROM messages\nWHERE session_id = ? AND role = 'assistant' AND content IS "
      "NOT NULL" +
      activeCondition(columns) + "\nORDER BY " + order(columns, true) + " LIMIT 5";
  return firstText(database.query(sql, {SQLiteValue::text(sessionID)}));
}

std::optional<std::string> HermesStateReader::projectDirectory(const std::string& sessionID) const {
  if (!fileExists(databasePath_)) return std::nullopt;
  try {
    kit::SQLiteDatabase database(databasePath_);
    const auto columns = hermesTableColumns("sessions", database);
    if (!columns.count("id")) return std::nullopt;
    const bool hasCwd = columns.count("cwd") > 0;
    // Without a cwd column the id is selected instead. The query then still tells an unknown
    // session (no row, no directory) from a known one without a folder, which gets the fallback
    // directory.
    const auto rows = database.query(std::string("SELECT ") + (hasCwd ? "cwd" : "id") +
                                         " FROM sessions WHERE id = ? LIMIT 1",
                                     {SQLiteValue::text(sessionID)});
    if (rows.empty()) return std::nullopt;
    std::string directory = hasCwd ? pihermes::trimmedText(hermesTextValue(rows.front(), "cwd").value_or("")) : "";
    if (!directory.empty()) return directory;
    return fallbackDirectory_;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

HermesStateSource::HermesStateSource(kit::HermesPaths paths, HermesStateReader::Now now)
    : paths_(std::move(paths)), now_(std::move(now)) {}

kit::SessionSnapshotSource::Sessions HermesStateSource::readSnapshot(const std::string& agentId) {
  // A fresh reader per snapshot means that no database handle is kept open between snapshots.
  return HermesStateReader(paths_, now_).read(agentId);
}

}  // namespace mobrel::connectors::hermes
