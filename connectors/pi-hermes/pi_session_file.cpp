/*
 * Turns the text of a Pi session file into typed records and picks out its current branch. Text
 * flows downward: each line becomes a JSON value, the first non-empty one has to be a session
 * header, and later objects become entries that may hold a decoded message. Timestamps at each
 * level go through one parser, which settles on seconds since 1970. Reading just the header takes
 * a separate path that loads the file in chunks. Bad input ends as an absent value or a skipped
 * line, and no state is kept between calls.
 */
#include "connectors/pi-hermes/pi_session_file.hpp"

#include "MobrelConnectorKit/runtime/regular_file.hpp"
#include "MobrelProtocol/fixed_digits.hpp"

#include "connectors/pi-hermes/turn_support.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace mobrel::connectors::pi {

namespace json = boost::json;

namespace {

// Null stands for both a missing key and a value that is not a string, so callers need a single
// check. The pointer refers into `object` and lives no longer than it does.
const json::string* stringMember(const json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return nullptr;
  return found->value().if_string();
}

std::optional<std::string> optionalString(const json::object& object, std::string_view key) {
  if (const auto* text = stringMember(object, key)) return std::string(*text);
  return std::nullopt;
}

const json::value* member(const json::object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->value();
}

std::optional<json::value> parseLine(std::string_view line) {
  boost::system::error_code error;
  json::value value = json::parse(line, error);
  if (error) return std::nullopt;
  return value;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year. For 2000-03-01 the era is
  // 5 and the day of the era 0, so the result is 5 * 146097 - 719468 = 11017.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  return protocol::readFixedDigits(text, at, count, out);
}

// "YYYY-MM-DDTHH:MM:SS[.fff][Z|±HHMM|±HH:MM]"; GMT when no zone is given.
std::optional<PiTime> parseISO(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test comes before the fixed separators are indexed; the shortest accepted text is
  // the 19 characters up to the seconds.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through because ISO 8601 uses it for leap seconds; it gives the same time as
  // second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  double fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    // Each digit is worth a tenth of the one before it: ".25" adds 2 * 0.1 and 5 * 0.01. The
    // number of digits is not limited.
    double scale = 0.1;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  long long offset = 0;
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      const int sign = text[at] == '+' ? 1 : -1;
      int hours, minutes = 0;
      if (!digits(text, at + 1, 2, hours)) return std::nullopt;
      std::size_t next = at + 3;
      if (next < text.size() && text[next] == ':') ++next;
      // Minutes are optional, so "+08" leaves them at 0. Text left over after the zone makes the
      // whole timestamp invalid.
      if (next < text.size() && !digits(text, next, 2, minutes)) return std::nullopt;
      if (next < text.size()) next += 2;
      if (next != text.size()) return std::nullopt;
      // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
      offset = sign * (hours * 3600LL + minutes * 60LL);
      at = next;
    } else {
      return std::nullopt;
    }
  }
  const long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to get from local time to GMT: 1970-01-01T08:00:00+08:00 is 28800 -
  // 28800 = 0.
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset) + fraction;
}

}  // namespace

// ---- messages ----

std::string PiMessage::toolCallSummary(std::string_view name, const json::value* arguments) {
  // Declared outside the branch because `object` may point into it until the function returns.
  std::optional<json::value> parsed;
  const json::object* object = nullptr;
  if (arguments) {
    if (const auto* direct = arguments->if_object()) {
      object = direct;
    } else if (const auto* text = arguments->if_string()) {
      // Arguments may also arrive as a string that itself holds JSON; if it does not parse to an
      // object, only the name is used.
      parsed = parseLine(*text);
      if (parsed) object = parsed->if_object();
    }
  }
  if (!object) return std::string(name);
  if (const auto* command = stringMember(*object, "command"); command && !command->empty()) {
    return std::string(name) + ": " + pihermes::collapseWhitespace(*command);
  }
  // The order is the priority: with both "path" and "pattern" present, the path is shown. An empty
  // or non-string value falls through to the next key.
  for (std::string_view key : {"path", "file_path", "filePath", "pattern", "query", "url"}) {
    if (const auto* value = stringMember(*object, key); value && !value->empty()) {
      return std::string(name) + " " + pihermes::collapseWhitespace(*value);
    }
  }
  return std::string(name);
}

