// The Pi connector: Pi sessions driven from the phone ("pi:<session id>"). Pi has no
// long-running server, so every phone turn runs one `pi --mode json` child: the connector waits
// until the child names its session, publishes the task as running (and claims its live
// ownership), and publishes the final status when the child's turn ends. Sessions run at the
// computer come from PiSessionSource; this connector only reads a session's file to continue
// it. Pi has no approval channel: approvals are refused.
//
// An actor: every operation runs on the connector's strand and resumes the caller on its own
// executor. Operations interleave at their awaits (the launch, the tools registry, the host's
// run-finished callback), so each step re-reads the maps it changes. The child's callbacks
// come from the launcher's threads and reach the connector through tasks that hold it weakly.
//
// The model-aware start and follow-up are the contract's defaults: any model or effort is
// refused ("这个 agent 不能从手机选模型" / "这个 agent 不能从手机换模型").
#pragma once

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/store/directory_probe.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/pi-hermes/pi_process.hpp"

#include <chrono>
#include <cstdint>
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

namespace mobrel::connectors::pi {

class PiConnector final : public kit::TaskConnector, public std::enable_shared_from_this<PiConnector> {
 public:
  using PathsProvider = std::function<kit::PiPaths()>;
  using BinaryLookup = std::function<std::optional<std::string>()>;
  using ToolsProvider = std::function<std::optional<kit::AgentToolsConfiguration>()>;
  using RunFinished = std::function<kit::Awaitable<void>()>;

  static constexpr std::chrono::seconds sessionIDTimeout{20};
  static constexpr std::chrono::seconds releaseDelay{1};

  struct Options {
    std::shared_ptr<kit::TaskStore> store;
    PathsProvider paths;  // default: the default agent directory
    BinaryLookup binary;  // default: AgentBinary::locatePi
    std::shared_ptr<PiProcessLauncher> launcher;
    std::shared_ptr<kit::Clock> clock;
    ToolsProvider tools;
    std::shared_ptr<kit::TaskContextRegistry> registry;
    std::optional<kit::DirectoryProbe> directoryProbe;  // default: a probe of the home folder
    RunFinished onRunFinished;
    // The environment the child's is made from; default: this process's.
    std::optional<std::map<std::string, std::string>> baseEnvironment;
    kit::Executor executor;
  };

  static std::shared_ptr<PiConnector> create(Options options);
  ~PiConnector() override;

  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::pi; }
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

  // Marks the running sessions interrupted, terminates every child (SIGTERM, then SIGKILL to
  // its group after the launcher's grace) and waits until each has been reported gone.
  kit::Awaitable<void> shutdown();

  // ---- inspection (tests) ----
  kit::Awaitable<std::size_t> launchCount();
  kit::Awaitable<bool> isActive(std::string sessionID);
  kit::Awaitable<std::optional<protocol::TaskRecord>> record(std::string sessionID);

 private:
  struct Launch {
    std::shared_ptr<PiProcessHandle> handle;
    std::shared_ptr<PiJSONStreamReader> reader;
    std::optional<std::string> sessionID;
    bool ready = false;
    std::optional<PiJSONStreamReader::Result> result;
  };

  explicit PiConnector(Options options);

  kit::Awaitable<void> ensureProjectFolder(const std::string& path);
  kit::Awaitable<std::pair<std::string, std::string>> launchRun(std::vector<std::string> arguments,
                                                                std::string workingDirectory,
                                                                std::optional<kit::AgentToolsInjection> injection);
  kit::Awaitable<bool> publishStart(protocol::TaskRecord record, std::string runID);
  kit::Awaitable<void> runFinished(std::string runID, PiJSONStreamReader::Result result);
  kit::Awaitable<void> finishRun(std::string runID, bool release);
  void releaseIfIdle(const std::string& sessionID, const std::string& taskID);
  std::string nowText() const;

  Options options_;
  kit::Strand strand_;
  std::uint64_t nextRun_ = 0;
  std::map<std::string, Launch> launches_;
  std::map<std::string, std::string> active_;
  std::set<std::string> launching_;
  std::map<std::string, protocol::TaskRecord> records_;
};

}  // namespace mobrel::connectors::pi
