// What the connector learns from Claude Code's transcripts without a hook: the recently
// active sessions (a summary of each), how the newest turn of a transcript ended, and which
// sessions still have a transcript.
//
// Everything here only reads, keeps no state and never throws. Transcripts are read only as
// regular files (opened without following a final link: no FIFO, device or link) in the
// project folders right below Claude's projects folder, a bounded head and tail of each;
// project folders that are links are passed over. File access blocks the caller: the
// connector runs these on its blocking pool.
#pragma once

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "connectors/claude/claude_connector.hpp"
#include "connectors/claude/claude_support.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::claude {

// One recently active session as its transcript shows it.
struct ClaudeSessionHistoryEntry {
  std::string sessionID;    // the transcript's file name without ".jsonl"
  std::string projectPath;  // the transcript's last "cwd"
  std::optional<std::string> title;  // at most 80 characters
  ClaudeConnector::TitleSource titleSource = ClaudeConnector::TitleSource::placeholder;
  std::optional<std::string> lastMessage;  // the last assistant text, at most 500 characters
  std::optional<std::string> model;        // the last Claude model id of the assistant
  std::chrono::system_clock::time_point startedAt;  // never later than updatedAt
  std::chrono::system_clock::time_point updatedAt;  // the file's modification time
  bool operator==(const ClaudeSessionHistoryEntry&) const = default;
};

struct ClaudeSessionHistory {
  using Time = std::chrono::system_clock::time_point;
  using Entry = ClaudeSessionHistoryEntry;
  using TurnEnding = ClaudeTurnEnding;

  static constexpr std::size_t headBytes = 65536;
  static constexpr std::size_t tailBytes = 262144;
  static constexpr std::size_t wholeTailLimit = 327680;  // up to this size the tail starts right after the head
  static constexpr std::size_t turnEndBytes = 65536;

  // The sessions of transcripts modified no earlier than `maxAge` seconds before `now`,
  // newest first, at most `limit`. Sessions started through the SDKs are left out.
  static std::vector<Entry> scan(const std::filesystem::path& projectsDirectory, Time now, std::size_t limit,
                                 double maxAge);
  // One transcript's head (its first bytes) and tail (from a later offset to its end; none
  // when the head holds the whole file) to an entry; nothing when it has no working folder,
  // no title and no assistant text, or comes from the SDKs.
  static std::optional<Entry> summarize(std::string_view head, std::optional<std::string_view> tail, bool headIsWhole,
                                        const std::string& sessionID, Time modified);
  // How the newest turn of the transcript ended (its last 64 KiB), when it is a regular file
  // inside the projects folder.
  static std::optional<TurnEnding> turnEnding(const std::filesystem::path& transcript,
                                              const std::filesystem::path& projectsDirectory);
  // Whether a user line of the transcript's last 256 KiB carries the "tool_result" of the
  // tool call `toolUseID` (it was answered at the computer). False for an empty id.
  static bool hasToolResult(const std::string& toolUseID, const std::filesystem::path& transcript,
                            const std::filesystem::path& projectsDirectory);
};

// A user line whose content holds a "tool_result" block for `toolUseID`.
bool lineHasToolResult(std::string_view line, std::string_view toolUseID);

// The entry points whose sessions the connector leaves alone.
inline constexpr std::string_view claudeExcludedEntrypoints[] = {"sdk-py", "sdk-ts"};

// The session ids that have a transcript in a project folder; nothing (not an empty set)
// when the projects folder or one of its project folders cannot be listed.
std::optional<std::set<std::string>> listTranscriptSessionIDs(const std::filesystem::path& projectsDirectory);

// The lines of a window of a transcript, without the empty ones; `dropFirst` for a window
// that starts inside the file, `dropLast` for one that ends inside it.
std::vector<std::string_view> splitJSONLines(std::string_view bytes, bool dropFirst, bool dropLast);
// The string value of `"key":"…"` found by text search, so that lines cut at a window's edge
// count too; the first occurrence, or the last.
std::optional<std::string> rawJSONStringValue(std::string_view key, std::string_view bytes, bool last);
// The user's prompt in a user line: not meta or side-chain lines, tagged sections removed,
// nothing for what begins with "<" or "Caveat:".
std::optional<std::string> claudePromptText(const kit::JSONValue& line);

}  // namespace mobrel::connectors::claude
