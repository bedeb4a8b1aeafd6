/*
 * Converts the terminal records to JSON objects and back, for the list, create and close requests
 * and their replies. Each fromJSON reads the keys its toJSON writes, so a key has to change in
 * both. Nested records go through their own pair, from list to session to exit.
 */
#include "MobrelProtocol/terminal_records.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <limits>

namespace mobrel::protocol {

namespace json = boost::json;

boost::json::value TerminalSessionInfo::Exit::toJSON() const { return json::object{{"code", code}}; }

TerminalSessionInfo::Exit TerminalSessionInfo::Exit::fromJSON(const JSONReader& reader) {
  const std::int64_t code = reader.integer("code");
  // Checked while still 64 bits wide, because the cast below would wrap: 4294967296 would turn
  // into exit code 0.
  if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max())
    reader.failAt("code", "the exit code does not fit in 32 bits");
  return Exit{static_cast<std::int32_t>(code)};
}

boost::json::value TerminalSessionInfo::toJSON() const {
  json::object o{{"id", id}, {"title", title}, {"cwd", cwd}, {"cols", cols}, {"rows", rows}, {"createdAt", createdAt}};
  // The key is left out, not written as null, while there is no exit; code 0 is still written,
  // since the test is for presence.
  if (exited) o["exited"] = exited->toJSON();
  return o;
}

TerminalSessionInfo TerminalSessionInfo::fromJSON(const JSONReader& reader) {
  TerminalSessionInfo info;
  info.id = reader.string("id");
  info.title = reader.string("title");
  info.cwd = reader.string("cwd");
  // Sizes are taken as 64-bit integers as they come; TerminalLimits::inDimension is not applied
  // here.
  info.cols = reader.integer("cols");
  info.rows = reader.integer("rows");
  info.createdAt = reader.integer("createdAt");
  info.exited = reader.optionalRecord<Exit>("exited");
  return info;
}

boost::json::value TerminalList::toJSON() const {
  // With no sessions the key is still written, holding an empty array.
  json::array a;
  for (const auto& s : sessions) a.push_back(s.toJSON());
  return json::object{{"sessions", std::move(a)}};
}

TerminalList TerminalList::fromJSON(const JSONReader& reader) {
  return TerminalList{reader.records<TerminalSessionInfo>("sessions")};
}

boost::json::value TerminalCreated::toJSON() const { return json::object{{"id", id}}; }
TerminalCreated TerminalCreated::fromJSON(const JSONReader& reader) { return TerminalCreated{reader.string("id")}; }

boost::json::value WorkspaceRequest::TermCreate::toJSON() const {
  return json::object{{"cwd", cwd}, {"cols", cols}, {"rows", rows}};
}
WorkspaceRequest::TermCreate WorkspaceRequest::TermCreate::fromJSON(const JSONReader& reader) {
  // Braces evaluate left to right, so values are read in member order; reordering the members of
  // TermCreate would swap cols and rows without a compile error.
  return TermCreate{reader.string("cwd"), reader.integer("cols"), reader.integer("rows")};
}

boost::json::value WorkspaceRequest::TermClose::toJSON() const { return json::object{{"id", id}}; }
WorkspaceRequest::TermClose WorkspaceRequest::TermClose::fromJSON(const JSONReader& reader) {
  return TermClose{reader.string("id")};
}

}  // namespace mobrel::protocol
