// The typed model of what a Codex app-server sends unasked: notifications and server
// requests, and the events the app-server client publishes. Parsing never fails: whatever
// the model does not recognise stays available as the raw method and params.
#pragma once

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/codex/codex_app_server_error.hpp"
#include "connectors/codex/codex_messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mobrel::connectors::codex {

// A string-backed status: four known wire strings and any other string as it came.
struct CodexThreadStatus {
  enum class Case { notLoaded, idle, active, systemError, unknown };
  Case value = Case::unknown;
  std::string unknownText;  // the string, for `unknown`

  static CodexThreadStatus fromRaw(std::string_view raw);
  std::string rawValue() const;
  friend bool operator==(const CodexThreadStatus&, const CodexThreadStatus&) = default;
};

struct CodexTurnStatus {
  enum class Case { inProgress, completed, interrupted, failed, unknown };
  Case value = Case::unknown;
  std::string unknownText;

  static CodexTurnStatus fromRaw(std::string_view raw);
  std::string rawValue() const;
  friend bool operator==(const CodexTurnStatus&, const CodexTurnStatus&) = default;
};

struct CodexFileChange {
  std::string path;
  std::string kind = "update";  // "add", "delete", "update" (Codex's `kind.type`)
  std::string diff;
  // Where an update moves the file to (`kind.move_path`); Codex's diff names it only at its end.
  std::optional<std::string> movePath;

  static std::optional<CodexFileChange> fromJSON(const JSONValue& json);
  friend bool operator==(const CodexFileChange&, const CodexFileChange&) = default;
};

struct CodexItem {
  std::string id;
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> command;
  std::vector<CodexFileChange> changes;
  JSONValue raw;

  static std::optional<CodexItem> fromJSON(const JSONValue& json);
  friend bool operator==(const CodexItem&, const CodexItem&) = default;
};

struct CodexNotification {
  struct ThreadStarted {
    std::string threadId;
    JSONValue thread;
    friend bool operator==(const ThreadStarted&, const ThreadStarted&) = default;
  };
  struct ThreadStatusChanged {
    std::string threadId;
    CodexThreadStatus status;
    friend bool operator==(const ThreadStatusChanged&, const ThreadStatusChanged&) = default;
  };
  struct TurnStarted {
    std::string threadId;
    std::string turnId;
    friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
  };
  struct TurnCompleted {
    std::string threadId;
    std::string turnId;
    CodexTurnStatus status;
    std::optional<std::string> error;
    std::optional<std::string> errorInfo;
    friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
  };
  struct AgentMessageDelta {
    std::string threadId;
    std::string itemId;
    std::string delta;
    friend bool operator==(const AgentMessageDelta&, const AgentMessageDelta&) = default;
  };
  struct ItemStarted {
    std::string threadId;
    std::optional<std::string> turnId;
    CodexItem item;
    friend bool operator==(const ItemStarted&, const ItemStarted&) = default;
  };
  struct ItemCompleted {
    std::string threadId;
    std::optional<std::string> turnId;
    CodexItem item;
    friend bool operator==(const ItemCompleted&, const ItemCompleted&) = default;
  };
  struct ServerError {
    std::string message;
    friend bool operator==(const ServerError&, const ServerError&) = default;
  };
  struct Other {
    std::string method;
    JSONValue params;
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<ThreadStarted, ThreadStatusChanged, TurnStarted, TurnCompleted, AgentMessageDelta, ItemStarted,
               ItemCompleted, ServerError, Other>
      value;

  static CodexNotification parse(std::string_view method, const JSONValue& params);

  std::string method() const;
  std::optional<std::string> threadId() const;
  // The task status the notification implies, when it implies one.
  std::optional<protocol::TaskStatus> statusCode() const;

  friend bool operator==(const CodexNotification&, const CodexNotification&) = default;
};

struct CodexServerRequest {
  struct Kind {
    // `mcpToolCall`: an MCP elicitation by which Codex asks whether a tool of an MCP server
    // may run (its `_meta.codex_approval_kind` is "mcp_tool_call"), asking for no form field
    // and no URL; every other elicitation is `other`.
    enum class Case { commandExecution, fileChange, permissions, userInput, mcpToolCall, other };
    Case value = Case::other;
    std::string otherMethod;  // the method, for `other`

    static Kind fromMethod(std::string_view method);
    // fromMethod, and the elicitations that are tool approvals.
    static Kind of(std::string_view method, const JSONValue& params);
    bool isApproval() const noexcept;
    std::optional<protocol::PendingRequest::Kind> pendingKind() const;
    friend bool operator==(const Kind&, const Kind&) = default;
  };

  CodexRequestID id;
  // What the request is answered under (CodexAppServer): made from `id` and the server that
  // sent it; `make` leaves the bare id description.
  std::string key;
  std::string method;
  Kind kind;
  std::optional<std::string> threadId;
  std::optional<std::string> turnId;
  std::optional<std::string> itemId;
  JSONValue params;
  std::vector<CodexFileChange> fileChanges;
  // The request's line as Codex wrote it, which approvals are read from (kit::RequestReader:
  // `params` has merged keys Codex keeps apart). Empty for a request made in memory, which
  // is then read from `params`' own text.
  std::string text;
  // The exact JSON text of the `changes` of the file-change item the request names, as the
  // item's line held it; empty when no such item was seen.
  std::string changesText;

  static CodexServerRequest make(CodexRequestID id, std::string method, JSONValue params,
                                 std::vector<CodexFileChange> fileChanges);
  friend bool operator==(const CodexServerRequest&, const CodexServerRequest&) = default;
};

// What the client publishes to its subscriber.
struct CodexAppServerEvent {
  struct Started {
    std::int64_t generation;
  };
  struct Ready {
    std::int64_t generation;
  };
  struct Notification {
    CodexNotification notification;
  };
  struct ServerRequest {
    CodexServerRequest request;
  };
  struct Exited {
    CodexProcessExit exit;
    std::optional<double> restartingIn;
  };
  struct ResumingAfterRestart {
    std::vector<std::string> threadIds;
  };

  std::variant<Started, Ready, Notification, ServerRequest, Exited, ResumingAfterRestart> value;
};

}  // namespace mobrel::connectors::codex
