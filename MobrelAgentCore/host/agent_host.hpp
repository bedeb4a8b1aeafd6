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
// Services: the tool server, the artifact service, the preview refresh, the attachment inbox's
// cleanup, the Codex observer and the workspace are the host's own; the connectors (Codex,
// Claude Code, Pi, Hermes, ACP, OpenClaw, DeepSeek Harness), the session observers and the
// Codex desktop bridge check belong to the connector management, which create() attaches
// (HostConnectorManager) and setConnectorManagement() replaces. The host hands it every
// connector start and stop decision.
#pragma once

#include "MobrelAgentCore/host/host_dependencies.hpp"
#include "MobrelAgentCore/host/task_activity_tracker.hpp"
#include "MobrelAgentCore/tools-service/preview_sharing.hpp"
#include "MobrelAgentCore/relay/relay_client.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/dispatch/host_services.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/relay_bodies.hpp"
#include "MobrelProtocol/system_permission_notice.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/codex/codex_observer.hpp"

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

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

namespace mobrel::connectors::codex {
class CodexAgentMessageMemo;
}

namespace mobrel::core {

class WorkspaceService;

class AgentSettings;
class ArtifactService;
class AttachmentInbox;
class FileFetchService;
class MessageAttachmentUploader;
class PreviewManager;
class PermissionNotices;
struct PreviewShareEvent;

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
  // Completes when the stop work that disabling `kind` began has ended (the Codex or Claude
  // stop task, a session connector's transition). Nothing to wait for by default.
  virtual kit::Awaitable<void> waitForStop(protocol::ConnectorKind kind);
  // Completes when the start work begun for `kind` so far has ended, its registration with
  // the dispatcher included (for ACP also the agents' first discovery). Nothing by default.
  virtual kit::Awaitable<void> waitForStart(protocol::ConnectorKind kind);
  // Completes when the tasks of `kind` kept on disk have been listed in the store for the first
  // time since its start. waitForStart by default.
  virtual kit::Awaitable<void> waitForFirstListing(protocol::ConnectorKind kind);
  // After the probes ran again (they report what is installed, not how a running connector
  // fares): the OpenClaw and DeepSeek Harness connectors report their last health once more.
  // Nothing by default.
  virtual kit::Awaitable<void> republishConnectorHealth();
  // ACP at the host's start, paired or not: the hub, the manifest watcher, the reverse-link
  // socket and the first discovery. Nothing by default.
  virtual void startAcp() {}
  // The host's periodic refresh begins (at the host's start): the Codex desktop bridge check
  // runs now and every 15 s. Nothing by default.
  virtual void startRefresh() {}
  // One Codex desktop bridge check: moves the Codex connector onto a bridge that came up, or
  // back to its own app-server child when the bridge went away. Nothing by default.
  virtual kit::Awaitable<void> checkCodexDesktopBridge();
  // Shared previews end when the pairing ends; nothing by default.
  virtual void stopAllPreviews() {}
  // Stops what the management runs and awaits its pending work; the host's shutdown awaits it.
  virtual kit::Awaitable<void> shutdown();
  // An ACP agent's enabled switch changed: stop the disabled, list the newly enabled.
  virtual void acpSwitchesChanged() {}
  // Run ACP discovery again (a re-probe).
  virtual void refreshAcpDiscovery() {}
  // The ids of the ACP agents whose processes run; none by default.
  virtual kit::Awaitable<std::set<std::string>> runningAcpAgentIds();
  // The port of the DeepSeek Harness web host the connector is attached to; none by default.
  virtual kit::Awaitable<std::optional<std::int64_t>> dshWebPort();
};

class AgentHost;
class TerminalSessions;

// A weak reference to the host that components below it hold (the dispatcher's restarter),
// so that none of them keeps the host alive. Empty until the host is fully built.
struct WeakHostRef {
  std::weak_ptr<AgentHost> model;
};

