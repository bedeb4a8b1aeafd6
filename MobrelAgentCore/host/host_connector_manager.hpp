// The host's connector management: starts and stops the Codex connector as the host's
// connector settings ask, over a private `codex app-server` child or, when the host hands
// a descriptor, over the Codex desktop app's app-server through the desktop bridge.
//
// Main actor: the HostConnectorManagement operations are called on the main strand and
// return at once; the connector's start and stop run as tasks of their own, in order (a
// start waits for the previous stop). The connector's status reaches the host's
// codexServerStatus through the main actor; a stopped or replaced connector's late reports
// are ignored. Without a codex no connector is made and the host's codexBinaryMissing is set.
// shutdown() stops the connector and awaits every task the manager began.
//
// The Pi and Hermes session connectors follow isConnectorActive (paired, relay not replaced,
// not shutting down, enabled): each is made, registered with the dispatcher and, when no longer
// wanted, unregistered and shut down (its children terminated), one transition after the other.
//
// ACP: the hub fronts every ACP agent (host_acp_hub.cpp). It is made at the first
// reconciliation when the host names a manifest folder, with the manifest watcher and the
// reverse-link server; discovery runs then, on every debounced change of the folder and on a
// re-probe (the newest run wins). The hub is registered with the dispatcher at the first
// reconciliation with the session connectors active and stays registered; when they stop
// being active, the agents' processes are stopped.
//
// OpenClaw and DeepSeek Harness follow isConnectorActive the same way
// (host_openclaw_connector.cpp, host_dsh_connector.cpp). The Pi and Hermes session observers
// follow their switch and installation alone (host_session_observers.cpp); the Codex desktop
// bridge check runs at the host's start and every 15 s (host_codex_bridge.cpp).
#pragma once

#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "connectors/codex/codex_app_server.hpp"
#include "connectors/acp/acp_connector.hpp"
#include "connectors/acp/acp_discovery.hpp"
#include "connectors/codex/codex_process.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <chrono>
#include <cstdint>
#include <string>

namespace mobrel::connectors::codex {
class CodexConnector;
}
namespace mobrel::connectors::pi {
class PiConnector;
}
namespace mobrel::connectors::hermes {
class HermesConnector;
}
namespace mobrel::connectors::acp {
class AcpHub;
class AcpManifestWatcher;
class AcpReverseServer;
struct AcpManifestProblem;
}
namespace mobrel::connectors::claude {
class ClaudeConnector;
}
namespace mobrel::kit {
class LocalHookServer;
class SessionObserver;
}
namespace mobrel::connectors::openclaw {
class OpenClawConnector;
}
namespace mobrel::connectors::dsh {
class DshConnector;
}

