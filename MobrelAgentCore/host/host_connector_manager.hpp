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
// ACP: until discovery and the hub exist, one configured ACP agent (Options.acpAgent, by
// default the JSON of MOBREL_ACP_AGENT) is the host's acp connector. It is listed in the
// connector registry, and follows isConnectorActive(acp) and the agent's own enabled flag the
// same way, in the same chain of transitions; the built-in agent "opencode" gets its
// OpenCode history reader.
//
// Claude Code, the session observers and the other session connectors (OpenClaw, DeepSeek
// Harness) are not built in this tree; their operations do nothing.
#pragma once

#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "connectors/codex/codex_app_server.hpp"
#include "connectors/acp/acp_connector.hpp"
#include "connectors/codex/codex_process.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
class AcpAgentConnector;
}
namespace mobrel::connectors::claude {
class ClaudeConnector;
}
namespace mobrel::kit {
class LocalHookServer;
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
    std::function<std::optional<std::string>()> claudeBinary;  // default: ClaudePaths::findClaudeExecutable
    std::filesystem::path claudeHome;                          // default: ClaudePaths::defaultClaudeHome
    std::filesystem::path hookDirectory;  // the Claude hook server's files; default: the state directory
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
  // The Claude Code connector over the installed `claude`, with its hook server (a new
  // port and secret at every start) for the sessions started at the computer.
  void startClaudeConnector() override;
  void stopClaudeConnector() override;
  // Nothing yet: no session observers exist in this build.
  void reconcileSessionObservers() override {}
  void reconcileSessionConnectors() override;
  kit::Awaitable<void> waitForStop(protocol::ConnectorKind kind) override;
  kit::Awaitable<void> shutdown() override;

  // The running Codex connector (main strand), for the host's own use and tests.
  const std::shared_ptr<connectors::codex::CodexConnector>& codexConnector() const noexcept { return codex_; }
  const std::shared_ptr<connectors::pi::PiConnector>& piConnector() const noexcept { return pi_; }
  const std::shared_ptr<connectors::hermes::HermesConnector>& hermesConnector() const noexcept { return hermes_; }
  const std::shared_ptr<connectors::acp::AcpAgentConnector>& acpConnector() const noexcept { return acp_; }
  const std::shared_ptr<connectors::claude::ClaudeConnector>& claudeConnector() const noexcept { return claude_; }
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
  std::shared_ptr<connectors::pi::PiConnector> pi_;
  std::shared_ptr<connectors::hermes::HermesConnector> hermes_;
  std::shared_ptr<connectors::acp::AcpAgentConnector> acp_;
  bool acpListed_ = false;
  // The session connectors' starts and stops, chained: each waits for the one before.
  kit::SpawnedTask<void> sessionTransition_;
  void chainSessionTransition(std::function<kit::Awaitable<void>()> step);
  void reconcileAcpConnector(const std::shared_ptr<AgentHost>& host);
  std::shared_ptr<connectors::claude::ClaudeConnector> claude_;
  std::shared_ptr<kit::LocalHookServer> hookServer_;  // the running connector's, main strand
  std::shared_ptr<std::atomic<bool>> claudeWanted_;   // false once a stop overtook the start
  kit::SpawnedTask<void> claudeStartTask_;
  kit::SpawnedTask<void> claudeStopTask_;
  kit::Awaitable<void> shutdownClaude();
};

}  // namespace mobrel::core
