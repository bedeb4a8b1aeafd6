// Claude Code's own payloads as values: a hook event (also the currency of the connector's
// own session updates), an "AskUserQuestion" call as phone questions, a question whose hold
// ended before the phone answered, and the reply to a "PermissionRequest" hook.
//
// Pure values and functions; safe from any thread. Nothing here throws except
// ClaudeLateRequest::answerText (a ConnectorError for the phone).
#pragma once

#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/request_reader.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/claude/claude_control_channel.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::claude {

struct ClaudeAskedQuestions {
  static constexpr std::string_view toolName = "AskUserQuestion";
  static constexpr std::size_t maxQuestions = 8;
  static constexpr std::size_t maxOptions = 16;
  static constexpr std::size_t maxQuestionLength = 2000;

  std::string rawInput;  // the whole tool input, compact with sorted keys
  std::vector<protocol::PendingQuestion> questions;
  std::vector<std::string> texts;  // each accepted question's text as received: the answers' keys

  // Nothing unless the tool is AskUserQuestion and its input holds a usable question.
  static std::optional<ClaudeAskedQuestions> parse(const std::optional<std::string>& tool, const kit::JSONValue* input);

  std::string title() const;
  std::string questionTexts() const;
  std::map<std::string, std::string> sameAnswerForAll(const std::string& reply) const;
  std::map<std::string, std::string> answers(const kit::ApprovalAnswers& selections) const;
  std::string updatedInput(const std::map<std::string, std::string>& answers) const;

  bool operator==(const ClaudeAskedQuestions&) const = default;
};

// A permission request read from its text (claudeReadHookPermission, claudeReadControlPermission).
struct ClaudePermissionReading {
  std::optional<std::string> detail;    // Detail::text(claudeDetailLimit)
  std::optional<std::string> declined;  // claudeUnshownReason
  // Of that, what the reading left over (keys Claude Code keeps apart): a question
  // ("AskUserQuestion"), asked whatever its length, is declined for this alone.
  std::optional<std::string> unreadable;
  bool operator==(const ClaudePermissionReading&) const = default;
};

struct ClaudeHookEvent {
  enum class Kind { sessionStart, userPromptSubmit, permissionRequest, notification, stop, stopFailure, sessionEnd };

  Kind kind = Kind::sessionStart;
  std::string sessionID;
  std::string cwd;
  std::optional<std::string> transcriptPath;
  std::optional<std::string> prompt;
  std::optional<std::string> toolName;
  std::optional<std::string> toolInput;  // claudeToolInputSummary of the raw input
  // A "PermissionRequest" read from the hook's text by decodeJSON (claudeReadHookPermission):
  // what the phone is shown before an allow, or why it cannot be asked. Nothing read, nothing
  // can be asked.
  std::optional<ClaudePermissionReading> permission;
  std::optional<std::string> toolUseID;
  std::optional<std::string> notificationType;
  std::optional<std::string> message;
  std::optional<std::string> lastAssistantMessage;
  std::optional<std::string> error;
  std::optional<std::string> errorDetails;
  std::optional<ClaudeAskedQuestions> askedQuestions;

  static std::optional<Kind> kindFromRaw(std::string_view raw);
  static std::string_view rawValue(Kind kind);
  // Nothing without a known "hook_event_name".
  static std::optional<ClaudeHookEvent> decode(const kit::JSONValue& payload);
  // The same from the hook's text; a "PermissionRequest" is also read from that text, as
  // Claude Code holds it (claudeReadHookPermission).
  static std::optional<ClaudeHookEvent> decodeJSON(std::string_view bytes);
  // An event the connector makes for its own turns: only the kind, session and folder.
  static ClaudeHookEvent synthetic(Kind kind, const std::string& sessionID, const std::string& cwd);

  bool operator==(const ClaudeHookEvent&) const = default;
};

// The short text that stands for a tool call's input.
std::optional<std::string> claudeToolInputSummary(const kit::JSONValue* value);

