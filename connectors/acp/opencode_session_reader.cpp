/*
 * Queries OpenCode's SQLite database and turns its session, message and part rows into tasks and
 * transcript pages. recentSessions and session pass their rows to taskRecord, which judges the
 * status from the newest message and takes the last message from messagePage, the routine that
 * readMessagesNow also uses for transcripts. One open handle is passed down through a whole call.
 * Listings and transcripts skip rows that lack a needed column, while database errors reach the
 * caller.
 */
#include "connectors/acp/opencode_session_reader.hpp"

#include "MobrelConnectorKit/agents/image_source.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "connectors/acp/acp_messages.hpp"

#include <algorithm>
#include <cstdlib>

namespace mobrel::connectors::acp {

using kit::JSONValue;
using kit::SQLiteDatabase;
using kit::SQLiteValue;
using protocol::Message;
using protocol::TaskRecord;
using protocol::TaskStatus;
namespace Formatting = kit::SessionFormatting;

namespace {

// Completed by kOneSession; the closing newline keeps the two parts from running together.
// taskRecord reads the rows of this query and the next, so both must select the same columns.
constexpr const char* kSessionColumns = "SELECT id, directory, title, time_created, time_updated FROM session\n";
constexpr const char* kRecentSessions =
    "SELECT id, directory, title, time_created, time_updated FROM session\n"
    "WHERE parent_id IS NULL AND time_archived IS NULL AND time_updated >= ?\n"
    "ORDER BY time_updated DESC, id DESC LIMIT ?";
constexpr const char* kOneSession =
    "WHERE id = ? AND parent_id IS NULL AND time_archived IS NULL";
constexpr const char* kNewestMessage =
    "SELECT data FROM message WHERE session_id = ? ORDER BY time_created DESC, id DESC LIMIT 1";
// The limit of 100 returns as the short-page test in messagePage, so change both together.
// Ordering by id as well fixes the order of messages with equal times, which paging by offset
// relies on.
constexpr const char* kMessagePage =
    "SELECT id, time_created, data FROM message WHERE session_id = ?\n"
    "ORDER BY time_created DESC, id DESC LIMIT 100 OFFSET ?";
constexpr const char* kParts = "SELECT id, data FROM part WHERE message_id = ? ORDER BY id";

std::int64_t timeColumn(const OpenCodeSessionReader::Row& row, std::string_view name) {
  auto found = row.find(name);
  if (found == row.end()) return 0;
  return found->second.integerValue().value_or(0);
}

std::optional<std::string> textColumn(const OpenCodeSessionReader::Row& row, std::string_view name) {
  auto found = row.find(name);
  if (found == row.end()) return std::nullopt;
  return found->second.textValue();
}

// Text that does not parse becomes nullopt here, so one damaged row can't end a whole scan with an
// exception.
std::optional<JSONValue> jsonColumn(const OpenCodeSessionReader::Row& row, std::string_view name) {
  auto text = textColumn(row, name);
  if (!text) return std::nullopt;
  try {
    return JSONValue::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

kit::Clock::WallTime fromMilliseconds(std::int64_t ms) {
  return kit::Clock::WallTime(std::chrono::seconds(ms / 1000));
}

std::string stamp(std::int64_t ms) { return protocol::ProtocolJSON::timestamp(fromMilliseconds(ms)); }

// The result points into value, so the parsed JSON must outlive it.
const std::string* stringAt(const JSONValue& value, std::string_view key) {
  const JSONValue* member = value[key];
  return member ? member->stringValue() : nullptr;
}

// Goes by the newest message alone. An assistant message with neither error nor completion time
// reads as running if the session was updated 120 s ago, completed after 600 s and idle after two
// days. No message, unreadable data or a newest message from the user gives idle at any age.
TaskStatus judgeStatus(SQLiteDatabase& db, const std::string& sessionId, kit::Clock::WallTime now,
                       kit::Clock::WallTime updated) {
  const auto age = now - updated;
  const TaskStatus byAge = age > std::chrono::seconds(86400) ? TaskStatus::idle : TaskStatus::completed;
  auto rows = db.query(kNewestMessage, {SQLiteValue::text(sessionId)});
  if (rows.empty()) return TaskStatus::idle;
  auto data = jsonColumn(rows.front(), "data");
  if (!data) return TaskStatus::idle;
  const std::string* role = stringAt(*data, "role");
  if (!role || *role != "assistant") return TaskStatus::idle;
  // Tested before the completion time, so a message that has both counts as failed or interrupted,
  // however old it is.
  if (const JSONValue* error = (*data)["error"]) {
    const std::string* name = stringAt(*error, "name");
    return name && *name == "MessageAbortedError" ? TaskStatus::interrupted : TaskStatus::failed;
  }
  if (data->lookup({"time", "completed"}) != nullptr) return byAge;
  if (age < std::chrono::seconds(300)) return TaskStatus::running;
  return byAge;
}

}  // namespace

std::filesystem::path OpenCodeSessionReader::defaultDatabaseURL() {
  // An empty or relative value is ignored in favour of the home folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / "opencode" / "opencode.db";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".local/share/opencode/opencode.db";
}

std::optional<TaskRecord> OpenCodeSessionReader::taskRecord(const Row& row, kit::Clock::WallTime now, SQLiteDatabase& db) {
  auto id = textColumn(row, "id");
  auto directory = textColumn(row, "directory");
  if (!id || !directory) return std::nullopt;
  const auto updated = fromMilliseconds(timeColumn(row, "time_updated"));
  TaskRecord record{};
  record.id = protocol::AcpTaskID::make(connectorId, *id);
  record.source = protocol::TaskSource::acp;
  record.projectPath = *directory;
  record.projectName = Formatting::projectName(*directory);
  record.title = cleanTitle(textColumn(row, "title").value_or(""));
  if (record.title.empty()) record.title = record.projectName.empty() ? *id : record.projectName;
  record.status = judgeStatus(db, *id, now, updated);
  record.origin = protocol::TaskOrigin::desktop;
  record.controllable = true;
  record.startedAt = stamp(timeColumn(row, "time_created"));
  record.updatedAt = protocol::ProtocolJSON::timestamp(updated);
  record.connectorId = connectorId;
  // Sharing the transcript's routine makes the last message a text that the transcript shows too.
  // If the page holds only tool entries, lastMessage stays unset.
  const auto page = messagePage(db, *id, 1);
  for (auto it = page.entries.rbegin(); it != page.entries.rend(); ++it) {
    if (it->message.role != Message::Role::tool) {
      record.lastMessage = Formatting::clipped(it->message.text, Formatting::messageLimit);
      break;
    }
  }
  return record;
}

OpenCodeRecentSessions OpenCodeSessionReader::recentSessions(kit::Clock::WallTime now) const {
  SQLiteDatabase db(databaseURL_.string());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The column counts milliseconds: at second 1700000000 the bound is 1699395200000, seven days
  // earlier.
  const std::int64_t since = (seconds - 604800) * 1000;
  auto rows = db.query(kRecentSessions, {SQLiteValue::integer(since), SQLiteValue::integer(scanLimit)});
  OpenCodeRecentSessions out;
  // A full result may have been cut at the limit, so coverage starts at its oldest row, the last
  // in descending order. With 199 rows the whole seven days were read and coverageStart stays
  // empty. Rows are counted and not tasks, since taskRecord may skip some.
  if (static_cast<std::int64_t>(rows.size()) == scanLimit) out.coverageStart = fromMilliseconds(timeColumn(rows.back(), "time_updated"));
  for (const auto& row : rows) {
    if (auto record = taskRecord(row, now, db)) out.tasks.push_back(std::move(*record));
  }
  return out;
}

// Sets no age limit, unlike recentSessions, so older sessions are found; child and archived ones
// still give nullopt.
std::optional<TaskRecord> OpenCodeSessionReader::session(const std::string& sessionId, kit::Clock::WallTime now) const {
  SQLiteDatabase db(databaseURL_.string());
  auto rows = db.query(std::string(kSessionColumns) + kOneSession, {SQLiteValue::text(sessionId)});
  if (rows.empty()) return std::nullopt;
  return taskRecord(rows.front(), now, db);
}

// Walks back from the newest message, 100 at a time, until hasOlder is satisfied for the limit or
// the messages run out, so a long session isn't read whole for a small window.
kit::TranscriptPage OpenCodeSessionReader::messagePage(SQLiteDatabase& db, const std::string& sessionId, int limit) {
  std::vector<kit::TranscriptEntry> newestFirst;
  std::int64_t offset = 0;
  for (;;) {
    if (kit::TranscriptWindow::hasOlder(newestFirst, limit)) break;
    auto rows = db.query(kMessagePage, {SQLiteValue::text(sessionId), SQLiteValue::integer(offset)});
    if (rows.empty()) break;
    for (const auto& row : rows) {
      auto id = textColumn(row, "id");
      auto data = jsonColumn(row, "data");
      if (!id || !data) continue;
      const std::string* role = stringAt(*data, "role");
      if (!role || (*role != "user" && *role != "assistant")) continue;
      const bool user = *role == "user";
      const std::string createdAt = stamp(timeColumn(row, "time_created"));
      std::vector<std::string> texts;
      std::vector<kit::ImageSource> images;
      std::vector<kit::TranscriptEntry> tools;
      for (const auto& part : db.query(kParts, {SQLiteValue::text(*id)})) {
        auto partData = jsonColumn(part, "data");
        if (!partData) continue;
        const std::string* type = stringAt(*partData, "type");
        if (!type) continue;
        if (*type == "text") {
          const JSONValue* synthetic = (*partData)["synthetic"];
          if (synthetic && synthetic->boolValue() == true) continue;
          if (const std::string* text = stringAt(*partData, "text")) texts.push_back(*text);
        } else if (*type == "tool" && !user) {
          std::string label = "tool";
          if (const JSONValue* title = partData->lookup({"state", "title"}); title && title->stringValue()) {
            label = *title->stringValue();
          } else if (const std::string* tool = stringAt(*partData, "tool")) {
            label = *tool;
          }
          auto partId = textColumn(part, "id");
          if (!partId) continue;
          // Joining both ids keeps the tools of one message apart from each other and from the
          // message's own entry, which uses the bare message id.
          if (auto entry = kit::TranscriptEntry::make(*id + "#" + *partId, Message::Role::tool, label, {}, createdAt,
                                                      kit::TranscriptEntry::PathCandidates::skip)) {
            tools.push_back(std::move(*entry));
          }
        } else if (*type == "file" && user) {
          if (const std::string* url = stringAt(*partData, "url")) {
            if (auto image = kit::ImageSource::fromDataURL(*url)) images.push_back(std::move(*image));
          }
        }
      }
      std::string joined;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += "\n";
        joined += texts[i];
      }
      // Newest first: the tool entries (last part first), then the message entry.
      for (auto it = tools.rbegin(); it != tools.rend(); ++it) newestFirst.push_back(std::move(*it));
      if (auto entry = kit::TranscriptEntry::make(*id, user ? Message::Role::user : Message::Role::agent, joined,
                                                  std::move(images), createdAt,
                                                  user ? kit::TranscriptEntry::PathCandidates::skip
                                                       : kit::TranscriptEntry::PathCandidates::collect)) {
        newestFirst.push_back(std::move(*entry));
      }
    }
    if (rows.size() < 100) break;
    // Counts the rows read, skipped ones included; counting entries instead would repeat some
    // messages or miss others.
    offset += static_cast<std::int64_t>(rows.size());
  }
  // Message m with tools p1 and p2 was gathered as m#p2, m#p1, m and now reads m, m#p1, m#p2: its
  // text stands before its tools, whatever the order of its parts.
  std::reverse(newestFirst.begin(), newestFirst.end());
  auto window = kit::TranscriptWindow::latest(std::move(newestFirst), limit);
  return kit::TranscriptPage{std::move(window.entries), window.hasOlder};
}

kit::TranscriptPage OpenCodeSessionReader::readMessagesNow(const std::string& taskId, int limit) const {
  auto parts = protocol::AcpTaskID::parse(taskId);
  // Checked before the database is opened, so a foreign id gives this error even when the database
  // can't be opened.
  if (!parts || parts->connectorId != connectorId) throw kit::ConnectorError("无法识别的 OpenCode 任务");
  SQLiteDatabase db(databaseURL_.string());
  return messagePage(db, parts->sessionId, limit);
}

kit::BlockingPool& acpBlockingPool() {
  // A function-local static is made once even if threads race for the first call, and is then
  // shared by all callers.
  static kit::BlockingPool pool(kit::BlockingPool::Options{.threads = 2, .maxInFlight = 2});
  return pool;
}

kit::Awaitable<kit::TranscriptPage> OpenCodeSessionReader::readMessages(std::string taskId, int limit) {
  // The job holds its own copies of the reader and the arguments, so the pool thread does not
  // touch this object while the coroutine waits.
  OpenCodeSessionReader copy = *this;
  co_return co_await acpBlockingPool().run([copy, taskId, limit] { return copy.readMessagesNow(taskId, limit); });
}

}  // namespace mobrel::connectors::acp
