// The contract every connector meets, as the command dispatcher sees it.
//
// A connector is an actor (or guards its own state): the dispatcher awaits each operation
// from its own strand, and an operation's awaitable resumes the dispatcher there. kind()
// and runsAgentLocally() are read without awaiting and must be safe from any thread.
// Failures the phone should read are thrown as ConnectorError (or another
// FailureDiagnosing error); a failure caused by the project folder is
// ConnectorError::projectFolder.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelProtocol/command_payloads.hpp"
#include "MobrelProtocol/connector_kind.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

// What a start, follow-up, approval or interruption produced.
struct ConnectorOutcome {
  // The phone task id ("<kind>:<own id>") of the task the call started or continued; may
  // differ from the id the call was given when the agent moved to a new session.
  std::string taskId;
  // The connector keeps driving the run after the call returned (the task stays live-owned).
  bool retainsLiveOwnership = false;
  // The run happens under this host for this task.
  bool runsUnderMobrel = false;
  // The run goes on in a process this agent did not start (a web host the user runs), which
  // outlives this agent: a stop or kill of this agent does not cut its turn off.
  bool turnOutlivesAgent = false;

  bool operator==(const ConnectorOutcome&) const = default;
  std::size_t hashValue() const;
};

// The phone's model and effort choice for one start or follow-up. A field counts as chosen
// whenever it is present, the empty string included.
struct ModelSelection {
  std::optional<std::string> model;
  std::optional<std::string> effort;

  bool isChoice() const noexcept { return model.has_value() || effort.has_value(); }
  bool operator==(const ModelSelection&) const = default;
  std::size_t hashValue() const;
};

// Images the host has already stored for the agent: absolute paths of local files.
using LocalImages = std::vector<std::filesystem::path>;
using ApprovalAnswers = std::map<std::string, std::vector<std::string>>;

class TaskConnector {
 public:
  virtual ~TaskConnector() = default;

  virtual protocol::ConnectorKind kind() const = 0;
  // The agent's processes for tasks of this connector run under this host.
  virtual bool runsAgentLocally() const = 0;

  // A connector that cannot pass images on refuses the call before it starts anything.
  virtual Awaitable<ConnectorOutcome> startTask(std::string projectPath, std::string prompt, LocalImages images) = 0;
  // Default: refuses any model choice with ConnectorError "这个 agent 不能从手机选模型" and
  // starts nothing; otherwise startTask.
  virtual Awaitable<ConnectorOutcome> startTaskWithModel(std::string projectPath, std::string prompt,
                                                         LocalImages images, ModelSelection selection);
  virtual Awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, LocalImages images) = 0;
  // Default: refuses any model choice with "这个 agent 不能从手机换模型"; otherwise followUp.
  virtual Awaitable<ConnectorOutcome> followUpWithModel(std::string taskId, std::string prompt, LocalImages images,
                                                        ModelSelection selection);
  virtual Awaitable<ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                              protocol::CommandApprove::Decision decision) = 0;
  virtual Awaitable<ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId,
                                                         protocol::CommandApprove::Decision decision,
                                                         std::optional<ApprovalAnswers> answers) = 0;
  virtual Awaitable<ConnectorOutcome> interrupt(std::string taskId) = 0;
  // Default: refuses every task with "这个 Agent 不支持删除电脑端会话".
  virtual Awaitable<void> deleteTask(std::string taskId);
  // Called, detached, after a worktree the task ran in was merged. Default: nothing. Must
  // not throw.
  virtual Awaitable<void> didMergeWorktree(std::string taskId);

  // The phone task id for the agent's own session or thread id: "<kind>:" and the id,
  // unchanged.
  std::string taskId(std::string_view ownId) const;
};

// A connector that fronts several agents, each named by a connector id (the ACP hub). Its
// inherited startTask has no agent to address; the dispatcher starts through the
// connector-id overload.
class MultiAgentConnector : public TaskConnector {
 public:
  using TaskConnector::startTask;

  // Throws when the agent with that id may not start tasks from the phone.
  virtual Awaitable<void> ensureCanStartTask(std::string connectorId) = 0;
  virtual Awaitable<ConnectorOutcome> startTask(std::string connectorId, std::string projectPath, std::string prompt,
                                                LocalImages images) = 0;
};

// "<kind>:" followed by `ownId` unchanged.
std::string makeTaskId(protocol::ConnectorKind kind, std::string_view ownId);

// The kind a phone task id names: the text before its first colon read as a connector
// kind (exact, case-sensitive), when at least one character follows that colon. The rest
// is not examined ("acp:<agent>:<session>" gives acp).
std::optional<protocol::ConnectorKind> connectorKindFromTaskId(std::string_view taskId);

}  // namespace mobrel::kit

template <>
struct std::hash<mobrel::kit::ConnectorOutcome> {
  std::size_t operator()(const mobrel::kit::ConnectorOutcome& value) const { return value.hashValue(); }
};
template <>
struct std::hash<mobrel::kit::ModelSelection> {
  std::size_t operator()(const mobrel::kit::ModelSelection& value) const { return value.hashValue(); }
};
