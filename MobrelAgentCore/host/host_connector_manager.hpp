// The host's connector management: starts and stops the Codex connector as the host's
// connector settings ask, over a private `codex app-server` child or, when the host hands
// a descriptor, over the Codex desktop app's app-server through the desktop bridge.
//
// Main actor: the HostConnectorManagement operations are called on the main strand and
// return at once; the connector's start and stop run as tasks of their own, in order (a
// start waits for the previous stop). The connector's status reaches the host's codexStatus
// through the main actor; a stopped or replaced connector's late reports are ignored.
// shutdown() stops the connector and awaits every task the manager began.
//
// ACP: until discovery and the hub exist, one configured ACP agent (Options.acpAgent, by
// default the JSON of MOBREL_ACP_AGENT) is started as the host's acp connector once the host
// reconciles its session connectors, and stopped at shutdown.
//
// Claude Code and the session observers and connectors (Pi, Hermes, OpenClaw, DeepSeek
// Harness) are not built in this tree; their operations do nothing.
#pragma once

#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "connectors/codex/codex_app_server.hpp"
#include "connectors/acp/acp_connector.hpp"
#include "connectors/codex/codex_process.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mobrel::connectors::codex {
class CodexConnector;
}
namespace mobrel::connectors::acp {
class AcpAgentConnector;
}

namespace mobrel::core {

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
    // The one ACP agent to run; default: configuredAcpAgent().
    std::optional<connectors::acp::AcpAgentSpec> acpAgent;
  };

  // The agent described by MOBREL_ACP_AGENT; nullopt when unset or unreadable (logged).
  static std::optional<connectors::acp::AcpAgentSpec> configuredAcpAgent();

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
  // Nothing yet: the Claude Code session driver is not part of this build.
  void startClaudeConnector() override {}
  void stopClaudeConnector() override {}
  // Nothing yet: no session observers or session connectors exist in this build.
  void reconcileSessionObservers() override {}
  // Starts the configured ACP agent's connector once; nothing else yet.
  void reconcileSessionConnectors() override;
  kit::Awaitable<void> shutdown() override;

  // The running Codex connector (main strand), for the host's own use and tests.
  const std::shared_ptr<connectors::codex::CodexConnector>& codexConnector() const noexcept { return codex_; }
  // Awaits the pending start and stop tasks (main strand).
  kit::Awaitable<void> settle();

 private:
  HostConnectorManager(std::weak_ptr<AgentHost> host, Options options);

  std::weak_ptr<AgentHost> host_;
  Options options_;
  std::shared_ptr<connectors::codex::CodexConnector> codex_;
  std::uint64_t codexGeneration_ = 0;
  kit::SpawnedTask<void> codexStartTask_;
  kit::SpawnedTask<void> codexStopTask_;
  std::shared_ptr<connectors::acp::AcpAgentConnector> acp_;
  kit::SpawnedTask<void> acpStartTask_;
};

}  // namespace mobrel::core
