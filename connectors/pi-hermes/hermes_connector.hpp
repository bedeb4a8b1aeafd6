// The Hermes connector: Hermes sessions driven from the phone ("hermes:<session id>"). Every
// phone turn runs one `hermes chat -q` child in stream-JSON mode: the connector waits until the
// child names its session, publishes the task as running (claiming its live ownership) and
// publishes the final status when the child ends. Sessions run at the computer come from
// HermesStateSource; before a follow-up the connector reads state.db only to find the
// session's folder. Hermes' single-query mode has no approval channel: approvals are refused.
//
// An actor like PiConnector: every operation runs on the connector's strand; the child's
// callbacks reach it through tasks that hold it weakly. The model-aware start and follow-up
// are the contract's defaults (any model or effort is refused).
#pragma once

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/store/directory_probe.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/pi-hermes/hermes_process.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace mobrel::kit {
class TaskStore;
class TaskContextRegistry;
}  // namespace mobrel::kit

namespace mobrel::connectors::hermes {

class HermesConnector final : public kit::TaskConnector, public std::enable_shared_from_this<HermesConnector> {
 public:
  using PathsProvider = std::function<kit::HermesPaths()>;
  using BinaryLookup = std::function<std::optional<std::string>()>;
  using ToolsProvider = std::function<std::optional<kit::AgentToolsConfiguration>()>;
  using RunFinished = std::function<kit::Awaitable<void>()>;

  static constexpr std::chrono::seconds sessionIDTimeout{20};
  static constexpr std::chrono::seconds releaseDelay{1};
  static constexpr std::size_t maxSessions = 200;

  struct Session {
    std::string sessionID;
    std::string projectPath;
    std::string title;
    protocol::TaskStatus status = protocol::TaskStatus::running;
    protocol::TaskOrigin origin = protocol::TaskOrigin::watch;
    std::optional<std::string> lastMessage;
    std::string startedAt;
    std::string updatedAt;
    bool operator==(const Session&) const = default;
  };

  struct Options {
    std::shared_ptr<kit::TaskStore> store;
    PathsProvider paths;
    BinaryLookup binary;  // default: AgentBinary::locateHermes
    std::shared_ptr<HermesProcessLauncher> launcher;
    std::optional<kit::DirectoryProbe> directoryProbe;
    std::shared_ptr<kit::Clock> clock;
    ToolsProvider tools;
    std::shared_ptr<kit::TaskContextRegistry> registry;
    RunFinished onRunFinished;
    std::optional<std::map<std::string, std::string>> baseEnvironment;
    std::string homeDirectory;  // the folder of a session without one; default: the user's home
    kit::Executor executor;
  };

  static std::shared_ptr<HermesConnector> create(Options options);
  ~HermesConnector() override;

  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::hermes; }
  bool runsAgentLocally() const override { return true; }
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string projectPath, std::string prompt,
                                                  kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> followUp(std::string taskId, std::string prompt,
                                                 kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                                protocol::CommandApprove::Decision decision) override;
  kit::Awaitable<kit::ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId,
                                                           protocol::CommandApprove::Decision decision,
                                                           std::optional<kit::ApprovalAnswers> answers) override;
  kit::Awaitable<kit::ConnectorOutcome> interrupt(std::string taskId) override;

  // Terminates every running child and waits until each has been reported gone.
  kit::Awaitable<void> shutdown();

  static std::string sessionTitle(std::string_view prompt, std::string_view projectPath);
  static protocol::TaskRecord taskRecord(const Session& session);

  // ---- inspection (tests) ----
  kit::Awaitable<std::optional<Session>> session(std::string sessionID);
  kit::Awaitable<std::size_t> sessionCount();
  kit::Awaitable<std::size_t> earlyFinishCount();
  kit::Awaitable<void> insertSessionForTesting(Session session, bool withRun);
  kit::Awaitable<void> pruneForTesting();

 private:
  struct Run {
    std::string runID;
    std::shared_ptr<HermesRunningProcess> process;
  };

  explicit HermesConnector(Options options);

  kit::Awaitable<std::pair<std::shared_ptr<HermesRunningProcess>, std::string>> launchRun(
      std::string runID, std::vector<std::string> arguments, std::string directory,
      std::optional<kit::AgentToolsInjection> injection);
  kit::Awaitable<bool> publishStart(Session session, std::string runID, std::shared_ptr<HermesRunningProcess> process,
                                    std::optional<kit::AgentToolsInjection> injection);
  kit::Awaitable<void> finishRun(std::string runID, HermesStreamReader::Result result, bool release);
  void releaseIfIdle(const std::string& sessionID, const std::string& taskID);
  void pruneSessions();
  std::string newRunID();
  std::string nowText() const;

  Options options_;
  kit::Strand strand_;
  std::uint64_t nextRun_ = 0;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Run> runs_;
  std::set<std::string> launching_;
  std::map<std::string, HermesStreamReader::Result> earlyFinishes_;
  std::set<std::string> registering_;
  // Runs whose launch failed: they are never published, so their results are dropped.
  std::set<std::string> abandoned_;
  // Every child whose exit has not reached finishRun yet, by run id.
  std::map<std::string, std::shared_ptr<HermesRunningProcess>> processes_;
};

}  // namespace mobrel::connectors::hermes
