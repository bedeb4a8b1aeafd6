// The one connector of kind acp: every ACP agent this computer can run, behind the command
// dispatcher. It keeps one AcpConnector per discovered agent, publishes the agents as the
// connector registry's ACP entries (with their health) and their sessions into the task
// store, routes phone commands by connector id or by task id ("acp:<agent>:<session>"),
// accepts reverse links that say `_mobrel/hello`, and runs the refresh loop that lists each
// enabled agent's sessions.
//
// Registry agents (found in the built-in table, not declared by the user) are on probation:
// one whose first start fails is hidden until it works or its spec changes.
//
// An actor: every operation runs on the hub's strand, one call at a time, and resumes the
// caller on its own executor. Awaits on connectors and the store let other hub calls run, so
// every step after an await re-reads the state. Nothing here throws except the phone
// operations (kit::ConnectorError) and the link requests (kit::JSONRPCError). The callbacks
// handed to connectors and the refresh loop hold the hub weakly.
#pragma once

#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "connectors/acp/acp_connector.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mobrel::kit {
class TaskStore;
class JSONRPCPeer;
class JSONRPCError;
struct JSONRPCUnreadableRequest;
}  // namespace mobrel::kit

namespace mobrel::connectors::acp {

class AcpHub final : public kit::MultiAgentConnector,
                     public kit::MessageReader,
                     public std::enable_shared_from_this<AcpHub> {
 public:
  using Status = protocol::ConnectorInfo::Status;
  using MakeConnector = std::function<std::shared_ptr<AcpConnector>(
      const AcpAgentSpec& spec, AcpConnector::HealthCallback onHealth, AcpConnector::TasksChangedCallback onTasksChanged)>;

  struct Health {
    Status status = Status::ok;
    std::optional<std::string> message;
    bool operator==(const Health&) const = default;
  };
  struct ReverseLinkInfo {
    std::string agentId;
    AcpHello::Capabilities capabilities;
  };

  static constexpr std::chrono::seconds loopPeriod{5};
  static constexpr std::chrono::seconds runningListInterval{60};
  static constexpr std::chrono::seconds idleListInterval{600};
  static constexpr std::int64_t extensionVersion = 1;

  static std::shared_ptr<AcpHub> create(kit::Executor executor, std::shared_ptr<kit::TaskStore> store,
                                        MakeConnector makeConnector, std::shared_ptr<kit::Clock> clock = nullptr);
  ~AcpHub() override;

  // ---- agents, health, publication ----
  kit::Awaitable<void> reconcile(std::vector<AcpAgentSpec> specs);
  kit::Awaitable<void> applyHealthReport(std::string agentId, std::string token, Status status,
                                         std::optional<std::string> message, bool launchFailed);
  kit::Awaitable<void> publishTasks();
  kit::Awaitable<std::set<std::string>> runningAgentIDs();
  kit::Awaitable<void> stopAll();
  kit::Awaitable<void> stopAllProcesses();
  kit::Awaitable<void> shutdown();

  // ---- refresh loop and enable pass ----
  // Starts the loop unless it runs or the hub is shut down. Returns at once.
  void startRefreshLoop();
  kit::Awaitable<void> refreshLocalTasks();
  kit::Awaitable<void> refreshSessionLists(kit::Clock::SteadyTime now);
  // The enable pass: stops disabled agents, republishes, lists the newly enabled ones.
  kit::Awaitable<void> refresh();

  // ---- phone operations ----
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::acp; }
  bool runsAgentLocally() const override { return true; }
  kit::Awaitable<void> ensureCanStartTask(std::string connectorId) override;
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string connectorId, std::string projectPath, std::string prompt,
                                                  kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string projectPath, std::string prompt, kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> startTaskWithModel(std::string projectPath, std::string prompt,
                                                           kit::LocalImages images, kit::ModelSelection model) override;
  kit::Awaitable<kit::ConnectorOutcome> followUp(std::string taskId, std::string prompt, kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> followUpWithModel(std::string taskId, std::string prompt, kit::LocalImages images,
                                                          kit::ModelSelection model) override;
  kit::Awaitable<kit::ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                                protocol::CommandApprove::Decision decision) override;
  kit::Awaitable<kit::ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId,
                                                           protocol::CommandApprove::Decision decision,
                                                           std::optional<kit::ApprovalAnswers> answers) override;
  kit::Awaitable<kit::ConnectorOutcome> interrupt(std::string taskId) override;
  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit) override;

  // ---- reverse links ----
  kit::Awaitable<JSONValue> acceptHello(LinkID link, JSONValue params, std::shared_ptr<kit::JSONRPCPeer> peer,
                                        std::function<void()> close);
  // `text`: the request's message as the agent wrote it (AcpConnector::handleAgentRequest).
  kit::Awaitable<JSONValue> handleLinkRequest(LinkID link, std::string method, JSONValue params, std::string text = {});
  kit::Awaitable<void> handleLinkNotification(LinkID link, std::string method, JSONValue params, std::string text = {});
  // A request of the link whose line cannot be read: the answer it gets (the kit's own before
  // the hello names the agent), after its agent's connector noted it.
  kit::Awaitable<kit::JSONRPCError> handleUnreadableLinkRequest(LinkID link, kit::JSONRPCUnreadableRequest request);
  kit::Awaitable<void> linkClosed(LinkID link);

  // ---- inspection (host status, tests) ----
  kit::Awaitable<std::shared_ptr<AcpConnector>> connectorFor(std::string agentId);
  kit::Awaitable<std::optional<Health>> health(std::string agentId);
  kit::Awaitable<bool> isHidden(std::string agentId);
  kit::Awaitable<bool> isVerified(std::string agentId);
  kit::Awaitable<std::size_t> reverseLinkCount();
  kit::Awaitable<std::optional<kit::Clock::SteadyTime>> lastListRefresh(std::string agentId);
  kit::Awaitable<bool> isRefreshLoopRunning();

 private:
  AcpHub(kit::Executor executor, std::shared_ptr<kit::TaskStore> store, MakeConnector makeConnector,
         std::shared_ptr<kit::Clock> clock);
  template <class Body>
  auto run(Body body) -> decltype(body());

  // On the strand.
  bool isEnabled(const std::string& id) const;
  bool isHiddenNow(const std::string& id) const { return unverified_.contains(id); }
  void forgetAgent(const std::string& id);
  bool publishAgentEntries();
  bool canStartTask(const AcpAgentSpec& spec) const;
  std::shared_ptr<AcpConnector> connector(const std::string& agentId) const;  // throws ConnectorError
  std::shared_ptr<AcpConnector> route(const std::string& taskId) const;       // throws ConnectorError
  kit::Awaitable<void> reconcileOnStrand(std::vector<AcpAgentSpec> specs);
  kit::Awaitable<void> publishTasksOnStrand();
  kit::Awaitable<void> refreshOnStrand();
  kit::Awaitable<std::shared_ptr<AcpConnector>> linkConnector(LinkID link);
  kit::Awaitable<JSONValue> acceptHelloOnStrand(LinkID link, JSONValue params, std::shared_ptr<kit::JSONRPCPeer> peer,
                                                std::function<void()> close);
  static kit::Awaitable<void> loop(std::weak_ptr<AcpHub> weak, std::shared_ptr<kit::Clock> clock);

  const kit::Executor executor_;
  kit::Strand strand_;
  const std::shared_ptr<kit::TaskStore> store_;
  const MakeConnector makeConnector_;
  const std::shared_ptr<kit::Clock> clock_;

  // Strand state.
  std::map<std::string, std::shared_ptr<AcpConnector>> connectors_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, AcpAgentSpec> specs_;
  std::map<std::string, Health> health_;
  std::set<std::string> verified_;
  std::set<std::string> unverified_;
  std::map<std::string, kit::Clock::SteadyTime> lastListRefresh_;
  std::optional<kit::SpawnedTask<void>> refreshTask_;
  std::uint64_t reconcileGeneration_ = 0;
  std::map<LinkID, ReverseLinkInfo> reverseLinks_;
  std::set<std::string> lastEnabled_;
  bool isShutDown_ = false;
};

}  // namespace mobrel::connectors::acp
