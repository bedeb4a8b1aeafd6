// The Agent Client Protocol as this system speaks it: the values read from and written to an
// agent's JSON-RPC messages, the protocol's constants and the small helpers the connector's
// parts share (error texts, image loading, settling stale task records).
//
// Readers never throw: a required member that is missing or mistyped makes the value absent,
// an optional one is left empty, an unknown update kind is kept as its kind text. Everything
// here is a pure value or function (loadImages and isDirectory touch the file system) and may
// be used from any thread.
#pragma once

#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/request_reader.hpp"
#include "MobrelProtocol/command_payloads.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mobrel::kit {
class JSONRPCError;
}

namespace mobrel::connectors::acp {

using kit::JSONValue;

namespace AcpProtocol {
inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::int64_t authRequiredCode = -32000;
inline constexpr std::int64_t noAnswerCode = -32001;
inline constexpr std::string_view noAnswerMessage = "Mobrel 没有答案";
}  // namespace AcpProtocol

enum class AcpStopReason { endTurn, maxTokens, maxTurnRequests, refusal, cancelled };
std::string_view toRawValue(AcpStopReason reason) noexcept;
std::optional<AcpStopReason> acpStopReasonFromRaw(std::string_view raw) noexcept;

struct AcpCapabilities {
  std::int64_t protocolVersion = 0;
  bool loadSession = false;
  bool images = false;
  bool listSessions = false;
  bool resumeSession = false;
  std::int64_t authMethodCount = 0;
  // `session/close`: the agent can let one session go (and its MCP servers) without exiting.
  bool closeSession = false;

  bool canReopenSession() const noexcept { return loadSession || resumeSession; }
  static AcpCapabilities decode(const JSONValue& result);
  bool operator==(const AcpCapabilities&) const = default;
};

struct AcpImage {
  std::string base64;
  std::string mimeType;
  bool operator==(const AcpImage&) const = default;
};

// One content block: its text (empty for non-text blocks) and its images.
struct AcpContent {
  std::string text;
  std::vector<AcpImage> images;
  static AcpContent decode(const JSONValue* block);
  bool operator==(const AcpContent&) const = default;
};

struct AcpToolCall {
  std::string toolCallId;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  std::optional<std::string> rawInput;
  std::optional<std::string> contentText;
  // The tool's own name, where the agent gives one beside the protocol's members
  // (claude-agent-acp: "Bash"); read only from a permission request.
  std::optional<std::string> name;
  // Why `rawInput`, as a session update reported it, cannot be shown as the agent holds it
  // (readRawInputExactly); a permission request that would show it is declined.
  std::optional<std::string> rawInputUnreadable;
  // The files the call touches: its locations, then the paths of its diffs.
  std::vector<std::string> paths;

  // A tool call the agent reports in a session update (for the transcript).
  static std::optional<AcpToolCall> decode(const JSONValue& value);
  // The tool call of a permission request, read member by member through the one request
  // reader: every member the protocol gives a tool call is read (`_meta`, the protocol's
  // extension data, and ids only route); what is left over stays on the reader.
  static std::optional<AcpToolCall> read(kit::RequestReader& call);
  // Reads `rawInput` again from the session update's line (`params.update.rawInput`) through
  // the one request reader: the text becomes the exact one, and two of its keys that are one
  // key to JSONValue and two to the agent set `rawInputUnreadable` (naming `agent`). An empty
  // line (an update made in memory) leaves the call as it is.
  void readRawInputExactly(std::string_view line, std::string_view agent);
  // Every field the later report carries replaces the stored one; none is ever cleared.
  AcpToolCall merged(const AcpToolCall& later) const;
  protocol::PendingRequest::Kind requestKind() const;
  bool operator==(const AcpToolCall&) const = default;
};

struct AcpSessionUpdate {
  enum class Kind { userMessage, agentMessage, toolCall, toolCallUpdate, sessionInfo, other, thought };
  Kind kind = Kind::other;
  AcpContent content;                  // userMessage, agentMessage
  std::optional<AcpToolCall> toolCall;  // toolCall, toolCallUpdate
  std::optional<std::string> title;     // sessionInfo
  std::string otherKind;                // other

  static AcpSessionUpdate decode(const JSONValue& update);
  bool operator==(const AcpSessionUpdate&) const = default;
};

struct AcpPermissionOption {
  std::string optionId;
  std::string name;
  std::string kind;
  static std::optional<AcpPermissionOption> read(kit::RequestReader& option);
  bool operator==(const AcpPermissionOption&) const = default;
};

struct AcpPermissionRequest {
  static constexpr std::string_view scopeQuestionId = "scope";

  std::string sessionId;
  AcpToolCall toolCall;
  std::vector<AcpPermissionOption> options;
  // Why the request cannot be shown as the agent holds it (RequestReader::declineReason: a
  // member left over at some depth, a value of another type, two keys that are one here and
  // two to the agent): it is declined with this on the task.
  std::optional<std::string> unreadable;