// The host's connector control as the command dispatcher reaches it: restart one connector,
// or ask whether one is starting or stopping. Both hop to the main actor; a released host
// refuses a restart as unavailable and has no busy connector.
class HostConnectorRestarter final : public kit::ConnectorRestarting {
 public:
  explicit HostConnectorRestarter(std::shared_ptr<WeakHostRef> host) : host_(std::move(host)) {}
  kit::Awaitable<void> restartConnector(protocol::ConnectorKind kind, std::optional<std::string> connectorId) override;
  kit::Awaitable<bool> isConnectorBusy(protocol::ConnectorKind kind, std::optional<std::string> connectorId) override;

 private:
  std::shared_ptr<WeakHostRef> host_;
};

// The system symbol name the shell shows for a phone's platform.
std::string_view symbolName(protocol::DeviceRegistration::Platform platform);

// A change of state that could not be written to the disk: none of it was made (in memory
// neither), and what(): what could not be written and why.
class StateNotSavedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
    terminalSessionCount, connectorControlsInProgress, codexServerStatus, observer, codexTasksCounted,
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
  // One phone of the group with the devices the relay attributes to it.
  struct PairedPhone {
    PairedClient client;
    std::vector<PairedDevice> devices;
    const std::string& id() const noexcept { return client.id; }
    // The latest of its devices' times (plain text order); nothing without devices.
    std::optional<std::string> lastSeenAt() const;
    std::vector<PairedDevice> watches() const;
    bool operator==(const PairedPhone&) const = default;
  };
  enum class PairingStage { idle, awaitingClaim, claimed };
  enum class ConnectorControl { start, restart, stop };
  // What the shell shows of the Codex app-server. Reported by the Codex connector's owner
  // (setCodexServerStatus); `text` is that status's own line.
  struct CodexServerStatus {
    enum class Phase { restarting, stopped, starting, ready };
    Phase phase = Phase::stopped;
    std::string text;
    bool operator==(const CodexServerStatus&) const = default;
  };

  // Runtime pieces that the platform supplies: the process's executor (its io_context), the
  // clock of the periodic tasks and time stamps, and the blocking pool of the credential
  // load and the store reads (a private one of two threads when absent).
  struct Runtime {
    kit::Executor executor;
    std::shared_ptr<kit::Clock> clock;  // default: the real clock
    std::shared_ptr<kit::BlockingPool> blocking;
    // Off for a run that only pairs, unpairs or sets the relay address: the phones' commands
    // stay at the relay for the run that will carry them out (one that exits straight after
    // would cut a task short, and the relay would never deliver that command again).
    bool runsPhoneCommands = true;
    // What the host starts besides reading its stored state. A command that only reads or
    // changes the pairing and the relay address starts nothing (no local server, connector,
    // agent, observer or relay link: the relay hears only what the command must tell it); a
    // pairing starts the relay link and the device poll alone, nothing of any agent.
    enum class Starts { everything, relayLink, nothing };
    Starts starts = Starts::everything;
  };

  static constexpr std::chrono::seconds devicePollInterval{30};
  static constexpr std::chrono::seconds previewRefreshInterval{15};
  static constexpr std::chrono::seconds inboxCleanupInterval{86400};
  // How long a stop or restart control waits for the connector's stop work.
  static constexpr std::chrono::seconds connectorStopWaitLimit{30};
  // How long a phone command for an enabled connector that is still starting waits for it
  // before the dispatcher answers as it would for a connector this computer lacks.
  static constexpr std::chrono::seconds connectorStartWaitLimit{20};
  static constexpr std::chrono::seconds snapshotStartWaitLimit{5};

  // User-facing texts.
  // Followed by the store's reason, which names its file.
  static constexpr std::string_view keychainUnreadableText = "无法读取已有配对凭据（现有配对未被修改）：";
  static constexpr std::string_view protocolUpgradedText = "协议已升级，请重新配对";
  static constexpr std::string_view revokedText = "配对已被撤销，请重新配对";
  // Followed by the reason: the pairing the phone claimed is withdrawn at the relay.
  static constexpr std::string_view pairKeyNotSavedPrefix = "组密钥没能保存，这次配对已撤销，请重新配对：";
  static constexpr std::string_view settingsNotSavedPrefix = "设置没能保存，仍是原来的设置：";
  static constexpr std::string_view codexNotReadText = "尚未读取 Codex";
  static constexpr std::string_view invalidRelayAddressText = "Relay 地址无效";
  static constexpr std::string_view inviteFailedPrefix = "生成邀请码失败：";
  static constexpr std::string_view pairingFailedPrefix = "配对失败：";
  static constexpr std::string_view lastPhoneText = "这是组里最后一台手机，不能单独移除。";
  static constexpr std::string_view removeFailedPrefix = "移除失败：";
  static constexpr std::string_view codexBinaryMissingText = "app-server：未找到 codex 可执行文件，只能只读展示";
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
  // Before the dispatcher applies a phone's setConnectorEnabled: the switches as they will be
  // after it are saved first, so that a switch that cannot be saved is never made. Nothing
  // when saved (or when the command is not one this computer would apply), else the text of
  // the failed answer. After a command the dispatcher refused, restoreConnectorSwitches puts
  // the saved switches back to the registry's. Both hop to the main actor.
  kit::Awaitable<std::optional<std::string>> saveConnectorSwitchAhead(protocol::Command command);
  kit::Awaitable<void> restoreConnectorSwitches();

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
  // The Codex observer's status, published to codexStatus and pendingCount. A change also
  // probes Codex again and updates its connector entry (degraded while its history cannot be
  // read), and publishes the entry with its task count.
  void handleCodexObserverStatus(const connectors::codex::CodexObserver::Status& status);
  void setConnectorManagement(std::shared_ptr<HostConnectorManagement> management);

  // ---- Claude Code hooks (host_claude_hooks.cpp; main strand) ----
  // Whether the hook entries for this host's state directory are in Claude Code's settings.
  bool claudeHooksInstalled() const;
  // Installs or removes the hooks (nothing until the host is ready). A failure goes to
  // lastError ("安装 Claude hooks 失败：…" / "卸载 Claude hooks 失败：…"), a success clears it;
  // either way the connector probes run again so the phone sees the new state. Returns
  // whether the change succeeded.
  bool setClaudeHooksInstalled(bool installed);
  // Brings installed hooks up to this build's script and entries (the Claude connector's
  // start runs it); failures are logged.
  void upgradeClaudeHooks();

  // ---- pairing (agent_host_pairing.cpp) ----
  // Starts one attempt (hops to the main actor): an invitation into the existing group when
  // this computer holds a group key, else a new registration at the settings' relay. The
  // outcome shows in pairing(), credentials(), lastError() and isPairing(). Nothing while
  // not ready or while an attempt runs.
  kit::Awaitable<void> startPairing();
  // The link a phone scans. It carries the group key (invitation) or the offer public key:
  // it is for the person's own screen only; never log it or store it.
  std::string pairingLink(const PairingOffer& offer) const;
  PairingStage pairingStage() const;
  // Eight lowercase hex digits of the group key (PairKey::fingerprint), nothing unpaired.
  std::optional<std::string> groupKeyFingerprint() const;
  // The fingerprint as people read it: two groups of four, "1a2b 3c4d".
  static std::string readableFingerprint(std::string_view fingerprint);
  // Main strand, synchronous: forgets the pairing at once; the relay client's stop, the
  // revocation at the relay and the store's agent id follow in the background. The stored
  // credentials are removed first: when they cannot be, nothing is done and StateNotSavedError
  // says why (the computer stays paired, and the relay is not told).
  void unpair();
  // Why this run lost a pairing a phone had claimed (the group key could not be saved), once
  // that happened; the pairing was then withdrawn at the relay like an unpairing (see
  // unpairWithdrawal).
  const std::optional<std::string>& lostPairing() const noexcept { return lostPairing_; }
  // What the credential store found damaged and set aside at the start (naming the file and
  // where its bytes went): this computer starts unpaired then.
  const std::optional<std::string>& credentialNotice() const noexcept { return credentialNotice_; }
  // How the last unpairing's withdrawal at the relay ended, once it has: `withdrawn` when the
  // relay took it, else `failure` says why not (the computer is forgotten here all the same,
  // while the relay still counts it in its group). Nothing when no unpairing with credentials
  // has run. Hops to the main actor.
  struct UnpairWithdrawal {
    bool withdrawn = false;
    std::string failure;
  };
  kit::Awaitable<std::optional<UnpairWithdrawal>> unpairWithdrawal();
  // Main strand: stores the relay address the next pairing uses; a different address while
  // paired (or pairing) unpairs too. Nothing before the host is ready. Throws
  // StateNotSavedError when the address could not be saved or the credentials could not be
  // removed: then the address and the pairing stay as they were.
  void setRelayURL(boost::urls::url_view url);
  std::optional<boost::urls::url> currentRelayURL() const;
  bool canEditRelayURL() const;

  // ---- paired devices (agent_host_devices.cpp) ----
  // One fetch of the group's devices and phones; nothing unpaired. Hops to the main actor.
  kit::Awaitable<void> refreshDevices();
  // Removes one phone from the group; nothing (nullopt) on success or when nothing was done,
  // otherwise the text to show. Hops to the main actor.
  kit::Awaitable<std::optional<std::string>> removeClient(std::string clientId);
  std::vector<PairedPhone> pairedPhones() const;
  std::vector<PairedDevice> unassignedDevices() const;
  // Opens the sealed names with the group key's content key; a name that does not open keeps
  // its fallback. Keeps the relay's order.
  static std::pair<std::vector<PairedDevice>, std::vector<PairedClient>> makePairedLists(
      const protocol::AgentDevicesResponse& response, const std::optional<protocol::PairKey>& key);
  // A relative description ("5 min. ago") of an ISO 8601 time; other text unchanged.
  static std::string lastSeenText(const std::string& lastSeenAt, kit::Clock::WallTime reference);

  // ---- connector control (agent_host_connectors.cpp) ----
  // Start, restart or stop one connector; returns once done. Throws
  // kit::ConnectorControlRefusal: unavailable (not ready, shutting down), busy (a control of
  // the same connector runs). Hops to the main actor.
  kit::Awaitable<void> controlConnector(protocol::ConnectorRef ref, ConnectorControl control);
  // The body of controlConnector; main strand.
  kit::Awaitable<void> performConnectorControl(protocol::ConnectorRef ref, ConnectorControl control);
  // Before a phone command reaches the dispatcher: when it needs the session or transcript
  // reader of a connector that is active but still starting (its registration not done yet),
  // or whose start, stop or restart control is under way, waits for that, at most
  // connectorStartWaitLimit. Hops to the main actor; never throws.
  kit::Awaitable<void> awaitConnectorFor(protocol::Command command);
  // Before a snapshot: the first listing of every active connector's tasks (the scan of its
  // sessions on disk), at most snapshotStartWaitLimit in all, so that the first snapshot
  // after a start lists the tasks a phone knew. The limit runs once per start, from the first
  // snapshot: later snapshots (a reconnect, a link-up while a connector restarts) wait only
  // for what is left of it. Hops to the main actor; never throws.
  kit::Awaitable<void> awaitConnectorStarts();
  // Switches a built-in kind, saves the switches and re-applies the connector settings;
  // nothing before ready or during shutdown. Main strand. The switches are saved first: when
  // they cannot be, nothing changes and StateNotSavedError says why (lastError too).
  kit::Awaitable<void> setConnectorEnabled(protocol::ConnectorKind kind, bool enabled);
  kit::Awaitable<void> setAcpAgentEnabled(std::string agentId, bool enabled);
  // The shell's switches: start the change as a task of its own and return at once.
  void requestConnectorEnabled(protocol::ConnectorKind kind, bool enabled);
  void requestAcpAgentEnabled(std::string agentId, bool enabled);
  const std::set<protocol::ConnectorRef>& connectorControlsInProgress() const noexcept {
    return connectorControlsInProgress_;
  }

  // ---- settings changes from the shell (agent_host_settings.cpp; main strand) ----
  void applyCodexHome();
  void applyProjectsRoot();
  kit::Awaitable<void> refreshConnectorAvailability();
  void toggleConnector(protocol::ConnectorKind kind, bool enabled);

  // ---- status lines (agent_host_status.cpp; main strand) ----
  std::string relayStatusText() const;
  static std::string incompatibilityText(protocol::ProtocolIncompatibility reason);
  std::optional<std::string> codexStatusText() const;
  bool codexNeedsAttention() const;
  // `counted`: whether the entry's task count is known yet (Codex's, before its history was
  // first read, is not): the text shows a count only then.
  static std::string connectorStatusText(const protocol::ConnectorInfo& info, bool counted = true);
  void setCodexServerStatus(std::optional<CodexServerStatus> status);
  void setCodexBinaryMissing(bool missing);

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
  // The Codex entry's task count follows a read of Codex's history (false until the first).
  bool codexTasksCounted() const noexcept { return codexTasksCounted_; }
  const std::optional<std::string>& lastError() const noexcept { return lastError_; }
  const std::optional<PairingOffer>& pairing() const noexcept { return pairing_; }
  bool isPairing() const noexcept { return isPairing_; }
  bool hasBeenClaimed() const noexcept { return hasBeenClaimed_; }
  const std::optional<std::string>& removingClientId() const noexcept { return removingClientId_; }
  const std::optional<CodexServerStatus>& codexServerStatus() const noexcept { return codexServerStatus_; }
  bool codexBinaryMissing() const noexcept { return codexBinaryMissing_; }
  void setLastError(std::optional<std::string> value);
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
  // The one replay guard every relay client of this host shares; made by the first
  // connectRelay.
  const std::shared_ptr<CommandReplayGuard>& commandReplayGuard() const noexcept { return replayGuard_; }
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
  // The phone terminals; null without a terminal factory.
  const std::shared_ptr<TerminalSessions>& terminalSessions() const noexcept { return terminals_; }
  // Closes every phone terminal in a task of its own.
  void closeAllTerminals();
  // Closes every phone terminal, then brings terminalSessionCount up to date.
  kit::Awaitable<void> closeTerminals();
  // Written by the Codex bridge management; read by applyConnectorSettings.
  bool codexBridgeLaunching() const noexcept { return codexBridgeLaunching_; }
  bool codexBridgeAwaitingDesktop() const noexcept { return codexBridgeAwaitingDesktop_; }
  void setCodexBridgeLaunching(bool value);
  void setCodexBridgeAwaitingDesktop(bool value);
  // Written by the connector management.
  void setCodexConnectorRunning(bool value);
  void setClaudeConnectorRunning(bool value);
  void setOpenClawRunning(bool value);
  void setDshRunning(bool value);
  void setCodexStatus(std::string value);

  // ---- long-lived collaborators ----
  const std::shared_ptr<AgentSettings>& settings() const noexcept { return settings_; }
  const std::shared_ptr<kit::TaskStore>& store() const noexcept { return store_; }
  // The inspector handed to the task store and the dispatcher; main actor (host_permissions.cpp).
  kit::Awaitable<std::optional<protocol::SystemPermissionNotice>> inspectSystemPermission();
  const Runtime& runtime() const noexcept { return runtime_; }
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
  // The local tool server (host_tool_server.cpp): made and started by start() before the other
  // steps, stopped at shutdown. Main strand.
  void startToolServer();
  kit::Awaitable<void> stopToolServer();
  const std::shared_ptr<kit::LocalHookServer>& toolServer() const noexcept { return toolServer_; }
  const std::shared_ptr<ArtifactService>& artifactService() const noexcept { return artifactService_; }
  // The attachment uploader, inbox and file fetch service (host_artifact_services.cpp): made
  // at construction when their state files are named; the inbox's daily cleanup runs from
  // start() to shutdown.
  const std::shared_ptr<AttachmentInbox>& inbox() const noexcept { return inbox_; }
  void startInboxCleanup();
  bool hasInboxCleanup() const noexcept { return static_cast<bool>(inboxCleanupTask_); }

  // ---- previews (host_previews.cpp); main strand ----
  // The preview manager, made on first use (none while shutting down).
  std::shared_ptr<PreviewManager> previewManager();
  // The previews the shell shows: latest expiry first; refreshed every 15 s and after every
  // share, end or stop.
  const std::vector<ActivePreview>& activePreviews() const noexcept { return activePreviews_; }
  kit::Awaitable<void> refreshActivePreviews();
  void startSharingRefresh();
  void handlePreviewShared(PreviewShareEvent event);
  // The title of a preview's picture: the preview's title and " 截图", 80 characters at most.
  static std::string previewThumbnailTitle(const std::string& previewTitle);
  void handlePreviewEnded(std::string taskId, std::string previewId, PreviewOrigin origin);
  void stopPreview(std::string previewId);
  // The pairing ended: the list empties at once and every preview ends.
  void stopAllPreviews();
  // The workspace behind remote control, once the host has started (main strand).
  const std::shared_ptr<WorkspaceService>& workspace() const noexcept { return workspace_; }
  // Shutdown: the 15 s refresh ends; then every preview ends, its artifact leaves its task
  // and activePreviews empties.
  kit::Awaitable<void> stopPreviewSharing();
  kit::Awaitable<void> endPreviews();

 private:
  AgentHost(std::shared_ptr<AgentSettings> settings, CredentialLoader loader, Dependencies dependencies,
            Runtime runtime);
  void construct();
  void constructTerminals();
  kit::Awaitable<void> refreshTerminalCount();

  kit::Awaitable<void> startOnMain();
  kit::Awaitable<void> shutdownOnMain();
  kit::Awaitable<void> refreshOnMain();
  // The connector probes again, then the host's lists and a snapshot (host_claude_hooks.cpp).
  void refreshProbesAfterHooksChange();
  kit::Awaitable<void> persistOnMain();
  kit::Awaitable<void> startPermissionInspection();
  kit::Awaitable<std::optional<protocol::SystemPermissionNotice>> captureSystemPermissionNotice(
      RelayCredentials credentials, std::int64_t generation);
  bool permissionInspectionStillCurrent(const RelayCredentials& credentials, std::int64_t generation) const;
  kit::Awaitable<void> autoStartRemoteControl();
  kit::Awaitable<void> refreshDevicesOnMain();
  kit::Awaitable<std::optional<std::string>> removeClientOnMain(std::string clientId);
  static kit::Awaitable<void> devicePollLoop(std::weak_ptr<AgentHost> host, std::shared_ptr<kit::Clock> clock);
  void keep(kit::SpawnedTask<void> task);
  // Runs `body` on the main strand as a task of its own that shutdown awaits.
  void spawnOnMain(std::function<kit::Awaitable<void>()> body);

  // Pairing steps (agent_host_pairing.cpp).
  kit::Awaitable<void> startPairingOnMain();
  kit::Awaitable<void> runPairingAttempt(std::int64_t generation);
  bool isCurrentPairing(std::int64_t generation) const;
  kit::Awaitable<bool> requestInvite(RelayCredentials credentials, std::int64_t generation);
  kit::Awaitable<void> registerAgent(std::string relayURL, std::int64_t generation);
  // The failure's text, nothing when the relay withdrew the pair.
  kit::Awaitable<std::optional<std::string>> revokeQuietly(RelayCredentials credentials);
  // Stops the left pairing's client and drops its undelivered results, on the disk too.
  kit::Awaitable<void> leaveResults(std::shared_ptr<RelayClient> client, RelayCredentials credentials);
  void clearPairedLists();
  void forgetPairingLocally();
  // What unpair() and a lost pairing share once the credentials are dealt with: stop the link,
  // withdraw at the relay in the background, forget here.
  void endPairing();
  // The group key of a claimed pairing could not be saved: the pairing is withdrawn.
  void abandonPairing(const std::string& reason);
  // Writes the switches (main strand); StateNotSavedError, with lastError, when they could not be.
  void saveConnectorStates(const std::set<protocol::ConnectorKind>& enabledKinds);
  void saveAcpOverrides(std::map<std::string, bool> overrides);
  // A phone that joined through the invitation on show ends the offer.
  void noteClientsForInvitation();
  void clearOfferOnceClaimed();
  kit::Awaitable<void> setConnectorRefEnabled(const protocol::ConnectorRef& ref, bool enabled);
  // Main strand: the start work of an active `kind`, at most connectorStartWaitLimit.
  kit::Awaitable<void> awaitStarted(protocol::ConnectorKind kind);
  // The Codex history pieces (agent_host_codex_history.cpp).
  static std::shared_ptr<kit::MessageReader> makeCodexMessageReader(std::shared_ptr<kit::BlockingPool> blocking);
  void startCodexObserver();
  kit::Awaitable<void> stopCodexObserver();
  void saveCredentialsLogged(const RelayCredentials& credentials, bool reportFailure);
  // The working-changes service and the worktree manager the dispatcher reaches
  // (host_git_services.cpp).
  struct GitServices {
    std::shared_ptr<kit::WorkingChangesUploading> changes;
    std::shared_ptr<kit::WorktreeManaging> worktrees;
  };
  GitServices makeGitServices();
  struct ArtifactServices {
    std::shared_ptr<kit::MessageAttachmentResolving> attachments;
    std::shared_ptr<kit::AttachmentReceiving> inbox;
    std::shared_ptr<kit::FileFetching> files;
  };
  ArtifactServices makeArtifactServices();
  // Uploads bytes to the relay with the host's current credentials (none: not paired).
  std::function<kit::Awaitable<protocol::ArtifactUploadResponse>(std::string, protocol::Bytes, std::string)>
  relayArtifactUploader();
  kit::Awaitable<void> stopInboxCleanup();
  // The workspace behind remote control (host_workspace.cpp).
  std::shared_ptr<WorkspaceService> makeWorkspace();
  void configureWorkspaceSealing();
  kit::Awaitable<void> attachWorkspace();
  kit::Awaitable<void> stopWorkspace();
  // Arms the task store to start remote control for a task stuck behind a password field on
  // the computer (while paired with a group key and a screen exists), or disarms it; `generation`
  // is the pass's, an overtaken pass skips its second step (host_workspace.cpp).
  void armRemoteControlAutoStart(std::int64_t generation);
  kit::Awaitable<void> startRemoteControlForTask(std::string taskId);

  template <class T>
  void assign(T& field, T value, Property property);
  void assignAlways(std::shared_ptr<RelayClient>& field, std::shared_ptr<RelayClient> value, Property property);
  void notify(Property property);

  // ---- collaborators ----
  const bool ownsBlockingPool_;  // made here because the platform gave none: stopped at shutdown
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
  std::shared_ptr<WorkspaceService> workspace_;
  std::shared_ptr<HostConnectorManagement> connectorManagement_;
  std::shared_ptr<WeakHostRef> hostRef_ = std::make_shared<WeakHostRef>();
  std::shared_ptr<connectors::codex::CodexObserver> observer_;
  // Where each Codex thread's last agent message stood, kept across the observer's reads.
  std::shared_ptr<connectors::codex::CodexAgentMessageMemo> codexMessageMemo_;

  // Services made by start() (the tool server, the artifact service), on first use (the
  // preview manager) or at construction (the inbox, when its folder is named).
  std::shared_ptr<kit::LocalHookServer> toolServer_;
  std::shared_ptr<ArtifactService> artifactService_;
  std::shared_ptr<PreviewManager> previewManager_;
  std::vector<ActivePreview> activePreviews_;
  kit::SpawnedTask<void> sharingTask_;
  std::shared_ptr<kit::LocalHookServer> hookServer_;
  std::shared_ptr<AttachmentInbox> inbox_;
  kit::SpawnedTask<void> inboxCleanupTask_;

  // ---- observed state ----
  std::optional<RelayCredentials> credentials_;
  RelayConnectionState connectionState_ = RelayConnectionState::disconnected();
  std::int64_t pendingCount_ = 0;
  std::string codexStatus_{codexNotReadText};
  bool codexHistoryFailing_ = false;
  bool codexTasksCounted_ = false;
  // Counts the Codex entry's updates, so that a late probe leaves a newer one in place.
  std::uint64_t codexEntryUpdates_ = 0;
  std::optional<std::string> lastError_;
  std::optional<std::string> lostPairing_;
  std::optional<std::string> credentialNotice_;
  std::optional<PairingOffer> pairing_;
  bool isPairing_ = false;
  bool isReady_ = false;
  std::int64_t pairingGeneration_ = 0;
  std::vector<PairedDevice> devices_;
  std::vector<PairedClient> pairedClients_;
  std::optional<std::string> removingClientId_;
  bool hasBeenClaimed_ = false;
  std::set<protocol::ConnectorRef> connectorControlsInProgress_;
  // Set when the control of that connector ends.
  std::map<protocol::ConnectorRef, kit::AsyncEvent> connectorControlEnds_;
  // When the snapshots of this run stop waiting for the connectors' first listings: set by the
  // first snapshot, so that a listing that hangs holds up that one (and those asked for within
  // the same limit) but no later link-up. Main strand.
  std::optional<kit::Clock::SteadyTime> snapshotWaitDeadline_;
  std::optional<CodexServerStatus> codexServerStatus_;
  bool codexBinaryMissing_ = false;
  // The phones of the group when the invitation on show was made (nothing: not known yet,
  // the next device fetch tells); a phone beyond them has used the invitation.
  std::optional<std::set<std::string>> invitationBaseline_;
  // The device lists were fetched for the current credentials.
  bool devicesFetched_ = false;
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
  std::shared_ptr<CommandReplayGuard> replayGuard_;
  std::shared_ptr<CommandResultOutbox> resultOutbox_;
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
  // The inspection running now, which concurrent callers join, and the notices made lately.
  struct PermissionInspection;
  std::shared_ptr<PermissionInspection> permissionInspection_;
  std::shared_ptr<PermissionNotices> permissionNotices_;
  std::int64_t remoteControlAutoStartGeneration_ = 0;
  std::int64_t terminalSessionCount_ = 0;
  std::shared_ptr<TerminalSessions> terminals_;

  // The withdrawal at the relay of the last unpairing with credentials.
  kit::SpawnedTask<UnpairWithdrawal> unpairWithdrawal_;

  // Tasks the host started and shutdown awaits (relay client starts and stops, replaced
  // device polls).
  std::vector<kit::SpawnedTask<void>> background_;
  std::map<ObserverID, Observer> observers_;
  ObserverID nextObserverID_ = 1;
};

template <class T>
void AgentHost::assign(T& field, T value, Property property) {
  if (field == value) return;
  field = std::move(value);
  notify(property);
}

}  // namespace mobrel::core
