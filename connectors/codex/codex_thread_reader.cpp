/*
 * Builds task and project lists by querying two SQLite files read-only: a state database that
 * holds the threads and projects, and a history database that holds turns and items. A read
 * selects recent threads from the first, then asks the second for the last turn's status and the
 * last agent message of each usable row. A memo shared between reads lets unchanged threads skip
 * the message search, and it is replaced as a whole once a read with history completes. The source
 * at the end tries the full read first; on a SQLite error it reads again without history and
 * throws an exception that carries that reduced result.
 */
#include "connectors/codex/codex_thread_reader.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/codex/codex_history_support.hpp"

#include <unicode/utf8.h>

#include <algorithm>


namespace mobrel::connectors::codex {

using kit::SQLiteDatabase;
using kit::SQLiteRow;
using kit::SQLiteValue;
using protocol::TaskStatus;

namespace {

// The placeholders are the cutoff in milliseconds, then the row cap; read() binds them in this
// order. A row whose updated_at_ms or source is NULL drops out too, because a comparison with NULL
// is not true in SQL.
constexpr std::string_view threadsStatement =
    "SELECT id, cwd, name, title, first_user_message, created_at_ms, updated_at_ms, model, reasoning_effort\n"
    "FROM threads\n"
    "WHERE archived = 0 AND source NOT LIKE '{%' AND updated_at_ms > ?\n"
    "ORDER BY updated_at_ms DESC\n"
    "LIMIT ?";

constexpr std::string_view lastTurnStatement =
    "SELECT status FROM thread_turns WHERE thread_id = ? ORDER BY rollout_ordinal DESC LIMIT 1";

// Selects the ordinal along with the JSON so that the memo can later fetch the same item directly.
constexpr std::string_view lastAgentMessageStatement =
    "SELECT item_json, rollout_ordinal FROM thread_items\n"
    "WHERE thread_id = ? AND item_type = 'agentMessage'\n"
    "ORDER BY rollout_ordinal DESC, updated_at_ordinal DESC LIMIT 1";

// Two index look-ups: whether a thread's items changed since the memo's entry was made.
constexpr std::string_view itemsStampStatement =
    "SELECT (SELECT MAX(rollout_ordinal) FROM thread_items WHERE thread_id = ?) AS newest_ordinal,\n"
    "       (SELECT MAX(updated_at_ordinal) FROM thread_items WHERE thread_id = ?) AS newest_update";

// Returns the item's type instead of filtering on it, so the caller can tell that the remembered
// position no longer holds an agent message.
constexpr std::string_view itemAtStatement =
    "SELECT item_json, item_type FROM thread_items WHERE thread_id = ? AND rollout_ordinal = ?";

// The inner join leaves out a project that has no root at position 0.
constexpr std::string_view projectsStatement =
    "SELECT p.name AS name, r.path AS path, p.updated_at_ms AS updated_at_ms\n"
    "FROM projects p\n"
    "JOIN project_roots r ON r.project_id = p.id AND r.position = 0\n"
    "ORDER BY p.updated_at_ms DESC\n"
    "LIMIT 30";

std::optional<std::string> textColumn(const SQLiteRow& row, std::string_view name) {
  auto it = row.find(name);
  return it == row.end() ? std::nullopt : it->second.textValue();
}

std::optional<std::int64_t> integerColumn(const SQLiteRow& row, std::string_view name) {
  auto it = row.find(name);
  return it == row.end() ? std::nullopt : it->second.integerValue();
}

std::optional<std::string> firstText(const std::vector<SQLiteRow>& rows, std::string_view name) {
  if (rows.empty()) return std::nullopt;
  return textColumn(rows.front(), name);
}

// Clamping comes before the conversion because going to a finer tick multiplies the count. On a
// nanosecond clock the factor is 1,000,000, and an extreme database value would overflow the
// signed integer.
std::chrono::system_clock::time_point momentOfMilliseconds(std::int64_t milliseconds) {
  using Clock = std::chrono::system_clock;
  // Held to what the clock can represent, like the wire text of the same value.
  constexpr std::int64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count() - 1;
  milliseconds = std::clamp(milliseconds, -limit, limit);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(milliseconds)));
}

