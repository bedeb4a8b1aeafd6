// The agent host: the one object behind the shell. It owns the settings, the task store, the
// connector registry, the command dispatcher and the relay link with its pairing state, and
// publishes what the shell shows.
//
// Lifecycle: create() builds every long-lived collaborator and wires it, but nothing talks to
// the network and no timer ticks until start(). start() runs once: it loads the stored
// credentials off the main actor and, when this computer is paired, adopts them, opens the
// relay link, starts the device poll, applies the connector settings and raises `isReady`.
// A failed keychain read leaves the host not started, so start() may be called again.
// shutdown() is final: it stops everything in a fixed order, awaits every task the host
// spawned, and writes the task store's pending archives; the host never starts again.
//
// Main actor: every field lives on kit::MainActor's strand. The awaitable operations hop
// there themselves and resume the caller on its own executor; the synchronous operations
// (connectRelay, startDevicePolling, applyConnectorSettings and the relay callbacks) and
// every getter must be called on the main strand. Closures the host hands to other actors
// hold it weakly and reach it only by posting to the main actor; callbacks of a replaced
// relay client (or any client once shutdown began) carry an old generation and are ignored.
//
// Observation: addObserver(f) calls f(property) on the main strand after an observed field
// changed. A field whose type has equality notifies only when an assignment changes it; the
// relay client reference and the periodic task handle notify on every assignment.
//
// Services of later subsystems (the Codex observer and connectors, the tool server, artifacts,
// previews, the workspace, ACP, OpenClaw, DeepSeek Harness, the attachment inbox, ...) are
// not built yet: their slots below stay empty and every step that would use them is skipped.
// Connector start and stop decisions go to the connector management attached with
// setConnectorManagement(); none is attached by default.
#pragma once

#include "MobrelAgentCore/host/host_dependencies.hpp"
#include "MobrelAgentCore/host/task_activity_tracker.hpp"
#include "MobrelAgentCore/relay/relay_client.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelConnectorKit/actor.hpp"
#include "MobrelConnectorKit/agent_tools_injection.hpp"
#include "MobrelConnectorKit/clock.hpp"
#include "MobrelConnectorKit/spawned_task.hpp"
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/codex/codex_observer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace mobrel::kit {
class BlockingPool;
class CommandDispatcher;
class ConnectorRegistry;
class LocalHookServer;
class MessageReader;
class TaskContextRegistry;
class TaskStore;
}  // namespace mobrel::kit

namespace mobrel::core {

class AgentSettings;

// Where the host's connector decisions go (the Codex and Claude Code connectors, the
// session observers and session connectors). Called on the main strand; each operation
// does nothing for a connector already in the asked state.
class HostConnectorManagement {
 public:
  virtual ~HostConnectorManagement() = default;
  virtual void startCodexConnector(std::optional<connectors::codex::CodexBridgeDescriptor> bridge) = 0;
  virtual void stopCodexConnector() = 0;
  virtual void startClaudeConnector() = 0;
  virtual void stopClaudeConnector() = 0;
  virtual void reconcileSessionObservers() = 0;
  virtual void reconcileSessionConnectors() = 0;
};

class AgentHost : public std::enable_shared_from_this<AgentHost> {
 public:
  using Dependencies = HostDependencies;
  // Blocks on the keychain; run off the main actor. Never throws (a throw counts as failed).
  using CredentialLoader = std::function<CredentialLoad()>;

  enum class Property {
    credentials, connectionState, pendingCount, codexStatus, lastError, pairing, isPairing, isReady,
    pairingGeneration, devices, pairedClients, removingClientId, connectorInfos, phoneTasks, pendingTasks,
    hasBeenClaimed, runningTaskCount, completedTaskCount, approvalTaskCount, inputTaskCount, failedTaskCount,
    hasConnectorError, taskTracker, storeReadSequence, relay, relayGeneration, isShuttingDown, devicePollTask,
    started, codexConnectorRunning, codexBridgeLaunching, codexBridgeAwaitingDesktop, codexBridgeDescriptor,
    codexBinaryMissing, codexUsingDesktopBridge, claudeConnectorRunning, openClawRunning, dshRunning,
    runningAcpConnectors, dshWebPort, permissionInspectionGeneration, remoteControlAutoStartGeneration,
    terminalSessionCount,
    observer,
  };
  using Observer = std::function<void(Property)>;
  using ObserverID = std::uint64_t;

