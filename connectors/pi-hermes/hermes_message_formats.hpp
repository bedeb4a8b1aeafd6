// How Hermes stores its messages in state.db, as this system reads them: the column probe, the
// lenient value-to-text rule, the stored content (plain text, or a NUL + "json:" marker followed
// by a JSON document), its text and images, and the tool calls of an assistant message with
// their one-line summaries.
//
// Pure functions without state, safe from any thread; only the column probe can fail (it throws
// the database's SQLiteError).
#pragma once

#include "MobrelConnectorKit/agents/image_source.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::hermes {

// The column names of `table` (a constant of the caller's); empty for a missing table.
std::set<std::string> hermesTableColumns(std::string_view table, kit::SQLiteDatabase& database);

std::optional<std::string> hermesTextValue(const kit::SQLiteValue* value);
std::optional<std::string> hermesTextValue(const kit::SQLiteRow& row, std::string_view column);

std::optional<boost::json::value> hermesDecodeContent(std::string_view stored);
std::optional<std::string> hermesContentText(const boost::json::value& content);
std::optional<std::string> hermesPartText(const boost::json::value& part);
std::optional<kit::ImageSource> hermesPartImage(const boost::json::value& part);
std::vector<kit::ImageSource> hermesContentImages(const boost::json::value& content);

namespace HermesToolCalls {

struct Call {
  std::string name;                            // trimmed, never empty
  std::optional<boost::json::value> arguments;  // absent when the call has none

  static std::optional<Call> init(const boost::json::object& object);
  // "terminal: <command>", or "name(<argument summary>)", or "name()".
  std::string summary(std::size_t maxLength) const;
};

std::vector<Call> parse(std::string_view text);
std::string argumentSummary(const std::optional<boost::json::value>& arguments, std::size_t maxLength);

}  // namespace HermesToolCalls

}  // namespace mobrel::connectors::hermes