namespace mobrel::core {

// Whether the bridge behind `descriptor` answers its /status route (POST, the descriptor's
// bearer token, within 1 s, no proxy) with "ready": true and the descriptor's own "instance".
// Never throws; every failure is false. The token goes only to a loopback listener of this
// user (the kit's HTTP client checks the peer before it sends credentials).
kit::Awaitable<bool> probeCodexBridgeReady(kit::Executor executor, connectors::codex::CodexBridgeDescriptor descriptor);

class HostConnectorManager final : public HostConnectorManagement,
                                   public std::enable_shared_from_this<HostConnectorManager> {
 public:
  // The launcher of the private app-server; nullptr when no codex is installed.
  using CodexLauncherLookup = std::function<std::shared_ptr<connectors::codex::CodexProcessLauncher>()>;

  struct Options {
    kit::Executor executor;
    std::shared_ptr<kit::Clock> clock;  // default: the real clock
    CodexLauncherLookup codexLauncher;  // default: defaultCodexLauncher
    connectors::codex::CodexAppServer::Configuration codexConfiguration;
    // The ACP manifest folder and reverse-link socket; default: the host's dependencies.
    std::optional<std::filesystem::path> acpManifestDirectory;
    std::optional<std::string> acpSocketPath;
    // How long the manifest folder must be quiet before discovery runs again.
    std::chrono::duration<double> acpDebounce = std::chrono::milliseconds(500);
    std::function<std::optional<std::string>()> claudeBinary;  // default: ClaudePaths::findClaudeExecutable
    std::filesystem::path claudeHome;                          // default: ClaudePaths::defaultClaudeHome
    std::filesystem::path hookDirectory;  // the Claude hook server's files; default: the state directory
    // The Codex desktop bridge: the published descriptor (default: the host's dependency), the
    // liveness of its process (default: signal 0 succeeds), the readiness probe (default:
    // probeCodexBridgeReady), and the wait for a bridge connector to become ready.
    std::function<std::optional<connectors::codex::CodexBridgeDescriptor>()> bridgeDescriptor;
    std::function<bool(std::int32_t pid)> processAlive;
    std::function<kit::Awaitable<bool>(connectors::codex::CodexBridgeDescriptor)> bridgeReady;
    int bridgeWaitAttempts = 100;
    std::chrono::duration<double> bridgeWaitStep = std::chrono::milliseconds(200);
    std::chrono::duration<double> refreshInterval = std::chrono::seconds(15);
  };

  // The host is held weakly.
  static std::shared_ptr<HostConnectorManager> create(std::weak_ptr<AgentHost> host, Options options);

  // `codex app-server` of the executable named by MOBREL_CODEX_BINARY when that is an
  // executable file, else of the installed codex (CodexSubprocessLauncher::detect).
  static std::shared_ptr<connectors::codex::CodexProcessLauncher> defaultCodexLauncher();
  // The app-server client settings the host uses: "Mobrel", the app's version, 60 s
  // requests, 3 s restarts, 16 MiB lines.
  static connectors::codex::CodexAppServer::Configuration standardCodexConfiguration();

  void startCodexConnector(std::optional<connectors::codex::CodexBridgeDescriptor> bridge) override;
  void stopCodexConnector() override;
  // The Claude Code connector over the installed `claude`, with its hook server (a new
  // port and secret at every start) for the sessions started at the computer.
  void startClaudeConnector() override;
  void stopClaudeConnector() override;
  // The Pi and Hermes session observers (host_session_observers.cpp): each runs while its
  // kind is enabled and its agent is installed, paired or not, and shows the computer's own
  // sessions; one is made on first need and kept, its starts and stops chained in order.
  void reconcileSessionObservers() override;
  // One poll of the source's observer now (after a phone turn ended); nothing without one.
  kit::Awaitable<void> pollSessionObserverNow(protocol::TaskSource source);
  std::shared_ptr<kit::SessionObserver> sessionObserver(protocol::TaskSource source) const;
  void reconcileSessionConnectors() override;
  kit::Awaitable<void> waitForStop(protocol::ConnectorKind kind) override;
  kit::Awaitable<void> waitForStart(protocol::ConnectorKind kind) override;
  kit::Awaitable<void> waitForFirstListing(protocol::ConnectorKind kind) override;
  kit::Awaitable<void> republishConnectorHealth() override;
  void startAcp() override;
  kit::Awaitable<void> shutdown() override;
  void acpSwitchesChanged() override;
  void refreshAcpDiscovery() override;
  kit::Awaitable<std::set<std::string>> runningAcpAgentIds() override;
  kit::Awaitable<std::optional<std::int64_t>> dshWebPort() override;

  // ---- the Codex desktop bridge (host_codex_bridge.cpp; main strand) ----
  // The bridge check at once and then after every pause of the refresh interval.
  void startRefresh() override;
  // A live descriptor that is not the one Codex runs through (or none while Codex runs
  // through a bridge) hands the idle connector off and switches; a busy connector is left
  // alone until the next check. A bridge is trusted (its token used for a connection) only
  // once its /status has answered ready with the descriptor's own instance.
  kit::Awaitable<void> checkCodexDesktopBridge() override;
  // True: the connector agreed and is torn down; a switch is under way (codexBridgeLaunching).
  kit::Awaitable<bool> handOffCodex();
  kit::Awaitable<void> tearDownCodexConnector();
  // True: Codex runs through a ready bridge, or Codex is no longer wanted.
  kit::Awaitable<bool> runCodexBridgeSwitch(bool toBridge);
  const std::optional<connectors::codex::CodexBridgeDescriptor>& codexBridgeDescriptor() const noexcept {
    return codexBridgeDescriptor_;
  }
  bool codexUsingDesktopBridge() const noexcept { return codexUsingDesktopBridge_; }
  const std::optional<connectors::codex::CodexBridgeDescriptor>& codexFailedBridgeDescriptor() const noexcept {
    return codexFailedBridgeDescriptor_;
  }

  // The running Codex connector (main strand), for the host's own use and tests.
  const std::shared_ptr<connectors::codex::CodexConnector>& codexConnector() const noexcept { return codex_; }
  const std::shared_ptr<connectors::pi::PiConnector>& piConnector() const noexcept { return pi_; }
  const std::shared_ptr<connectors::hermes::HermesConnector>& hermesConnector() const noexcept { return hermes_; }
  const std::shared_ptr<connectors::acp::AcpHub>& acpHub() const noexcept { return acpHub_; }
  // The manifests the last discovery rejected (main strand).
  const std::vector<connectors::acp::AcpManifestProblem>& acpProblems() const noexcept { return acpProblems_; }
  bool acpRegistered() const noexcept { return acpRegistered_; }
  // Awaits the discovery runs begun so far (main strand; tests).
  kit::Awaitable<void> settleAcpDiscovery();
  const std::shared_ptr<connectors::claude::ClaudeConnector>& claudeConnector() const noexcept { return claude_; }
  const std::shared_ptr<connectors::openclaw::OpenClawConnector>& openClawConnector() const noexcept { return openclaw_; }
  // Awaits the pending start and stop tasks (main strand).
  kit::Awaitable<void> settle();

 private:
  HostConnectorManager(std::weak_ptr<AgentHost> host, Options options);

  std::weak_ptr<AgentHost> host_;
  Options options_;
  std::shared_ptr<connectors::codex::CodexConnector> codex_;
  std::uint64_t codexGeneration_ = 0;
  // The descriptor the current connector was made with (none: the own app-server child).
  std::optional<connectors::codex::CodexBridgeDescriptor> codexBridgeDescriptor_;
  bool codexUsingDesktopBridge_ = false;
  std::optional<connectors::codex::CodexBridgeDescriptor> codexFailedBridgeDescriptor_;
  // The last descriptor whose /status answered ready with its instance.
  std::optional<connectors::codex::CodexBridgeDescriptor> trustedBridge_;
  kit::SpawnedTask<void> refreshTask_;
  // Awaits a start or stop task, logging (not throwing) its failure; an empty handle at once.
  static kit::Awaitable<void> settleTask(kit::SpawnedTask<void> task);
  std::optional<connectors::codex::CodexBridgeDescriptor> liveBridgeDescriptor() const;
  bool codexBridgeReady() const;
  kit::Awaitable<void> bridgePause();
  kit::SpawnedTask<void> codexStartTask_;
  kit::SpawnedTask<void> codexStopTask_;
  std::shared_ptr<connectors::pi::PiConnector> pi_;
  std::shared_ptr<connectors::hermes::HermesConnector> hermes_;
  // ACP (host_acp_hub.cpp); main strand.
  std::shared_ptr<connectors::acp::AcpHub> acpHub_;
  std::shared_ptr<connectors::acp::AcpSessionArchive> acpArchive_;
  std::shared_ptr<connectors::acp::AcpManifestWatcher> acpWatcher_;
  std::shared_ptr<connectors::acp::AcpReverseServer> acpReverse_;
  std::uint64_t acpDiscoveryGeneration_ = 0;
  std::vector<connectors::acp::AcpManifestProblem> acpProblems_;
  bool acpRegistered_ = false;
  bool acpCommandsActive_ = false;
  kit::SpawnedTask<void> acpDiscoveryTask_;
  std::map<protocol::TaskSource, std::shared_ptr<kit::SessionObserver>> sessionObservers_;
  std::map<protocol::TaskSource, kit::SpawnedTask<void>> sessionObserverTransitions_;
  kit::Awaitable<void> shutdownSessionObservers();
  // The session connectors' starts and stops, chained: each waits for the one before.
  kit::SpawnedTask<void> sessionTransition_;
  void chainSessionTransition(std::function<kit::Awaitable<void>()> step);
  void reconcileAcpConnector(const std::shared_ptr<AgentHost>& host);
  void startAcp(const std::shared_ptr<AgentHost>& host);
  void reconcileAcpRegistration(const std::shared_ptr<AgentHost>& host, bool active);
  std::shared_ptr<connectors::acp::AcpConnector> makeAcpConnector(const std::shared_ptr<AgentHost>& host,
                                                                 const connectors::acp::AcpAgentSpec& spec,
                                                                 connectors::acp::AcpConnector::HealthCallback onHealth,
                                                                 connectors::acp::AcpConnector::TasksChangedCallback onTasksChanged);
  kit::Awaitable<void> refreshAcpDiscoveryOnMain();
  kit::Awaitable<void> shutdownAcp();
  std::shared_ptr<connectors::claude::ClaudeConnector> claude_;
  std::shared_ptr<kit::LocalHookServer> hookServer_;  // the running connector's, main strand
  std::shared_ptr<std::atomic<bool>> claudeWanted_;   // false once a stop overtook the start
  kit::SpawnedTask<void> claudeStartTask_;
  // The first scan of Claude Code's transcripts, apart from the start (whose probe of the
  // binary may take a while).
  kit::SpawnedTask<void> claudeScanTask_;
  kit::SpawnedTask<void> claudeStopTask_;
  kit::Awaitable<void> shutdownClaude();
  // The OpenClaw connector (host_openclaw_connector.cpp): follows isConnectorActive(openclaw)
  // in the session connectors' chain; its health goes to the connector registry.
  std::shared_ptr<connectors::openclaw::OpenClawConnector> openclaw_;
  void reconcileOpenClawConnector(const std::shared_ptr<AgentHost>& host);
  kit::Awaitable<void> shutdownOpenClaw();
  // The DeepSeek Harness connector (host_dsh_connector.cpp): follows isConnectorActive(dsh)
  // in the same chain; its health goes to the connector registry and, when it changed, to
  // the phone in a snapshot.
  std::shared_ptr<connectors::dsh::DshConnector> dsh_;
  void reconcileDshConnector(const std::shared_ptr<AgentHost>& host);
  // Its last health report once more (after the probes ran again); nothing before it reported.
  kit::Awaitable<void> republishDshHealth();
  kit::Awaitable<void> shutdownDsh();
};

}  // namespace mobrel::core