// The pieces of `text` between runs of white space (ill-formed bytes count as text).
std::vector<std::string_view> pieces(std::string_view text) {
  // The result holds views into the caller's text, which must outlive them. For "a  b" the piece
  // "a" is pushed at offset 1, the second space pushes nothing since start is already -1, and "b"
  // is pushed after the loop.
  std::vector<std::string_view> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t start = -1;
  while (i < length) {
    // U8_NEXT moves i past the whole character, so its first byte is kept here; a piece then ends
    // before a multi-byte space and not inside or after it.
    const std::int32_t at = i;
    UChar32 scalar = 0;
    U8_NEXT(bytes, i, length, scalar);
    const bool space = scalar >= 0 && protocol::unicode::isWhiteSpace(static_cast<char32_t>(scalar));
    if (space) {
      if (start >= 0) out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(text.substr(static_cast<std::size_t>(start)));
  return out;
}

// Turns "  fix\n\n the  bug " into "fix the bug". Text made of white space alone becomes empty,
// which title() treats as no candidate.
std::string collapsed(std::string_view text) {
  std::string out;
  for (std::string_view piece : pieces(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

}  // namespace

std::optional<CodexAgentMessageMemo::Entry> CodexAgentMessageMemo::find(const std::filesystem::path& historyDatabase,
                                                                        const std::string& threadId) const {
  std::lock_guard lock(mutex_);
  // Entries belong to one history file, and ordinals from another file would mean nothing, so a
  // different path is a miss.
  if (historyDatabase != historyDatabase_) return std::nullopt;
  const auto it = entries_.find(threadId);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Path and entries change under one lock, so find() cannot match the new path with old entries.
// Replacing the whole map also forgets threads that have left the list.
void CodexAgentMessageMemo::replace(const std::filesystem::path& historyDatabase, Entries entries) {
  std::lock_guard lock(mutex_);
  historyDatabase_ = historyDatabase;
  entries_ = std::move(entries);
}

std::optional<CodexThreadReader> CodexThreadReader::make(const CodexPaths& paths, Now now,
                                                         std::shared_ptr<CodexAgentMessageMemo> memo) {
  auto state = paths.latestStateDatabase();
  auto history = paths.latestHistoryDatabase();
  if (!state || !history) return std::nullopt;
  return CodexThreadReader{std::move(*state), std::move(*history), std::move(now), std::move(memo)};
}

std::vector<protocol::TaskRecord> CodexThreadReader::readThreads(const std::string& agentId) const {
  return read(agentId, true);
}

std::vector<protocol::TaskRecord> CodexThreadReader::readThreadsWithoutHistory(const std::string& agentId) const {
  return read(agentId, false);
}

std::vector<protocol::TaskRecord> CodexThreadReader::read(const std::string& agentId, bool withHistory) const {
  SQLiteDatabase state(stateDatabasePath.string(), SQLiteDatabase::Access::readOnly);
  std::unique_ptr<SQLiteDatabase> historyFile;
  // Without history the file is not even opened, so a damaged history database cannot make that
  // read fail.
  if (withHistory) historyFile = std::make_unique<SQLiteDatabase>(historyDatabasePath.string(), SQLiteDatabase::Access::readOnly);
  // Taken once, so the cutoff and all the statuses of this read are judged against the same
  // moment.
  const auto current = now ? now() : std::chrono::system_clock::now();
  const std::int64_t cutoff =
      std::chrono::duration_cast<std::chrono::milliseconds>(current.time_since_epoch() - window).count();

  const auto rows = state.query(std::string(threadsStatement),
                                {SQLiteValue::integer(cutoff), SQLiteValue::integer(threadLimit)});
  std::vector<protocol::TaskRecord> tasks;
  tasks.reserve(rows.size());
  const std::string turnSQL(lastTurnStatement);
  const std::string messageSQL(lastAgentMessageStatement);
  const std::string stampSQL(itemsStampStatement);
  const std::string itemAtSQL(itemAtStatement);
  CodexAgentMessageMemo::Entries remembered;
  // The item JSON of the thread's last agent message: from the memo while the thread's items
  // are unchanged and the remembered item is still an agent message, else by the search.
  const auto lastAgentMessageItem = [&](const std::string& threadId) -> std::optional<std::string> {
    SQLiteDatabase& history = *historyFile;
    const std::vector<SQLiteValue> byThread = {SQLiteValue::text(threadId)};
    if (!memo) return firstText(history.query(messageSQL, byThread), "item_json");
    // The stamp is read before the message. If items change between the two queries, the older
    // stamp is stored and the next read sees a mismatch and searches again; the reverse order
    // could pair a new stamp with an outdated message.
    const auto stamp = history.query(stampSQL, {SQLiteValue::text(threadId), SQLiteValue::text(threadId)});
    CodexAgentMessageMemo::Entry entry{
        .newestOrdinal = stamp.empty() ? std::nullopt : integerColumn(stamp.front(), "newest_ordinal"),
        .newestUpdate = stamp.empty() ? std::nullopt : integerColumn(stamp.front(), "newest_update"),
        .messageOrdinal = std::nullopt};
    // Both numbers must match. With 41 and 97 remembered and the message at 38, a stamp of 41 and
    // 97 leads straight to item 38, while 42 and 98 leads to the search. Two absent values compare
    // equal.
    if (const auto known = memo->find(historyDatabasePath, threadId);
        known && known->newestOrdinal == entry.newestOrdinal && known->newestUpdate == entry.newestUpdate) {
      // The absence of an agent message is remembered as well, which spares such a thread a search
      // that would again find nothing.
      if (!known->messageOrdinal) {
        remembered.insert_or_assign(threadId, entry);
        return std::nullopt;
      }
      const auto item = history.query(itemAtSQL, {SQLiteValue::text(threadId), SQLiteValue::integer(*known->messageOrdinal)});
      if (!item.empty() && textColumn(item.front(), "item_type") == "agentMessage") {
        entry.messageOrdinal = known->messageOrdinal;
        remembered.insert_or_assign(threadId, entry);
        return textColumn(item.front(), "item_json");
      }
    }
    // Reached on a miss or when the remembered item is gone or has another type. If nothing is
    // found, messageOrdinal stays nullopt and records that absence.
    const auto found = history.query(messageSQL, byThread);
    if (!found.empty()) entry.messageOrdinal = integerColumn(found.front(), "rollout_ordinal");
    remembered.insert_or_assign(threadId, entry);
    return firstText(found, "item_json");
  };
  for (const SQLiteRow& row : rows) {
    auto id = textColumn(row, "id");
    auto cwd = textColumn(row, "cwd");
    const auto updatedMs = integerColumn(row, "updated_at_ms");
    // A row lacking one of these is skipped without failing the rest of the list.
    if (!id || !cwd || !updatedMs) continue;
    const std::int64_t createdMs = integerColumn(row, "created_at_ms").value_or(*updatedMs);

    const std::vector<SQLiteValue> byThread = {SQLiteValue::text(*id)};
    // Without history both values are nullopt, so the task comes out idle and has no last message.
    const auto lastTurn = historyFile ? firstText(historyFile->query(turnSQL, byThread), "status") : std::nullopt;
    const auto lastItem = historyFile ? lastAgentMessageItem(*id) : std::nullopt;

    protocol::TaskRecord task{};
    task.id = "codex:" + *id;
    task.agentId = agentId;
    task.source = protocol::TaskSource::codex;
    task.title = title({textColumn(row, "name"), textColumn(row, "title"), textColumn(row, "first_user_message")},
                       history::lastPathComponent(*cwd));
    task.projectName = history::lastPathComponent(*cwd);
    // This moves cwd away, so the title and project name above have to be derived first.
    task.projectPath = std::move(*cwd);
    task.status = taskStatus(lastTurn, momentOfMilliseconds(*updatedMs), current);
    if (auto message = lastAgentMessageText(lastItem)) {
      task.lastMessage = protocol::unicode::prefixCharacters(*message, messageLimit);
    }
    task.origin = protocol::TaskOrigin::desktop;
    task.controllable = task.status != TaskStatus::running;
    task.startedAt = history::isoTimeOfMilliseconds(createdMs);
    task.updatedAt = history::isoTimeOfMilliseconds(*updatedMs);
    if (auto model = textColumn(row, "model"); model && protocol::ModelOption::isValidModelId(*model)) {
      task.model = std::move(*model);
    }
    if (auto effort = textColumn(row, "reasoning_effort"); effort && protocol::ModelOption::isValidEffort(*effort)) {
      task.effort = std::move(*effort);
    }
    tasks.push_back(std::move(task));
  }
  // Runs after the last row, so a query that throws midway leaves the former memo intact. A read
  // without history must not get here, as its empty map would wipe the memo.
  if (memo && historyFile) memo->replace(historyDatabasePath, std::move(remembered));
  return tasks;
}

std::vector<protocol::Project> CodexThreadReader::readProjects(const std::string& agentId) const {
  SQLiteDatabase state(stateDatabasePath.string(), SQLiteDatabase::Access::readOnly);
  const auto rows = state.query(std::string(projectsStatement));
  std::vector<protocol::Project> projects;
  projects.reserve(rows.size());
  for (const SQLiteRow& row : rows) {
    auto path = textColumn(row, "path");
    const auto updatedMs = integerColumn(row, "updated_at_ms");
    if (!path || !updatedMs) continue;
    auto name = textColumn(row, "name");
    // The folder name stands in only for an absent name; an empty one is kept.
    protocol::Project project{.agentId = agentId,
                              .path = *path,
                              .name = name ? std::move(*name) : history::lastPathComponent(*path),
                              .lastUsedAt = history::isoTimeOfMilliseconds(*updatedMs),
                              .pinned = false,
                              .autoApprove = std::nullopt};
    projects.push_back(std::move(project));
  }
  return projects;
}

TaskStatus CodexThreadReader::taskStatus(const std::optional<std::string>& lastTurnStatus,
                                         std::chrono::system_clock::time_point updatedAt,
                                         std::chrono::system_clock::time_point now) {
  // Age is tested first and outranks the stored status: a turn still marked "inProgress" counts as
  // idle once its thread has gone without an update for longer than idleAfter. An age of exactly
  // idleAfter still uses the status.
  if (now - updatedAt > idleAfter) return TaskStatus::idle;
  if (!lastTurnStatus) return TaskStatus::idle;
  if (*lastTurnStatus == "inProgress") return TaskStatus::running;
  if (*lastTurnStatus == "failed") return TaskStatus::failed;
  if (*lastTurnStatus == "interrupted") return TaskStatus::interrupted;
  if (*lastTurnStatus == "completed") return TaskStatus::completed;
  return TaskStatus::idle;
}

// Malformed JSON, a non-object, and missing or blank text all give nullopt, so one bad item costs
// a task its message and not the whole read. Trimming serves the blank test alone; the text is
// returned with its white space.
std::optional<std::string> CodexThreadReader::lastAgentMessageText(const std::optional<std::string>& itemJSON) {
  if (!itemJSON) return std::nullopt;
  kit::JSONValue item;
  try {
    item = kit::JSONValue::parse(*itemJSON);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!item.objectValue()) return std::nullopt;
  const kit::JSONValue* text = item["text"];
  if (!text || !text->stringValue()) return std::nullopt;
  if (protocol::unicode::trimmed(*text->stringValue()).empty()) return std::nullopt;
  return *text->stringValue();
}

// The first candidate with visible text wins: nullopt, " \n", "fix  it" gives "fix it". The
// fallback is cut to the same limit, but its white space is not collapsed.
std::string CodexThreadReader::title(const std::vector<std::optional<std::string>>& candidates,
                                     std::string_view fallback) {
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::string normal = collapsed(*candidate);
    if (!normal.empty()) return protocol::unicode::prefixCharacters(normal, titleLimit);
  }
  return protocol::unicode::prefixCharacters(fallback, titleLimit);
}

CodexThreadSource::Threads CodexThreadReaderSource::read(const std::string& agentId) {
  Threads threads;
  try {
    threads.tasks = reader_.readThreads(agentId);
  } catch (const kit::SQLiteError& error) {
    // Whether the history alone is at fault: a state database that fails as well fails
    // the read with its own error.
    const auto cause = std::current_exception();
    threads.tasks = reader_.readThreadsWithoutHistory(agentId);
    threads.projects = reader_.readProjects(agentId);
    // The caller still receives the tasks and projects inside the exception, next to the original
    // error that caused the second read.
    throw CodexHistoryUnreadable(cause, error.what(), std::move(threads));
  }
  threads.projects = reader_.readProjects(agentId);
  return threads;
}

}  // namespace mobrel::connectors::codex
