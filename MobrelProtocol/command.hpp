// One instruction from a paired phone to this computer: three routing fields, a kind, and
// the payload of that kind under a member named like the kind.
//
// A decoded command carries exactly its kind's payload: every present payload member is
// decoded and validated (a broken payload of another kind still fails the command), then
// all but the kind's are dropped. A command built in memory may hold more; only the kind's
// payload is ever written or acted on. For the rest of the system a command's identity is
// its `id`.
#pragma once

#include "MobrelProtocol/command_payloads.hpp"
#include "MobrelProtocol/raw_value.hpp"
#include "MobrelProtocol/start_task_payload.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

enum class CommandKind {
  startTask,
  followUp,
  approve,
  interrupt,
  setConnectorEnabled,
  fetchMessages,
  fetchFile,
  fetchChanges,
  remoteControl,
  mergeWorktree,
  deleteTask,
  removeProject,
  restartConnector,
};

template <>
struct RawValueTraits<CommandKind> {
  static constexpr std::string_view typeName = "Command.Kind";
  static constexpr std::array cases{
      RawCase<CommandKind>{CommandKind::startTask, "startTask"},
      RawCase<CommandKind>{CommandKind::followUp, "followUp"},
      RawCase<CommandKind>{CommandKind::approve, "approve"},
      RawCase<CommandKind>{CommandKind::interrupt, "interrupt"},
      RawCase<CommandKind>{CommandKind::setConnectorEnabled, "setConnectorEnabled"},
      RawCase<CommandKind>{CommandKind::fetchMessages, "fetchMessages"},
      RawCase<CommandKind>{CommandKind::fetchFile, "fetchFile"},
      RawCase<CommandKind>{CommandKind::fetchChanges, "fetchChanges"},
      RawCase<CommandKind>{CommandKind::remoteControl, "remoteControl"},
      RawCase<CommandKind>{CommandKind::mergeWorktree, "mergeWorktree"},
      RawCase<CommandKind>{CommandKind::deleteTask, "deleteTask"},
      RawCase<CommandKind>{CommandKind::removeProject, "removeProject"},
      RawCase<CommandKind>{CommandKind::restartConnector, "restartConnector"},
  };
};

struct Command {
  using Kind = CommandKind;
  using StartTask = CommandStartTask;
  using FollowUp = CommandFollowUp;
  using Approve = CommandApprove;
  using Interrupt = CommandInterrupt;
  using SetConnectorEnabled = CommandSetConnectorEnabled;
  using FetchMessages = CommandFetchMessages;
  using FetchFile = CommandFetchFile;
  using FetchChanges = CommandFetchChanges;
  using RemoteControl = CommandRemoteControl;
  using MergeWorktree = CommandMergeWorktree;
  using DeleteTask = CommandDeleteTask;
  using RemoveProject = CommandRemoveProject;
  using RestartConnector = CommandRestartConnector;

  std::string id;         // chosen by the phone; de-duplication and results go by it
  std::string createdAt;  // timestamp text, never parsed
  std::string agentId;    // the computer the command is addressed to
  Kind kind = Kind::startTask;
  std::optional<StartTask> startTask;
  std::optional<FollowUp> followUp;
  std::optional<Approve> approve;
  std::optional<Interrupt> interrupt;
  std::optional<SetConnectorEnabled> setConnectorEnabled;
  std::optional<FetchMessages> fetchMessages;
  std::optional<FetchFile> fetchFile;
  std::optional<FetchChanges> fetchChanges;
  std::optional<RemoteControl> remoteControl;
  std::optional<MergeWorktree> mergeWorktree;
  std::optional<DeleteTask> deleteTask;
  std::optional<RemoveProject> removeProject;
  std::optional<RestartConnector> restartConnector;

  // A command of the payload's kind holding that payload only.
  static Command make(StartTask payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(FollowUp payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(Approve payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(Interrupt payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(SetConnectorEnabled payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(FetchMessages payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(FetchFile payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(FetchChanges payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(RemoteControl payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(MergeWorktree payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(DeleteTask payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(RemoveProject payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(RestartConnector payload, std::string createdAt, std::string id, std::string agentId);

  // Whether the payload of `kind` is present.
  bool hasPayload() const noexcept;

  // Throws EncodingError ("payload for kind <kind> is missing") when the kind's payload is
  // absent. Payload rules are not checked on the way out.
  boost::json::value toJSON() const;
  static Command fromJSON(const JSONReader& reader);
  bool operator==(const Command&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
