// The computer's state and answers as the phone sees them: the full snapshot, the project
// list entries and the result of one phone command.
#pragma once

#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/failure_diagnosis.hpp"
#include "MobrelProtocol/message.hpp"
#include "MobrelProtocol/system_permission_notice.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

// One project folder as the phone lists it.
struct Project {
  std::string agentId;
  std::string path;
  std::string name;
  std::string lastUsedAt;
  bool pinned;
  std::optional<bool> autoApprove;

  // The identity by which project lists are keyed and de-duplicated: agentId "/" path.
  std::string id() const;

  boost::json::value toJSON() const;
  static Project fromJSON(const JSONReader& reader);
  bool operator==(const Project&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// The outcome of one phone command. Nothing ties `error` to `ok`.
struct CommandResult {
  std::string commandId;
  bool ok;
  std::optional<std::string> error;
  std::optional<std::string> taskId;
  std::string finishedAt;
  std::optional<SystemPermissionNotice> systemPermission;
  std::optional<std::string> artifactId;
  std::optional<FailureDiagnosis> diagnosis;

  boost::json::value toJSON() const;
  static CommandResult fromJSON(const JSONReader& reader);
  bool operator==(const CommandResult&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// The full state of the computer; the first event of every relay connection. Every list is
// written, also when empty; a missing or null `recentMessages` reads as an empty list.
struct Snapshot {
  std::vector<AgentInfo> agents;
  std::vector<TaskRecord> tasks;
  std::vector<Project> projects;
  std::vector<CommandResult> recentResults;
  std::vector<TaskMessages> recentMessages;
  std::int64_t seq = 0;
  std::string generatedAt;

  boost::json::value toJSON() const;
  static Snapshot fromJSON(const JSONReader& reader);
  bool operator==(const Snapshot&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
