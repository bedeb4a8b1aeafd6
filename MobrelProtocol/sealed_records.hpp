// The shapes in which records cross the relay: a few routing fields in the clear, so that
// the relay can store, order, acknowledge and route, and the whole record sealed in one
// `sealed` value. The pair sealer makes and opens them; nothing here opens or checks a
// sealed value.
#pragma once

#include "MobrelProtocol/Sealing/sealed.hpp"
#include "MobrelProtocol/event.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::protocol {

class Hasher;

// One computer of the pair.
struct SealedAgent {
  std::string agentId;
  bool online = false;
  std::string lastSeenAt;
  std::optional<Sealed> sealed;  // AgentInfo; a relay may send the clear fields alone

  const std::string& identity() const noexcept { return agentId; }
  boost::json::value toJSON() const;
  static SealedAgent fromJSON(const JSONReader& reader);
  bool operator==(const SealedAgent&) const = default;
  void hashInto(Hasher& hasher) const;
};

struct SealedTask {
  std::string id;
  std::string agentId;
  std::string updatedAt;
  Sealed sealed;  // TaskRecord

  const std::string& identity() const noexcept { return id; }
  boost::json::value toJSON() const;
  static SealedTask fromJSON(const JSONReader& reader);
  bool operator==(const SealedTask&) const = default;
  void hashInto(Hasher& hasher) const;
};

// The project list of one computer.
struct SealedProjects {
  std::string agentId;
  Sealed sealed;  // JSON array of Project

  boost::json::value toJSON() const;
  static SealedProjects fromJSON(const JSONReader& reader);
  bool operator==(const SealedProjects&) const = default;
  void hashInto(Hasher& hasher) const;
};

// One page of a task's transcript.
struct SealedMessages {
  std::string taskId;
  std::string agentId;
  std::string fetchedAt;
  Sealed sealed;  // TaskMessages

  boost::json::value toJSON() const;
  static SealedMessages fromJSON(const JSONReader& reader);
  bool operator==(const SealedMessages&) const = default;
  void hashInto(Hasher& hasher) const;
};

// The outcome of one command.
struct SealedResult {
  std::string commandId;
  std::string finishedAt;
  std::optional<Sealed> sealed;      // CommandResult; always present when this computer seals
  std::optional<std::string> error;  // a clear error text of the relay; never written here

  boost::json::value toJSON() const;
  static SealedResult fromJSON(const JSONReader& reader);
  bool operator==(const SealedResult&) const = default;
  void hashInto(Hasher& hasher) const;
};

// One notice, sealed under the notify key.
struct SealedNotify {
  std::string taskId;
  std::string agentId;
  Notify::Category category;
  std::optional<std::string> requestId;
  Sealed sealed;  // Notify

  boost::json::value toJSON() const;
  static SealedNotify fromJSON(const JSONReader& reader);
  bool operator==(const SealedNotify&) const = default;
  void hashInto(Hasher& hasher) const;
};

// The state of the pair at one moment, every member sealed on its own.
struct SealedSnapshot {
  std::vector<SealedAgent> agents;
  std::vector<SealedTask> tasks;
  std::vector<SealedProjects> projects;
  std::vector<SealedResult> recentResults;
  std::vector<SealedMessages> recentMessages;
  std::int64_t seq = 0;
  std::string generatedAt;

  boost::json::value toJSON() const;
  static SealedSnapshot fromJSON(const JSONReader& reader);
  bool operator==(const SealedSnapshot&) const = default;
  void hashInto(Hasher& hasher) const;
};

// One command from a phone.
struct SealedCommand {
  std::string id;
  std::string agentId;
  std::string createdAt;
  Sealed sealed;  // Command

  const std::string& identity() const noexcept { return id; }
  boost::json::value toJSON() const;
  static SealedCommand fromJSON(const JSONReader& reader);
  bool operator==(const SealedCommand&) const = default;
  void hashInto(Hasher& hasher) const;
};

// An Event with sealed members: the kind in the clear and the member of that kind.
struct SealedEvent {
  Event::Kind kind;
  std::optional<SealedSnapshot> snapshot;
  std::optional<SealedTask> task;
  std::optional<std::string> taskId;  // taskRemoved: in the clear, nothing sealed
  std::optional<SealedResult> commandResult;
  std::optional<SealedNotify> notify;
  std::optional<SealedMessages> taskMessages;

  // Whether the member of `kind` is present; the others are not looked at.
  bool hasPayload() const noexcept;

  // Writes `kind` and the member of that kind only. Throws EncodingError ("payload for kind
  // <kind> is missing") when that member is absent.
  boost::json::value toJSON() const;
  // Reads every member that is present (each must decode), then keeps only the member of the
  // kind; fails at `kind` with the missing-payload text when it is absent.
  static SealedEvent fromJSON(const JSONReader& reader);
  bool operator==(const SealedEvent&) const = default;
  void hashInto(Hasher& hasher) const;
};

}  // namespace mobrel::protocol

#define MOBREL_SEALED_RECORD_HASH(T)                                   \
  template <>                                                          \
  struct std::hash<mobrel::protocol::T> {                              \
    std::size_t operator()(const mobrel::protocol::T& value) const noexcept; \
  };
MOBREL_SEALED_RECORD_HASH(SealedAgent)
MOBREL_SEALED_RECORD_HASH(SealedTask)
MOBREL_SEALED_RECORD_HASH(SealedProjects)
MOBREL_SEALED_RECORD_HASH(SealedMessages)
MOBREL_SEALED_RECORD_HASH(SealedResult)
MOBREL_SEALED_RECORD_HASH(SealedNotify)
MOBREL_SEALED_RECORD_HASH(SealedSnapshot)
MOBREL_SEALED_RECORD_HASH(SealedCommand)
MOBREL_SEALED_RECORD_HASH(SealedEvent)
#undef MOBREL_SEALED_RECORD_HASH