// What a permission request shows: every member of the tool's input, labelled with its key
// ("file_path：…"), one line each (a text as it is, any other value as its exact JSON), in key
// order after the path; an MCP tool ("mcp__server__tool") starts with its server and tool (or,
// when the name does not say where they part, "服务器：无法确定…" and the whole name).
// Bash's command is a block after those lines, so none of its lines can pass for a flag's.
// Only text that does not change what the call does (a file's new content, an edit's old and
// new text, Bash's description) is bulk, after everything else. A tool this code does not
// know shows every member as a line: nothing of a new tool's input can go unseen.
//
// The input is read through the one request reader, from the request's own text: `request`
// reads the request that holds the input as its member `inputKey`, and every member of the
// input, at every depth, is read into the detail, so what is left over afterwards (two keys
// of one object that are one key here and two to Claude Code, "Key" and "\u212Aey", or the
// same key twice) is what `claudeUnshownReason` declines.
protocol::shown::Detail claudePermissionDetail(const std::optional<std::string>& toolName, kit::RequestReader& request,
                                               std::string_view inputKey, const std::vector<std::string>& mcpServers = {});

// The server and tool of an MCP tool's name (`mcp__<server>__<tool>`), when only one split can
// be meant: both names may hold "__" themselves, so `mcp__my__files__x` is `my` and `files__x`
// or `my__files` and `x`. Of several places, the one whose server is among `servers` (the
// servers configured) when it is the only one; nothing when it stays open or the name is no
// MCP tool's. The detail then shows the whole name.
struct ClaudeMcpTool {
  std::string server;
  std::string tool;
  bool operator==(const ClaudeMcpTool&) const = default;
};
std::optional<ClaudeMcpTool> claudeMcpToolParts(std::string_view name, const std::vector<std::string>& servers);
// A configured server's name as Claude Code writes it in its tools: every character other
// than a letter, a digit, "_" or "-" becomes "_".
std::string claudeMcpServerName(std::string_view configured);

// Characters of a permission request's detail the phone is shown.
inline constexpr std::size_t claudeDetailLimit = 2000;

// Why a request read into `detail` cannot be asked: the agent's message and the task's last
// message. Something of the request left over by its reading (`request` is any reader of it),
// or deciding parts (all but the bulk) that do not show whole within the limit. Nothing when
// it can be asked.
std::optional<std::string> claudeUnshownReason(const std::optional<std::string>& toolName, const kit::RequestReader& request,
                                               const protocol::shown::Detail& detail);

// A "PermissionRequest" hook's text read as Claude Code holds it: the detail its tool input
// shows, or why it cannot be asked. The hook's other members name the session and the call
// or describe it (its mode, Claude Code's suggested rules): the reply allows or denies and
// sends nothing back, so only the tool's input decides what an allow runs.
ClaudePermissionReading claudeReadHookPermission(std::string_view body, const std::optional<std::string>& toolName);
// A `can_use_tool` control line read the same way (the input is the member "input" of its
// "request"). The allow sends the input back as it was read.
ClaudePermissionReading claudeReadControlPermission(std::string_view line, const std::optional<std::string>& toolName);

namespace ClaudeHookOutput {
std::string permissionDecision(const ClaudePermissionDecision& decision);
// Allow without new input, or deny with `message`.
std::string permission(bool allow, const std::string& message);
// Allow with the question's input carrying the answers (question text to answer text).
std::string answered(const ClaudeAskedQuestions& asked, const std::map<std::string, std::string>& answers);
}  // namespace ClaudeHookOutput

// A request whose hold ended before the phone answered it.
struct ClaudeLateRequest {
  std::string sessionID;
  protocol::PendingRequest request;
  std::optional<std::string> transcriptPath;
  std::string since;  // ISO 8601 text

  // The follow-up message for the phone's late answer; nothing for a denial. Throws
  // ConnectorError "没有收到选项，请先选好再提交" for a question answered without a choice.
  std::optional<std::string> answerText(protocol::CommandApprove::Decision decision,
                                        const std::optional<kit::ApprovalAnswers>& selections) const;
  bool operator==(const ClaudeLateRequest&) const = default;
};

}  // namespace mobrel::connectors::claude