// An unknown role is kept as `other` rather than rejected, so the entry still counts as a message.
// Content may be a plain string or an array of typed blocks; other shapes leave the text empty.
std::optional<PiMessage> PiMessage::decode(const json::object& object) {
  const auto* role = stringMember(object, "role");
  if (!role) return std::nullopt;
  PiMessage message;
  if (*role == "user") message.role = Role::user;
  else if (*role == "assistant") message.role = Role::assistant;
  else if (*role == "toolResult") message.role = Role::toolResult;
  else if (*role == "bashExecution") message.role = Role::bashExecution;
  else message.role = Role::other;
  message.stopReason = optionalString(object, "stopReason");
  message.timestamp = PiSessionFile::parseTimestamp(member(object, "timestamp"));
  message.command = optionalString(object, "command");
  if (const auto* content = member(object, "content")) {
    if (const auto* text = content->if_string()) {
      message.text = std::string(*text);
    } else if (const auto* blocks = content->if_array()) {
      // The array is taken as a whole or not at all: one element that is not an object leaves
      // text, tool calls and images empty.
      bool allObjects = true;
      for (const auto& block : *blocks) allObjects = allObjects && block.is_object();
      if (allObjects) {
        std::vector<std::string> parts;
        for (const auto& blockValue : *blocks) {
          const auto& block = blockValue.get_object();
          const auto* type = stringMember(block, "type");
          if (!type) continue;
          if (*type == "text") {
            if (const auto* text = stringMember(block, "text")) parts.emplace_back(*text);
          } else if (*type == "toolCall") {
            const auto* name = stringMember(block, "name");
            if (name && !name->empty()) message.toolCalls.push_back(toolCallSummary(*name, member(block, "arguments")));
          } else if (*type == "image") {
            const auto* data = stringMember(block, "data");
            const auto* mimeType = stringMember(block, "mimeType");
            if (data && mimeType) message.imageBlocks.push_back({std::string(*data), std::string(*mimeType)});
          }
        }
        // The separator goes between parts only, so "a" and "b" give "a\nb", and an empty part
        // still adds its line break.
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (i) message.text.push_back('\n');
          message.text += parts[i];
        }
      }
    }
  }
  // Blocks are collected without looking at the role, so these two lines are what keeps tool calls
  // to assistant messages and images to user messages.
  if (message.role != Role::assistant) message.toolCalls.clear();
  if (message.role != Role::user) message.imageBlocks.clear();
  return message;
}

// ---- the file ----

std::optional<PiTime> PiSessionFile::parseTimestamp(const json::value* value) {
  if (!value) return std::nullopt;
  if (const auto* text = value->if_string()) return parseISO(*text);
  if (value->is_bool()) return std::nullopt;
  double number;
  if (value->is_int64()) number = static_cast<double>(value->get_int64());
  else if (value->is_uint64()) number = static_cast<double>(value->get_uint64());
  else if (value->is_double()) number = value->get_double();
  else return std::nullopt;
  // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
  if (!(number > 0) || !std::isfinite(number)) return std::nullopt;
  // 1700000000000 is read as milliseconds and becomes 1700000000, while 1700000000 is already in
  // seconds and stays. Exactly 1e11 counts as seconds.
  return number > 1e11 ? number / 1000.0 : number;
}

std::optional<PiSessionFile::Header> PiSessionFile::Header::parse(std::string_view line) {
  auto value = parseLine(line);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->get_object();
  const auto* type = stringMember(object, "type");
  const auto* id = stringMember(object, "id");
  const auto* cwd = stringMember(object, "cwd");
  // The id and working directory must both be non-empty; a missing or unreadable timestamp does
  // not spoil the header.
  if (!type || *type != "session" || !id || id->empty() || !cwd || cwd->empty()) return std::nullopt;
  return Header{std::string(*id), std::string(*cwd), parseTimestamp(member(object, "timestamp"))};
}

// A message that cannot be decoded leaves the kind at `other` but keeps id and parentId, so the
// walk in activeBranch can still pass through the entry.
PiSessionFile::Entry PiSessionFile::Entry::decode(const json::object& object) {
  Entry entry;
  entry.id = optionalString(object, "id");
  entry.parentId = optionalString(object, "parentId");
  entry.timestamp = parseTimestamp(member(object, "timestamp"));
  const auto* type = stringMember(object, "type");
  if (type && *type == "message") {
    if (const auto* message = member(object, "message"); message && message->is_object()) {
      if (auto decoded = PiMessage::decode(message->get_object())) {
        entry.kind = Kind::message;
        entry.message = std::move(decoded);
      }
    }
  } else if (type && *type == "session_info") {
    entry.kind = Kind::sessionInfo;
    entry.name = optionalString(object, "name");
  }
  return entry;
}