  // Reads the request's params (`params` reads them, from the message's own text:
  // RequestReader::forMessage) at every depth; `agent` names the agent in the reason.
  // Nothing without a session id or a tool call with an id.
  static std::optional<AcpPermissionRequest> read(kit::RequestReader& params, std::string_view agent);
  // The same read of params made in memory (their own text).
  static std::optional<AcpPermissionRequest> decode(const JSONValue& params);
  // allow_once options, then allow_always ones, each shown label once (the first kept).
  std::vector<AcpPermissionOption> allowOptions() const;
  // The "允许范围" question: each allow option under the label the phone shows and answers
  // with, and what picking it lets the agent do.
  std::optional<std::vector<protocol::PendingQuestion>> scopeQuestions() const;
  // The label of an option as the phone shows it (the agent's name, by the rule).
  static std::string optionLabel(const AcpPermissionOption& option);
  // What an option of this kind lets the agent do, in the phone's words; nothing for a kind
  // this computer cannot tell the phone the effect of.
  static std::optional<std::string> optionEffect(std::string_view kind);
  // The first option whose effect the phone cannot be told: the request is declined for it.
  std::optional<AcpPermissionOption> undescribedOption() const;
  std::optional<std::string> chooseOption(protocol::CommandApprove::Decision decision,
                                          const std::optional<std::map<std::string, std::vector<std::string>>>& answers) const;
  std::optional<std::string> defaultOption(protocol::CommandApprove::Decision decision) const;
  bool operator==(const AcpPermissionRequest&) const = default;
};

struct AcpPermissionOutcome {
  enum class Kind { selected, cancelled, unanswered };
  Kind kind = Kind::cancelled;
  std::string optionId;

  static AcpPermissionOutcome selected(std::string optionId) { return {Kind::selected, std::move(optionId)}; }
  static AcpPermissionOutcome cancelled() { return {Kind::cancelled, {}}; }
  static AcpPermissionOutcome unanswered() { return {Kind::unanswered, {}}; }
  JSONValue encode() const;
  bool operator==(const AcpPermissionOutcome&) const = default;
};

struct AcpSessionInfo {
  std::string sessionId;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<kit::Clock::WallTime> updatedAt;
  static std::optional<AcpSessionInfo> decode(const JSONValue& value);
  bool operator==(const AcpSessionInfo&) const = default;
};

struct AcpMcpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  JSONValue encode() const;
  static AcpMcpServer agentTools(const kit::AgentToolsInjection& injection);
  bool operator==(const AcpMcpServer&) const = default;
};

struct AcpHello {
  struct Capabilities {
    bool prompt = false;
    bool cancel = false;
    bool newSession = false;
    bool operator==(const Capabilities&) const = default;
  };
  std::string id;
  std::int64_t version = 0;
  std::optional<std::int64_t> pid;
  Capabilities capabilities;

  static std::optional<AcpHello> decode(const JSONValue& params);
  bool operator==(const AcpHello&) const = default;
};

class AcpConnectorError : public std::runtime_error {
 public:
  enum class Reason { sessionBusyElsewhere, transcriptUnavailable };
  AcpConnectorError(Reason reason, std::string message) : std::runtime_error(message), reason_(reason), message_(std::move(message)) {}
  Reason reason() const noexcept { return reason_; }
  const std::string& message() const noexcept { return message_; }
  bool operator==(const AcpConnectorError& other) const noexcept {
    return reason_ == other.reason_ && message_ == other.message_;
  }

 private:
  Reason reason_;
  std::string message_;
};

// True for -32603 whose details (or message) say that another program holds the session.
bool isSessionBusyElsewhere(const kit::JSONRPCError& error);
std::string userFacingErrorText(const std::exception_ptr& error);
std::string userFacingErrorText(const std::exception& error);
// A short text for logs without any payload.
std::string rpcErrorSummary(const std::exception_ptr& error);
// running, waitingApproval or waitingInput.
bool isBusy(const protocol::TaskRecord& record);
protocol::TaskRecord settledTaskRecord(protocol::TaskRecord record, kit::Clock::WallTime now);
bool isDirectory(const std::string& path);
// Throws ConnectorError "这个 Agent 暂不支持发图" when images are given and the agent takes none.
std::vector<AcpImage> loadImages(const std::vector<std::filesystem::path>& files,
                                 const std::optional<AcpCapabilities>& capabilities);

// Standard base64 without line breaks.
std::string base64Encode(std::string_view bytes);
// ISO 8601 internet date-time, with or without fractional seconds.
std::optional<kit::Clock::WallTime> parseDateTimeLenient(std::string_view text);
// Split at line breaks, empty pieces dropped, joined by one space, horizontal space trimmed.
std::string lineJoined(std::string_view text);
// lineJoined, then clipped to 80 characters.
std::string cleanTitle(std::string_view text);

}  // namespace mobrel::connectors::acp
