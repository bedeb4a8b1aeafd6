/*
 * Reads the latest part of one session's transcript from the Hermes database. readMessages checks
 * the task id and moves the work to the blocking pool if there is one; read then pages through the
 * rows from newest to oldest. entries turns each row into transcript entries, and read collects
 * them backwards until the window is full or the rows run out. A final reversal restores reading
 * order before the window is cut.
 */
#include "connectors/pi-hermes/hermes_message_reader.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "connectors/pi-hermes/hermes_message_formats.hpp"
#include "connectors/pi-hermes/turn_support.hpp"

#include <algorithm>
#include <cstdlib>

namespace mobrel::connectors::hermes {

using kit::ConnectorError;
using kit::SQLiteValue;
using kit::TranscriptEntry;
using protocol::Message;

HermesMessageReader::HermesMessageReader(PathsProvider paths, std::shared_ptr<kit::BlockingPool> blocking)
    : paths_(std::move(paths)), blocking_(std::move(blocking)) {
  // An empty provider is replaced here, so read can call paths_ without a check.
  if (!paths_) paths_ = [] { return kit::HermesPaths{}; };
}

kit::Awaitable<kit::TranscriptPage> HermesMessageReader::readMessages(std::string taskId, int limit) {
  (void)kit::nativeTaskID(taskId, protocol::ConnectorKind::hermes);
  if (!blocking_) co_return read(taskId, limit);
  // The job owns its own reader and the task id, so it doesn't touch this object from the pool's
  // thread. That reader is built from the paths alone and calls read directly.
  auto job = [reader = HermesMessageReader(paths_), taskId = std::move(taskId), limit]() {
    return reader.read(taskId, limit);
  };
  co_return co_await blocking_->run(std::move(job));
}

// Gives a row's entries in reading order: the message text first, then its tool calls. A row
// without an id or role gives none, and neither does one whose parts all fail to make an entry.
std::vector<TranscriptEntry> HermesMessageReader::entries(const kit::SQLiteRow& row) {
  std::vector<TranscriptEntry> out;
  auto id = hermesTextValue(row, "id");
  auto role = hermesTextValue(row, "role");
  if (!id || !role) return out;
  double seconds = 0;
  if (auto found = row.find("timestamp"); found != row.end()) {
    const auto& value = found->second;
    if (value.kind() == SQLiteValue::Kind::integer) {
      seconds = static_cast<double>(*value.integerValue());
    } else if (const double* real = value.realValue()) {
      seconds = *real;
    } else if (value.kind() == SQLiteValue::Kind::text) {
      const std::string text = *value.textValue();
      char* end = nullptr;
      const double parsed = std::strtod(text.c_str(), &end);
      // The whole text must be a number: "12.5" gives 12.5, while "12.5x" leaves the seconds at 0,
      // as a missing timestamp does.
      if (!text.empty() && end == text.c_str() + text.size()) seconds = parsed;
    }
  }
  const std::string createdAt = pihermes::isoText(pihermes::wallTime(seconds));
  const bool isUser = *role == "user";
  if (auto stored = hermesTextValue(row, "content")) {
    if (auto content = hermesDecodeContent(*stored)) {
      auto text = hermesContentText(*content);
      std::vector<kit::ImageSource> images = isUser ? hermesContentImages(*content) : std::vector<kit::ImageSource>{};
      if (auto made = TranscriptEntry::make(*id, isUser ? Message::Role::user : Message::Role::agent, text,
                                            std::move(images), createdAt, TranscriptEntry::PathCandidates::collect)) {
        out.push_back(std::move(*made));
      }
    }
  }
  if (*role == "assistant") {
    if (auto calls = hermesTextValue(row, "tool_calls")) {
      const auto parsed = HermesToolCalls::parse(*calls);
      for (std::size_t n = 0; n < parsed.size(); ++n) {
        // The suffix keeps ids distinct within a message: id 42 with two calls gives 42, 42#1 and
        // 42#2.
        if (auto made = TranscriptEntry::make(*id + "#" + std::to_string(n + 1), Message::Role::tool,
                                              parsed[n].summary(toolSummaryLength), {}, createdAt,
                                              TranscriptEntry::PathCandidates::collect)) {
          out.push_back(std::move(*made));
        }
      }
    }
  }
  return out;
}

kit::TranscriptPage HermesMessageReader::read(const std::string& taskId, int limit) const {
  const std::string sessionID = kit::nativeTaskID(taskId, protocol::ConnectorKind::hermes);
  auto path = paths_().stateDatabase();
  if (!path) throw ConnectorError("没找到 Hermes 数据库");
  kit::SQLiteDatabase database(path->string());
  const auto columns = hermesTableColumns("messages", database);
  // These columns are required because the query below names them outright. tool_calls, timestamp
  // and active are optional and enter the SQL only if the table has them.
  for (const char* name : {"id", "session_id", "role", "content"}) {
    if (!columns.count(name)) throw ConnectorError("Hermes 数据库的 messages 表结构不认识");
  }
  std::string extra;
  for (const char* name : {"tool_calls", "timestamp"}) {
    if (columns.count(name)) extra += std::string(", ") + name;
  }
  // The cast delivers content as bytes, so a marker's leading NUL cannot cut the text short. A
  // NULL in active counts as active. Sorting by id after timestamp fixes the order of equal times,
  // which paging by offset relies on.
  const std::string sql = "SELECT id, role, CAST(content AS BLOB) AS content" + extra +
                          " FROM messages\nWHERE session_id = ? AND role IN ('user', 'assistant')" +
                          (columns.count("active") ? " AND COALESCE(active, 1) = 1" : "") + "\nORDER BY " +
                          (columns.count("timestamp") ? "timestamp DESC, id DESC" : "id DESC") + " LIMIT ? OFFSET ?";
  std::vector<TranscriptEntry> collected;
  std::int64_t offset = 0;
  for (;;) {
    if (kit::TranscriptWindow::hasOlder(collected, limit)) break;
    const auto rows =
        database.query(sql, {SQLiteValue::text(sessionID), SQLiteValue::integer(pageSize), SQLiteValue::integer(offset)});
    for (const auto& row : rows) {
      auto made = entries(row);
      // Rows arrive newest first, so each row's entries are turned round too. Row 2 with one call,
      // then row 1, collect as 2#1, 2, 1, and the last reversal gives 1, 2, 2#1.
      std::reverse(made.begin(), made.end());
      for (auto& entry : made) collected.push_back(std::move(entry));
    }
    if (static_cast<std::int64_t>(rows.size()) < pageSize) break;
    // Counts rows, not entries, since a row can yield none or several.
    offset += static_cast<std::int64_t>(rows.size());
  }
  std::reverse(collected.begin(), collected.end());
  auto window = kit::TranscriptWindow::latest(std::move(collected), limit);
  return kit::TranscriptPage{.entries = std::move(window.entries), .hasMore = window.hasOlder};
}

}  // namespace mobrel::connectors::hermes