std::optional<PiSessionFile> PiSessionFile::parse(std::string_view bytes) {
  std::optional<PiSessionFile> file;
  std::size_t start = 0;
  json::parser parser;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    // Moved on before any `continue`, so a skipped line cannot be visited twice. A last line
    // without a newline sets this past the end and stops the loop.
    start = end + 1;
    if (line.empty()) continue;
    if (!file) {
      auto header = Header::parse(line);
      // The first non-empty line decides for the whole file; no later line is tried as a header.
      if (!header) return std::nullopt;
      file.emplace();
      file->header = std::move(*header);
      continue;
    }
    // One parser serves all lines; without the reset, the error from a bad line would carry over
    // to the next.
    parser.reset();
    boost::system::error_code error;
    parser.write(line.data(), line.size(), error);
    // A half-written last line is incomplete JSON and ends here, so a file still being appended to
    // yields its finished entries.
    if (error) continue;
    json::value value = parser.release();
    if (const auto* object = value.if_object()) file->entries.push_back(Entry::decode(*object));
  }
  return file;
}

std::optional<PiSessionFile::Header> PiSessionFile::readHeader(const std::string& path) {
  // Non-blocking and only a regular file: a FIFO among the sessions would hold the caller.
  std::shared_ptr<const kit::RegularFile> file;
  try {
    file = kit::RegularFile::open(path);
  } catch (const kit::RegularFileError&) {
    return std::nullopt;
  }
  std::string buffer;
  std::size_t newline = std::string::npos;
  while (buffer.size() < headerReadLimit) {
    std::string chunk;
    try {
      chunk = file->readText(static_cast<std::int64_t>(buffer.size()), headerChunk);
    } catch (const kit::RegularFileError&) {
      // What was read before the failure is still tried below; a header cut short fails as JSON.
      break;
    }
    if (chunk.empty()) break;
    const std::size_t before = buffer.size();
    buffer += chunk;
    // Only the new chunk is searched, since the earlier ones held no newline.
    newline = buffer.find('\n', before);
    if (newline != std::string::npos) break;
  }
  // Without a newline the whole buffer is tried, which accepts a file made of a header alone. A
  // header longer than the limit is cut off and rejected.
  if (newline != std::string::npos) buffer.resize(newline);
  return Header::parse(buffer);
}

// The pointers refer into `file.entries`, so the file must outlive the result and its entries must
// not be changed meanwhile. With a as root and b then c both naming a as parent, the leaf is c and
// the result is a, c; b is left out.
std::vector<const PiSessionFile::Entry*> PiSessionFile::activeBranch(const PiSessionFile& file) {
  std::vector<const Entry*> branch;
  const Entry* leaf = nullptr;
  for (auto it = file.entries.rbegin(); it != file.entries.rend(); ++it) {
    if (it->id) {
      leaf = &*it;
      break;
    }
  }
  if (!leaf) {
    for (const auto& entry : file.entries) branch.push_back(&entry);
    return branch;
  }
  std::map<std::string_view, const Entry*> byId;
  for (const auto& entry : file.entries) {
    // When an id occurs twice, the later entry replaces the earlier one. The keys are views of the
    // entries' own strings.
    if (entry.id) byId[*entry.id] = &entry;
  }
  std::set<std::string_view> visited{*leaf->id};
  branch.push_back(leaf);
  const Entry* current = leaf;
  while (current->parentId) {
    const std::string_view parent = *current->parentId;
    // Parent links come from the file and may form a loop; the visited set ends the walk at the
    // first repeated id.
    if (visited.count(parent)) break;
    auto found = byId.find(parent);
    // An unknown parent ends the walk, and the branch then starts at the oldest entry reached.
    if (found == byId.end()) break;
    visited.insert(parent);
    branch.push_back(found->second);
    current = found->second;
  }
  std::reverse(branch.begin(), branch.end());
  return branch;
}

}  // namespace mobrel::connectors::pi