  struct PairingOffer {
    enum class Kind { newPair, joinExisting };
    Kind kind = Kind::newPair;
    std::string code;
    std::string expiresAt;  // as the relay sent it
    bool operator==(const PairingOffer&) const = default;
  };
  struct PairedDevice {
    std::string name;
    protocol::DeviceRegistration::Platform platform = protocol::DeviceRegistration::Platform::ios;
    std::string lastSeenAt;
    std::optional<std::string> clientId;
    bool operator==(const PairedDevice&) const = default;
  };
  struct PairedClient {
    std::string id;
    std::string name;
    std::string addedAt;
    bool operator==(const PairedClient&) const = default;
  };

  // Runtime pieces that the platform supplies: the process's executor (its io_context), the
  // clock of the periodic tasks and time stamps, and the blocking pool of the credential
  // load and the store reads (a private one of two threads when absent).
  struct Runtime {
    kit::Executor executor;
    std::shared_ptr<kit::Clock> clock;  // default: the real clock
    std::shared_ptr<kit::BlockingPool> blocking;
  };

  static constexpr std::chrono::seconds devicePollInterval{30};
  static constexpr std::chrono::seconds previewRefreshInterval{15};
  static constexpr std::chrono::seconds inboxCleanupInterval{86400};

  // User-facing texts.
  static constexpr std::string_view keychainUnreadableText =
      "无法读取已有配对凭据，请允许 Mobrel 访问钥匙串后重试。现有配对未被修改。";
  static constexpr std::string_view protocolUpgradedText = "协议已升级，请重新配对";
  static constexpr std::string_view revokedText = "配对已被撤销，请重新配对";
  static constexpr std::string_view pairKeyNotSavedText = "组密钥没能存进钥匙串，重启后需要重新配对";
  static constexpr std::string_view codexNotReadText = "尚未读取 Codex";
  static constexpr std::string_view codexDatabaseMissingText = "未找到 Codex 数据库：";

  // Builds the idle host (never fails, never suspends). `settings` absent: the settings over
  // the standard user defaults. The task store loads its archives here. The main actor must
  // be installed.
  static std::shared_ptr<AgentHost> create(std::shared_ptr<AgentSettings> settings, CredentialLoader credentialLoader,
                                           Dependencies dependencies, Runtime runtime);
  ~AgentHost();
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  // ---- lifecycle (hop to the main actor; never throw) ----
  kit::Awaitable<void> start();
  kit::Awaitable<void> shutdown();
  // Copies the store's lists and counters into the observed fields; an overtaken read
  // applies nothing.
  kit::Awaitable<void> refreshFromStore();
  // Saves the registry's connector switches into the settings, then refreshes and
  // re-applies the connector settings.
  kit::Awaitable<void> persistConnectorToggles();

  // ---- main strand, synchronous ----
  // Replaces the relay client by a new one for `credentials` and starts it in the
  // background (the previous one is stopped in the background). Nothing once shutdown began.
  void connectRelay(const RelayCredentials& credentials);
  // Replaces the periodic device poll; its first fetch is immediate.
  void startDevicePolling();
  // Starts or stops each built-in connector to match isConnectorActive().
  void applyConnectorSettings();
  bool isConnectorActive(protocol::ConnectorKind kind) const;
  // The Codex observer's availability check (any thread): ready over the history databases
  // of the current Codex home, else unavailable with "未找到 Codex 数据库：" and the home.
  connectors::codex::CodexObserver::Availability codexAvailability() const;
  // The Codex observer's status, published to codexStatus and pendingCount.
  void handleCodexObserverStatus(const connectors::codex::CodexObserver::Status& status);
  void setConnectorManagement(std::shared_ptr<HostConnectorManagement> management);

  // Relay client callbacks (posted to the main actor by the closures connectRelay hands out).
  void handleRelayState(const RelayConnectionState& state, std::int64_t generation);
  void handlePairId(const std::string& pairId, const RelayCredentials& clientCredentials, std::int64_t generation);
  void handlePairKey(const protocol::PairKey& key, const RelayCredentials& clientCredentials, std::int64_t generation);

  ObserverID addObserver(Observer observer);
  void removeObserver(ObserverID id);

