// One task as the phone sees it: one session of one coding agent on this computer, with its
// status, the request it waits for, what it has shared and where it runs. Also the pending
// request it may carry and the form of ACP task ids.
//
// Task ids are the source's raw value, a colon and the agent's own session or thread id
// ("codex:" followed by the thread id); a task on an ACP agent is "acp:", the connector id,
// ":" and the ACP session id (AcpTaskID).
#pragma once

#include "MobrelProtocol/artifact.hpp"
#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/failure_diagnosis.hpp"
#include "MobrelProtocol/raw_value.hpp"
#include "MobrelProtocol/system_permission_notice.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

enum class TaskStatus { running, waitingApproval, waitingInput, completed, failed, interrupted, idle };

template <>
struct RawValueTraits<TaskStatus> {
  static constexpr std::string_view typeName = "TaskStatus";
  static constexpr std::array cases{
      RawCase<TaskStatus>{TaskStatus::running, "running"},
      RawCase<TaskStatus>{TaskStatus::waitingApproval, "waitingApproval"},
      RawCase<TaskStatus>{TaskStatus::waitingInput, "waitingInput"},
      RawCase<TaskStatus>{TaskStatus::completed, "completed"},
      RawCase<TaskStatus>{TaskStatus::failed, "failed"},
      RawCase<TaskStatus>{TaskStatus::interrupted, "interrupted"},
      RawCase<TaskStatus>{TaskStatus::idle, "idle"},
  };
};

// The kind of agent a task belongs to: the connector kinds, in the same order; a source and
// a kind correspond when their raw values are equal.
enum class TaskSource { codex, claude, hermes, pi, openclaw, acp, dsh };

template <>
struct RawValueTraits<TaskSource> {
  static constexpr std::string_view typeName = "TaskSource";
  static constexpr std::array cases{
      RawCase<TaskSource>{TaskSource::codex, "codex"},       RawCase<TaskSource>{TaskSource::claude, "claude"},
      RawCase<TaskSource>{TaskSource::hermes, "hermes"},     RawCase<TaskSource>{TaskSource::pi, "pi"},
      RawCase<TaskSource>{TaskSource::openclaw, "openclaw"}, RawCase<TaskSource>{TaskSource::acp, "acp"},
      RawCase<TaskSource>{TaskSource::dsh, "dsh"},
  };
};

// "watch": started from the phone through this system; "desktop": found on the computer.
enum class TaskOrigin { watch, desktop };

template <>
struct RawValueTraits<TaskOrigin> {
  static constexpr std::string_view typeName = "TaskOrigin";
  static constexpr std::array cases{
      RawCase<TaskOrigin>{TaskOrigin::watch, "watch"},
      RawCase<TaskOrigin>{TaskOrigin::desktop, "desktop"},
  };
};

struct PendingOption {
  std::string label;
  std::optional<std::string> description;

  boost::json::value toJSON() const;
  static PendingOption fromJSON(const JSONReader& reader);
  bool operator==(const PendingOption&) const = default;
  void hashInto(Hasher& hasher) const;
};

struct PendingQuestion {
  // The connectors that build structured questions take the first 16 options.
  static constexpr std::size_t maxOptions = 16;

  std::string id;
  std::string question;
  std::optional<std::string> header;
  // Written only as true by `make`; a decoded question keeps a false it was given.
  std::optional<bool> multiSelect;
  std::vector<PendingOption> options;

  // Stores `multiSelect` as true when set and as absent otherwise.
  static PendingQuestion make(std::string id, std::string question, std::optional<std::string> header,
                              bool multiSelect, std::vector<PendingOption> options);

  boost::json::value toJSON() const;
  static PendingQuestion fromJSON(const JSONReader& reader);
  bool operator==(const PendingQuestion&) const = default;
  void hashInto(Hasher& hasher) const;
};

struct PendingRequest {
  // The connectors that build structured questions take the first 8.
  static constexpr std::size_t maxQuestions = 8;

  enum class Kind { command, fileChange, permission, input };

  std::string id;  // named by the phone's approve command
  Kind kind;
  std::string summary;
  std::optional<std::string> detail;
  std::optional<std::string> question;
  std::optional<std::vector<PendingQuestion>> questions;

  boost::json::value toJSON() const;
  static PendingRequest fromJSON(const JSONReader& reader);
  bool operator==(const PendingRequest&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

template <>
struct RawValueTraits<PendingRequest::Kind> {
  static constexpr std::string_view typeName = "PendingRequest.Kind";
  static constexpr std::array cases{
      RawCase<PendingRequest::Kind>{PendingRequest::Kind::command, "command"},
      RawCase<PendingRequest::Kind>{PendingRequest::Kind::fileChange, "fileChange"},
      RawCase<PendingRequest::Kind>{PendingRequest::Kind::permission, "permission"},
      RawCase<PendingRequest::Kind>{PendingRequest::Kind::input, "input"},
  };
};

// The record stores what it is given; only decoding validates (model, effort, connectorId),
// so producers clean their values with the identifier rules first.
struct TaskRecord {
  // The task store keeps at most 10 artifacts per task.
  static constexpr std::size_t maxArtifacts = 10;

  std::string id;
  std::string agentId;  // connectors may leave it empty; the task store sets it
  TaskSource source;
  std::string title;
  std::string projectPath;
  std::string projectName;
  TaskStatus status;
  std::optional<std::string> lastMessage;
  std::optional<PendingRequest> pendingRequest;
  TaskOrigin origin;
  bool controllable;
  std::string startedAt;
  std::string updatedAt;
  std::optional<std::vector<Artifact>> artifacts;
  std::optional<bool> outsideProject;  // set by the task store
  std::optional<std::string> worktreePath;
  std::optional<SystemPermissionNotice> systemPermission;
  std::optional<std::string> connectorId;  // source acp only
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<bool> autoApprove;  // set by the task store
  std::optional<FailureDiagnosis> diagnosis;

  // The connector kind matching the source, with `connectorId` only for source acp.
  ConnectorRef connectorRef() const;
  // `worktreePath` when present (even empty), else `projectPath`.
  const std::string& workingDirectory() const noexcept { return worktreePath ? *worktreePath : projectPath; }

  boost::json::value toJSON() const;
  static TaskRecord fromJSON(const JSONReader& reader);
  // All 22 fields; an absent optional equals only an absent one (absent differs from
  // false). The task store publishes a record only when this says it changed.
  bool operator==(const TaskRecord&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// Ids of tasks on ACP agents: "acp:<connector id>:<session id>".
struct AcpTaskID {
  struct Parts {
    std::string connectorId;
    std::string sessionId;
    bool operator==(const Parts&) const = default;
  };

  // Joins without validating.
  static std::string make(std::string_view connectorId, std::string_view sessionId);
  // nullopt unless the id is "acp", a valid ACP connector id and a non-empty session id
  // (which may hold further colons), joined by colons.
  static std::optional<Parts> parse(std::string_view taskId);
};

}  // namespace mobrel::protocol

template <>
struct std::hash<mobrel::protocol::TaskRecord> {
  std::size_t operator()(const mobrel::protocol::TaskRecord& r) const { return r.hashValue(); }
};
