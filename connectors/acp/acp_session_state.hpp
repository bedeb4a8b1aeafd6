// One ACP session as the connector tracks it: its task record, its in-memory transcript (the
// newest 500 items), the running turn's text and tool calls, and the permission request that
// waits for the phone. Plain values: the connector copies a state out of its map, changes the
// copy and stores it back, all on its strand.
#pragma once

#include "MobrelConnectorKit/agents/transcript_entry.hpp"
#include "MobrelProtocol/message.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/acp/acp_messages.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mobrel::connectors::acp {

// Whose task ids a connector publishes: "acp:<connector id>:<session id>", or a built-in
// source's "<source>:<session id>".
class AcpTaskIdentity {
 public:
  static AcpTaskIdentity acp(std::string connectorId) { return AcpTaskIdentity(std::move(connectorId), std::nullopt); }
  static AcpTaskIdentity builtin(protocol::TaskSource source) { return AcpTaskIdentity({}, source); }

  protocol::TaskSource source() const noexcept { return builtin_.value_or(protocol::TaskSource::acp); }
  std::optional<std::string> connectorId() const {
    return builtin_ ? std::nullopt : std::optional<std::string>(connectorId_);
  }
  bool isBuiltin(protocol::TaskSource source) const noexcept { return builtin_ == source; }
  std::string taskId(const std::string& sessionId) const;
  std::optional<std::string> sessionID(const std::string& taskId) const;
  bool operator==(const AcpTaskIdentity&) const = default;

 private:
  AcpTaskIdentity(std::string connectorId, std::optional<protocol::TaskSource> builtin)
      : connectorId_(std::move(connectorId)), builtin_(builtin) {}
  std::string connectorId_;
  std::optional<protocol::TaskSource> builtin_;
};

struct AcpTranscript {
  static constexpr std::size_t maxItems = 500;

  struct Item {
    std::string id;
    protocol::Message::Role role = protocol::Message::Role::agent;
    std::string text;
    std::vector<AcpImage> images;
    std::string createdAt;
    bool operator==(const Item&) const = default;
  };

  // A deque, so that a long replay drops its oldest item in constant time. Changed only
  // through the operations below, which keep the tool items' index in step with it.
  std::deque<Item> items;
  std::int64_t turn = 0;
  std::int64_t segment = 0;
  bool pendingNewTurn = false;
  bool isComplete = false;

  void append(protocol::Message::Role role, const std::string& text, const std::vector<AcpImage>& images,
              const std::string& stamp);
  void upsertTool(const AcpToolCall& call, const std::string& stamp);
  std::vector<kit::TranscriptEntry> entries() const;
  void reset() { *this = AcpTranscript{}; }
  // The index is derived from the items and takes no part in the comparison.
  bool operator==(const AcpTranscript& other) const {
    return items == other.items && turn == other.turn && segment == other.segment &&
           pendingNewTurn == other.pendingNewTurn && isComplete == other.isComplete;
  }

 private:
  void cap();
  void pushBack(Item item);

  // Tool items by item id, as positions counted from the first item ever added, so that
  // dropping the oldest item moves no entry; `dropped_` items are gone from the front.
  std::unordered_map<std::string, std::uint64_t> toolPositions_;
  std::uint64_t dropped_ = 0;
};

struct AcpSessionState {
  protocol::TaskRecord record;
  AcpTranscript transcript;
  bool running = false;
  std::optional<AcpPermissionRequest> pending;
  std::string turnText;
  std::map<std::string, AcpToolCall> tools;
  bool titleLocked = false;
  bool promptRecordedThisTurn = false;
  protocol::TaskStatus statusBeforePending = protocol::TaskStatus::idle;

  static AcpSessionState init(protocol::TaskRecord record);
  void recordPrompt(const std::string& text, const std::vector<AcpImage>& images, const std::string& now);
  // Takes the update by value: a decoded update's texts and tool call move into the state.
  void apply(AcpSessionUpdate update, const std::string& now);
  void setPending(const AcpPermissionRequest& request, const std::string& now);
  // Why the request cannot be asked on the phone (its kind, paths and input do not show
  // whole): the note for the task when it is declined instead.
  std::optional<std::string> unshownReason(const AcpPermissionRequest& request) const;
  void clearPending(const std::string& now);
  void finishTurn(std::optional<AcpStopReason> reason, const std::optional<std::string>& errorText, const std::string& now);
  bool operator==(const AcpSessionState&) const = default;
};

}  // namespace mobrel::connectors::acp