  // ---- observed state (main strand) ----
  const std::optional<RelayCredentials>& credentials() const noexcept { return credentials_; }
  void setCredentials(std::optional<RelayCredentials> value);
  bool isPaired() const noexcept { return credentials_.has_value(); }
  const RelayConnectionState& connectionState() const noexcept { return connectionState_; }
  std::int64_t pendingCount() const noexcept { return pendingCount_; }
  const std::string& codexStatus() const noexcept { return codexStatus_; }
  const std::optional<std::string>& lastError() const noexcept { return lastError_; }
  const std::optional<PairingOffer>& pairing() const noexcept { return pairing_; }
  bool isPairing() const noexcept { return isPairing_; }
  bool isReady() const noexcept { return isReady_; }
  std::int64_t pairingGeneration() const noexcept { return pairingGeneration_; }
  const std::vector<PairedDevice>& devices() const noexcept { return devices_; }
  const std::vector<PairedClient>& pairedClients() const noexcept { return pairedClients_; }
  const std::vector<protocol::ConnectorInfo>& connectorInfos() const noexcept { return connectorInfos_; }
  const std::vector<protocol::TaskRecord>& phoneTasks() const noexcept { return phoneTasks_; }
  const std::vector<protocol::TaskRecord>& pendingTasks() const noexcept { return pendingTasks_; }
  std::int64_t runningTaskCount() const noexcept { return runningTaskCount_; }
  std::int64_t completedTaskCount() const noexcept { return completedTaskCount_; }
  std::int64_t approvalTaskCount() const noexcept { return approvalTaskCount_; }
  std::int64_t inputTaskCount() const noexcept { return inputTaskCount_; }
  std::int64_t failedTaskCount() const noexcept { return failedTaskCount_; }
  bool hasConnectorError() const noexcept { return hasConnectorError_; }
  const TaskActivityTracker& taskTracker() const noexcept { return taskTracker_; }
  std::int64_t storeReadSequence() const noexcept { return storeReadSequence_; }
  const std::shared_ptr<RelayClient>& relay() const noexcept { return relay_; }
  std::int64_t relayGeneration() const noexcept { return relayGeneration_; }
  bool isShuttingDown() const noexcept { return isShuttingDown_; }
  bool started() const noexcept { return started_; }
  bool hasDevicePoll() const noexcept { return static_cast<bool>(devicePollTask_); }
  bool codexConnectorRunning() const noexcept { return codexConnectorRunning_; }
  bool claudeConnectorRunning() const noexcept { return claudeConnectorRunning_; }
  bool openClawRunning() const noexcept { return openClawRunning_; }
  bool dshRunning() const noexcept { return dshRunning_; }
  const std::set<protocol::ConnectorRef>& runningAcpConnectors() const noexcept { return runningAcpConnectors_; }
  const std::optional<std::int64_t>& dshWebPort() const noexcept { return dshWebPort_; }
  std::int64_t terminalSessionCount() const noexcept { return terminalSessionCount_; }
  // Written by the Codex bridge management; read by applyConnectorSettings.
  void setCodexBridgeLaunching(bool value);
  void setCodexBridgeAwaitingDesktop(bool value);

  // ---- long-lived collaborators ----
  const std::shared_ptr<AgentSettings>& settings() const noexcept { return settings_; }
  const std::shared_ptr<kit::TaskStore>& store() const noexcept { return store_; }
  const std::shared_ptr<kit::CommandDispatcher>& dispatcher() const noexcept { return dispatcher_; }
  const std::shared_ptr<kit::ConnectorRegistry>& registry() const noexcept { return registry_; }
  const std::shared_ptr<kit::TaskContextRegistry>& taskContexts() const noexcept { return taskContexts_; }
  // Made by start(), once.
  const std::shared_ptr<connectors::codex::CodexObserver>& observer() const noexcept { return observer_; }
  const Dependencies& dependencies() const noexcept { return dependencies_; }
  // Read from any thread.
  std::optional<kit::AgentToolsConfiguration> toolsConfiguration() const;
  std::filesystem::path codexHome() const;
  // The dependencies' toolsCLIPath, else the bundled one.
  std::string toolsCLIPath() const;

 private:
  AgentHost(std::shared_ptr<AgentSettings> settings, CredentialLoader loader, Dependencies dependencies,
            Runtime runtime);
  void construct();

