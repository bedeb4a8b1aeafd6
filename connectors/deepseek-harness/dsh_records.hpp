// DeepSeek Harness's session records and the items of its web host's two streams, decoded
// from the kit's JSON value. Every decoder is lenient the same way: a member of the wrong JSON
// kind counts as absent, optional members fall back to fixed defaults, and a record without
// its required members is nothing (or, for a stream item, the case `other`). Nothing throws.
//
// Pure values and functions; safe from any thread.
#pragma once

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mobrel::connectors::dsh {

using kit::JSONValue;

struct DshLiveState;
struct DshQuestionAnswer;

// Seconds since 1970-01-01 UTC, with a fraction.
using DshTime = double;

namespace DshJSON {
// The reading rules shared by the decoders.
std::optional<std::string> string(const JSONValue* value);
std::optional<std::string> nonEmptyString(const JSONValue* value);
bool boolean(const JSONValue* value);
std::optional<std::int64_t> integer(const JSONValue* value);
std::optional<DshTime> milliseconds(const JSONValue* value);
}  // namespace DshJSON

struct DshSessionHeader {
  std::string id;
  std::optional<DshTime> createdAt;
  std::optional<std::string> cwd;
  std::optional<std::string> parentSession;
  std::optional<std::string> origin;
  std::int64_t delegationDepth = 0;
  bool isSeeded = false;

  static std::optional<DshSessionHeader> decode(const JSONValue& value);
  bool isSubagent() const { return origin == "subagent" || delegationDepth > 0; }
  bool operator==(const DshSessionHeader&) const = default;
};

struct DshTurnEndReason {
  enum class Kind { completed, aborted, interrupted, error, blocked, maxTokens, other };
  Kind kind = Kind::other;
  std::optional<std::string> message;  // error only
  std::string otherKind;               // other only

  static DshTurnEndReason decode(const JSONValue& value);
  protocol::TaskStatus taskStatus() const;
  bool operator==(const DshTurnEndReason&) const = default;
};

struct DshSessionEvent {
  std::string type;
  std::int64_t seq = 0;
  std::optional<DshTime> time;
  JSONValue data;
  std::optional<JSONValue> surfaceOp;

  static std::optional<DshSessionEvent> decode(const JSONValue& value);

  std::optional<DshTurnEndReason> turnEndReason() const;
  std::optional<std::string> messageText() const;
  std::optional<std::string> sourceKind() const;
  std::optional<std::string> sessionTitle() const;
  bool hasNonAppendSurfaceOp() const;
  bool isAppend() const { return !hasNonAppendSurfaceOp(); }

  static std::optional<std::string> contentText(const JSONValue* value);
  // Removes the agent-tools block that prompts sent under a "mobrel-tools-" request id carry.
  static std::string strippingToolsContext(std::string text, const std::optional<std::string>& requestId);

  bool operator==(const DshSessionEvent&) const = default;
};

struct DshWebSessionSummary {
  std::string sessionId;
  std::optional<DshTime> updatedAt;
  bool running = false;
  bool blank = false;
  std::optional<std::string> cwd;
  std::optional<std::string> parentSessionId;
  std::optional<std::string> origin;
  std::optional<std::string> title;
  std::optional<std::int64_t> asOfSeq;

  static std::optional<DshWebSessionSummary> decode(const JSONValue& value);
  bool isSubagent() const { return origin == "subagent"; }
  bool operator==(const DshWebSessionSummary&) const = default;
};

struct DshSessionEmit {
  struct Added { DshWebSessionSummary summary; bool operator==(const Added&) const = default; };
  struct Removed { std::string sessionId; bool operator==(const Removed&) const = default; };
  struct Status { std::string sessionId; bool running; bool operator==(const Status&) const = default; };
  struct Activity { std::string sessionId; std::optional<DshTime> at; bool operator==(const Activity&) const = default; };
  struct Error { std::string sessionId; std::optional<std::string> message; bool operator==(const Error&) const = default; };
  struct Other { std::string event; bool operator==(const Other&) const = default; };
  std::variant<Added, Removed, Status, Activity, Error, Other> value;

  static DshSessionEmit decode(std::string_view event, const std::vector<JSONValue>& args);
  bool operator==(const DshSessionEmit&) const = default;
};

struct DshQuestion {
  std::string id;
  std::string question;
  std::optional<std::string> header;
  std::optional<std::string> detail;
  std::vector<std::string> options;
  bool multiSelect = false;

  static std::optional<DshQuestion> decode(const JSONValue& value);
  // The phone's forms (defined with the live state, dsh_live_state.cpp).
  std::optional<protocol::PendingQuestion> pendingQuestion() const;
  static std::optional<std::vector<protocol::PendingQuestion>> pendingQuestions(const std::vector<DshQuestion>& questions);
  static std::string questionText(const protocol::PendingQuestion& question);
  static std::string questionsText(const std::vector<protocol::PendingQuestion>& questions);
  DshQuestionAnswer answer(const std::map<std::string, std::vector<std::string>>& answers) const;
  bool operator==(const DshQuestion&) const = default;
};

struct DshWaterfall {
  struct Approval {
    std::optional<std::string> toolName, callId, reason;
    // Set when the request, read as the host wrote it, holds what the phone cannot show (a
    // member nobody reads, one of another type, two keys the host keeps apart): the note, and
    // the approval is declined.
    std::optional<std::string> unshown;
    bool operator==(const Approval&) const = default;
  };
  struct Questions {
    std::vector<DshQuestion> questions;
    // Set when the item's frame cannot be read (a lone surrogate, NaN, nesting past our
    // bound): the note, and the questions (only their ids read) are declined.
    std::optional<std::string> unshown;
    bool operator==(const Questions&) const = default;
  };
  struct Other { std::string event; bool operator==(const Other&) const = default; };
  using Request = std::variant<Approval, Questions, Other>;

  std::string eventId;
  std::string sessionId;
  Request request;

  // `frame`, when given, is the item's frame as the host wrote it ({"streamId", "type":
  // "item", "value": item}): an approval's request is read from it, member by member.
  static std::optional<DshWaterfall> decode(const JSONValue& item, const std::string* frame = nullptr);
  // The task status and request the phone sees (defined with the live state).
  std::optional<std::pair<protocol::TaskStatus, protocol::PendingRequest>> pendingRequest(
      const std::optional<DshLiveState>& live) const;
  bool operator==(const DshWaterfall&) const = default;
};

struct DshEventsFrame {
  struct Ready { std::string clientId; std::optional<std::string> home; bool operator==(const Ready&) const = default; };
  struct Emit { DshSessionEmit emit; bool operator==(const Emit&) const = default; };
  struct Waterfall { DshWaterfall waterfall; bool operator==(const Waterfall&) const = default; };
  struct Cancel { std::string eventId; bool operator==(const Cancel&) const = default; };
  struct Other { std::string type; bool operator==(const Other&) const = default; };
  std::variant<Ready, Emit, Waterfall, Cancel, Other> value;

  static DshEventsFrame decode(const JSONValue& item, const std::string* frame = nullptr);
  bool operator==(const DshEventsFrame&) const = default;
};

struct DshFollowFrame {
  struct Snapshot {
    std::optional<DshSessionHeader> header;
    std::optional<std::int64_t> cursor;
    std::vector<DshSessionEvent> events;
    bool hasMore = false;
    bool operator==(const Snapshot&) const = default;
  };
  struct Event { DshSessionEvent event; bool operator==(const Event&) const = default; };
  struct Other { std::string type; bool operator==(const Other&) const = default; };
  std::variant<Snapshot, Event, Other> value;

  static DshFollowFrame decode(const JSONValue& item);
  bool operator==(const DshFollowFrame&) const = default;
};

}  // namespace mobrel::connectors::dsh
