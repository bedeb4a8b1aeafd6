/*
 * Turns session records into transcript entries in two passes. The first maps each record through
 * entry(), which drops what the phone does not show, and cuts the result to the newest window. The
 * second goes over the records again to find the last text of each agent message in that window,
 * and path candidates are resolved from that text. Both passes derive ids with messageId(), so
 * they must agree on it, and the records must be in log order because a later one replaces an
 * earlier one.
 */
#include "connectors/deepseek-harness/dsh_transcript_parser.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <string_view>

namespace mobrel::connectors::dsh {

namespace DshTranscriptParser {

namespace {

using protocol::Message;

// Lines joined by single spaces (empty lines dropped), spaces and tabs trimmed at both ends.
std::string oneLine(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find_first_of("\n\r", start);
    auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A "\r\n" pair yields an empty piece between its two characters, so "a\r\n\nb" becomes "a b".
    // A piece of spaces alone is not empty and is kept.
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      out += piece;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

}  // namespace

std::string createdAt(const std::optional<DshTime>& time) {
  using namespace std::chrono;
  // NaN has to be caught here: it compares false with both bounds, so the clamp below would let it
  // through.
  double seconds = time && std::isfinite(*time) ? *time : 0.0;
  // Out-of-range times would overflow the clock's representation.
  seconds = std::clamp(seconds, -62135596800.0, 253402300799.0);
  const auto moment = system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(seconds)));
  return protocol::ProtocolJSON::timestamp(moment);
}

std::string messageId(const DshSessionEvent& record) {
  // Assistant records carry the id inside "message", the others directly in the data. Without a
  // usable id the sequence number stands in, so a record with seq 42 becomes "seq-42".
  std::optional<std::string> id = record.type == "assistant/message" ? DshJSON::string(record.data.lookup({"message", "id"}))
                                                                      : DshJSON::string(record.data["id"]);
  if (id && !id->empty()) return *id;
  return "seq-" + std::to_string(record.seq);
}

std::string toolSummary(const JSONValue& data) {
  const auto name = DshJSON::string(data["name"]).value_or("tool");
  const auto argumentsText = DshJSON::string(data["arguments"]);
  if (!argumentsText) return name;
  JSONValue arguments;
  try {
    // The arguments arrive as JSON text inside a string, so they need a parse of their own; text
    // that does not parse leaves the bare tool name.
    arguments = JSONValue::parse(*argumentsText);
  } catch (...) {
    return name;
  }
  // A command replaces the tool name altogether: "ls\n-la" shows as "$ ls -la".
  if (const auto command = DshJSON::nonEmptyString(arguments["command"])) return "$ " + oneLine(*command);
  // The order is the priority, and the first non-empty value wins: a "read" call with both a
  // description and the path "a.txt" shows as "read a.txt".
  for (const char* key : {"path", "file_path", "url", "query", "pattern", "description"}) {
    if (const auto value = DshJSON::nonEmptyString(arguments[key])) return name + " " + oneLine(*value);
  }
  return name;
}

std::optional<kit::TranscriptEntry> entry(const DshSessionEvent& record) {
  if (!record.isAppend()) return std::nullopt;
  const auto created = createdAt(record.time);
  if (record.type == "user/message" || record.type == "assistant/message") {
    const bool user = record.type == "user/message";
    // User records can come from sources other than the user; those are not prompts and are left
    // out.
    if (user && record.sourceKind() != "user") return std::nullopt;
    // Path candidates are skipped at this stage because messages() resolves them later, for the
    // entries that survive the window.
    return kit::TranscriptEntry::make(messageId(record), user ? Message::Role::user : Message::Role::agent,
                                      record.messageText(), {}, created, kit::TranscriptEntry::PathCandidates::skip);
  }
  if (record.type == "tool/call") {
    // The entry's id is built from the call id, so a call without one is dropped. The "tool-"
    // prefix sets these ids apart from plain message ids.
    const auto callId = DshJSON::nonEmptyString(record.data["callId"]);
    if (!callId) return std::nullopt;
    return kit::TranscriptEntry::make("tool-" + *callId, Message::Role::tool, toolSummary(record.data), {}, created,
                                      kit::TranscriptEntry::PathCandidates::skip);
  }
  return std::nullopt;
}

Result messages(const std::vector<DshSessionEvent>& records, int limit, bool alreadyCut) {
  std::vector<kit::TranscriptEntry> all;
  for (const auto& record : records) {
    if (auto made = entry(record)) all.push_back(std::move(*made));
  }
  auto window = kit::TranscriptWindow::latest(std::move(all), limit);
  // Used as a set; the mapped strings stay empty. It limits the second pass to agent messages
  // inside the window.
  std::map<std::string, std::string, std::less<>> agentIds;
  for (const auto& item : window.entries) {
    if (item.message.role == Message::Role::agent) agentIds.emplace(item.message.id, std::string());
  }
  std::map<std::string, std::string, std::less<>> latestText;
  for (const auto& record : records) {
    if (record.type != "assistant/message" || !record.isAppend()) continue;
    auto id = messageId(record);
    if (!agentIds.contains(id)) continue;
    // The last record for an id decides. With "draft" and then "final" under one id, "final" is
    // kept; a third record without text erases it, and the lookup below then returns nothing.
    if (auto text = record.messageText()) {
      latestText.insert_or_assign(std::move(id), std::move(*text));
    } else {
      latestText.erase(id);
    }
  }
  auto resolved = kit::TranscriptEntry::resolvePathCandidates(
      std::move(window.entries), [&](const kit::TranscriptEntry& item) -> std::optional<std::string> {
        const auto found = latestText.find(item.message.id);
        if (found == latestText.end()) return std::nullopt;
        return found->second;
      });
  // Older content exists if the window dropped entries or the records were already cut, so a short
  // list from a truncated log still reports more.
  return {std::move(resolved), window.hasOlder || alreadyCut};
}

}  // namespace DshTranscriptParser

}  // namespace mobrel::connectors::dsh