  kit::Awaitable<void> startOnMain();
  kit::Awaitable<void> shutdownOnMain();
  kit::Awaitable<void> refreshOnMain();
  kit::Awaitable<void> persistOnMain();
  kit::Awaitable<void> startPermissionInspection();
  kit::Awaitable<void> autoStartRemoteControl();
  kit::Awaitable<void> refreshDevices();
  static kit::Awaitable<void> devicePollLoop(std::weak_ptr<AgentHost> host, std::shared_ptr<kit::Clock> clock);
  void keep(kit::SpawnedTask<void> task);
  // The Codex history pieces (agent_host_codex_history.cpp).
  static std::shared_ptr<kit::MessageReader> makeCodexMessageReader(std::shared_ptr<kit::BlockingPool> blocking);
  void startCodexObserver();
  kit::Awaitable<void> stopCodexObserver();
  void saveCredentialsLogged(const RelayCredentials& credentials, bool reportFailure);

  template <class T>
  void assign(T& field, T value, Property property);
  void assignAlways(std::shared_ptr<RelayClient>& field, std::shared_ptr<RelayClient> value, Property property);
  void notify(Property property);

  // ---- collaborators ----
  const Runtime runtime_;
  const CredentialLoader credentialLoader_;
  const Dependencies dependencies_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<AgentSettings> settings_;
  std::shared_ptr<kit::TaskContextRegistry> taskContexts_;
  mutable std::mutex toolsLock_;
  std::optional<kit::AgentToolsConfiguration> toolsConfiguration_;  // guarded by toolsLock_
  mutable std::mutex codexHomeLock_;
  std::filesystem::path codexHome_;  // guarded by codexHomeLock_
  std::shared_ptr<kit::ConnectorRegistry> registry_;
  std::shared_ptr<kit::TaskStore> store_;
  std::shared_ptr<kit::CommandDispatcher> dispatcher_;
  std::shared_ptr<HostConnectorManagement> connectorManagement_;
  std::shared_ptr<connectors::codex::CodexObserver> observer_;

  // Slots of services whose subsystems wire them later; empty in this build.
  std::shared_ptr<kit::LocalHookServer> toolServer_;
  std::shared_ptr<kit::LocalHookServer> hookServer_;

  // ---- observed state ----
  std::optional<RelayCredentials> credentials_;
  RelayConnectionState connectionState_ = RelayConnectionState::disconnected();
  std::int64_t pendingCount_ = 0;
  std::string codexStatus_{codexNotReadText};
  std::optional<std::string> lastError_;
  std::optional<PairingOffer> pairing_;
  bool isPairing_ = false;
  bool isReady_ = false;
  std::int64_t pairingGeneration_ = 0;
  std::vector<PairedDevice> devices_;
  std::vector<PairedClient> pairedClients_;
  std::vector<protocol::ConnectorInfo> connectorInfos_;
  std::vector<protocol::TaskRecord> phoneTasks_;
  std::vector<protocol::TaskRecord> pendingTasks_;
  std::int64_t runningTaskCount_ = 0;
  std::int64_t completedTaskCount_ = 0;
  std::int64_t approvalTaskCount_ = 0;
  std::int64_t inputTaskCount_ = 0;
  std::int64_t failedTaskCount_ = 0;
  bool hasConnectorError_ = false;
  TaskActivityTracker taskTracker_;
  std::int64_t storeReadSequence_ = 0;
  std::shared_ptr<RelayClient> relay_;
  std::int64_t relayGeneration_ = 0;
  bool isShuttingDown_ = false;
  kit::SpawnedTask<void> devicePollTask_;
  bool started_ = false;
  bool codexConnectorRunning_ = false;
  bool codexBridgeLaunching_ = false;
  bool codexBridgeAwaitingDesktop_ = false;
  bool claudeConnectorRunning_ = false;
  bool openClawRunning_ = false;
  bool dshRunning_ = false;
  std::set<protocol::ConnectorRef> runningAcpConnectors_;
  std::optional<std::int64_t> dshWebPort_;
  std::int64_t permissionInspectionGeneration_ = 0;
  std::int64_t remoteControlAutoStartGeneration_ = 0;
  std::int64_t terminalSessionCount_ = 0;

  // Tasks the host started and shutdown awaits (relay client starts and stops, replaced
  // device polls).
  std::vector<kit::SpawnedTask<void>> background_;
  std::map<ObserverID, Observer> observers_;
  ObserverID nextObserverID_ = 1;
};

}  // namespace mobrel::core
