// The pure pieces of the Claude Code connector: failure texts to diagnoses, the effort levels
// of the help text and the model ids, the phone's model choice, the launch line of a prompt,
// titles, and the reading of transcript lines.
//
// Everything here is synchronous and free of shared state; the transcript readers do bounded
// file reads and may block briefly on the file system.
#pragma once

#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/failure_diagnosis.hpp"

#include <cstddef>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::connectors::claude {

// ---- failures ----
std::optional<protocol::FailureDiagnosis> claudeAuthDiagnosis(const std::optional<std::string>& text);
std::optional<protocol::FailureDiagnosis> claudeUsageDiagnosis(const std::optional<std::string>& text);
std::optional<std::string> claudeResetTime(std::string_view text);
std::optional<protocol::FailureDiagnosis> classifyClaudeFailure(const std::optional<std::string>& code,
                                                                const std::optional<std::string>& details);

// ---- models and efforts ----
struct ClaudeModelFamily {
  std::string_view id;
  std::string_view displayName;
  bool takesEffort;
};
inline constexpr ClaudeModelFamily claudeModelFamilies[] = {
    {"fable", "Fable", true}, {"opus", "Opus", true}, {"sonnet", "Sonnet", true}, {"haiku", "Haiku", false}};

std::optional<std::vector<std::string>> parseEffortLevels(std::string_view helpText);
struct ClaudeModelID {
  std::string family;
  std::optional<std::vector<int>> version;
};
std::optional<ClaudeModelID> parseClaudeModelID(std::string_view id);
bool versionIsGreater(const std::vector<int>& a, const std::vector<int>& b);
const protocol::ModelOption* findModelOption(const std::optional<std::string>& id,
                                             const std::vector<protocol::ModelOption>& models);
// The phone's choice checked against the offered models; throws ConnectorError.
struct ClaudeSelection {
  std::optional<std::string> model;
  std::optional<std::string> effort;
};
struct ClaudeSessionChoice {
  std::optional<std::string> chosenModel;
  std::optional<std::string> model;
  std::optional<std::string> chosenEffort;
};
ClaudeSelection validateClaudeSelection(const std::optional<std::string>& model, const std::optional<std::string>& effort,
                                        const std::optional<ClaudeSessionChoice>& session,
                                        const std::vector<protocol::ModelOption>& models);
std::vector<protocol::ModelOption> claudeModelOptions(const std::vector<std::string>& efforts,
                                                      const std::map<std::string, std::vector<int>>& versions);

// ---- launch ----
// Appends one Unicode scalar as UTF-8.
void appendUTF8(std::string& text, char32_t scalar);
// The session id of a phone task id (the text after the first ":"); throws ConnectorError.
std::string claudeSessionID(std::string_view taskId);
// Whether `id` is a UUID in its standard text form (8-4-4-4-12 hex digits).
bool isClaudeSessionUUID(std::string_view id);
std::optional<std::string> claudeNameArgument(std::string_view prompt);
std::string claudePlaceholderTitle(std::string_view projectPath);
std::string claudeProjectName(std::string_view projectPath);
std::string claudeImageMediaType(const std::filesystem::path& file);
// One stream-JSON user line ("\n" at the end).
std::string claudeUserMessageJSON(std::string_view prompt, const std::vector<std::pair<std::string, std::string>>& images);
// Reads the image files whole; throws ConnectorError "读不到要发送的图片".
std::string loadClaudePromptImages(std::string_view prompt, const kit::LocalImages& images);

// The entries of a directory, or nothing when it cannot be listed.
std::optional<std::vector<std::filesystem::directory_entry>> listDirectory(const std::filesystem::path& directory);
// A real directory, not a link to one.
bool isRealDirectory(const std::filesystem::directory_entry& entry);

// ---- transcripts ----
// Up to `maxBytes` from the end of a transcript, only when `path` is a regular file (opened
// without following a final link: no FIFO, device or link) inside `projectsDirectory` by
// canonical containment. Nothing otherwise.
std::optional<std::string> readTranscriptTail(const std::filesystem::path& path,
                                              const std::filesystem::path& projectsDirectory, std::size_t maxBytes);
// The text without the sections Claude Code writes for the model ("system-reminder", then
// "task-notification" tags; an unclosed one takes the rest of the text).
std::string removeClaudeTaggedSections(std::string text);
std::optional<std::string> claudeUserContentText(const kit::JSONValue* content);
bool claudeLineIsInterruptMarker(const kit::JSONValue& line);
// Whether a user line's content text is the marker Claude Code writes for an interrupt.
bool claudeIsInterruptText(std::string_view text);
bool claudeLineIsInternal(const kit::JSONValue& line);
std::optional<std::string> claudeAssistantText(const kit::JSONValue& line);
// The newest assistant text among the lines of a transcript tail.
std::optional<std::string> claudeLastAssistantText(std::string_view tail);
// The newest model id ("model":"claude-…") in a transcript tail.
std::optional<std::string> latestModelInTranscript(std::string_view tail);

// The newest title of a transcript tail: the user's custom title ("custom-title" lines) wins
// over Claude Code's AI title ("ai-title" lines), each trimmed and cut to 80 characters.
struct ClaudeTranscriptTitle {
  std::string text;
  bool named = false;  // a custom title; otherwise an AI title
  bool operator==(const ClaudeTranscriptTitle&) const = default;
};
std::optional<ClaudeTranscriptTitle> claudeTranscriptTitle(std::string_view tail);

// How the newest turn of a transcript tail ended, read from the newest deciding line: an
// assistant line or any other user line means not yet; the interruption marker means
// interrupted, a "stop_hook_summary" system line completed, each at the line's time.
// A transcript line's "timestamp" ("2026-03-01T10:00:05.250Z": fractions of a second and an
// offset allowed).
std::optional<std::chrono::system_clock::time_point> parseClaudeTimestamp(std::string_view text);
// The protocol's time text (whole seconds, UTC) of such a timestamp; the epoch's for one that
// does not read.
std::string claudeTimestampText(std::string_view text);
struct ClaudeTurnEnding {
  bool interrupted = false;
  std::chrono::system_clock::time_point at;
  bool operator==(const ClaudeTurnEnding&) const = default;
};
std::optional<ClaudeTurnEnding> claudeTurnEnding(std::string_view tail);

}  // namespace mobrel::connectors::claude
