// The host's ACP side: the hub with its connector factory, discovery over the manifest folder
// and the built-in table, the folder's watcher, the reverse-link server, registration with
// the dispatcher and the processes' stop when the computer is no longer paired.
//
// Everything here runs on the main strand; discovery itself runs on the blocking pool and the
// hub is an actor of its own.
#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/agents/host_identity.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/acp/acp_discovery.hpp"
#include "connectors/acp/acp_hub.hpp"
#include "connectors/acp/acp_manifest_watcher.hpp"
#include "connectors/acp/acp_reverse_server.hpp"
#include "connectors/acp/acp_session_archive.hpp"
#include "connectors/acp/opencode_session_reader.hpp"
#include "platform/log.hpp"

#include <cstdlib>
#include <exception>

namespace mobrel::core {

using kit::Awaitable;
namespace acp = connectors::acp;

std::shared_ptr<acp::AcpConnector> HostConnectorManager::makeAcpConnector(const std::shared_ptr<AgentHost>& host,
                                                                         const acp::AcpAgentSpec& spec,
                                                                         acp::AcpConnector::HealthCallback onHealth,
                                                                         acp::AcpConnector::TasksChangedCallback onTasksChanged) {
  std::weak_ptr<AgentHost> weakHost = host;
  auto tools = [weakHost]() -> std::optional<kit::AgentToolsConfiguration> {
    auto strong = weakHost.lock();
    return strong ? strong->toolsConfiguration() : std::nullopt;
  };
  std::optional<acp::OpenCodeSessionReader> openCode;
  if (spec.origin == acp::AcpAgentSpec::Origin::builtin && spec.id == acp::OpenCodeSessionReader::connectorId) {
    openCode.emplace(acp::OpenCodeSessionReader::defaultDatabaseURL());
  }
  const char* home = std::getenv("HOME");
  // A health change shows in the host's own view at once.
  auto health = [onHealth = std::move(onHealth), weakHost](std::string id, acp::AcpConnector::Status status,
                                                           std::optional<std::string> message,
                                                           bool launchFailed) -> Awaitable<void> {
    if (onHealth) co_await onHealth(id, status, message, launchFailed);
    if (auto strong = weakHost.lock()) co_await strong->refreshFromStore();
  };
  return acp::AcpConnector::create(acp::AcpConnector::Options{
      .spec = spec,
      .store = host->store(),
      .tools = std::move(tools),
      .registry = host->taskContexts(),
      .archive = acpArchive_,
      .openCodeReader = std::move(openCode),
      .directoryProbe = kit::DirectoryProbe(home != nullptr && *home != '\0' ? home : "/", kit::DirectoryProbe::defaultTimeout,
                                            options_.clock),
      .clientVersion = kit::AgentIdentity::currentAppVersion(),
      .idleTimeout = std::chrono::seconds(600),
      .initializeTimeout = std::chrono::seconds(10),
      .clock = options_.clock,
      .onHealth = std::move(health),
      .onTasksChanged = std::move(onTasksChanged),
      .executor = options_.executor,
  });
}

void HostConnectorManager::startAcp(const std::shared_ptr<AgentHost>& host) {
  if (acpHub_ || host->isShuttingDown()) return;
  auto directory = options_.acpManifestDirectory ? options_.acpManifestDirectory : host->dependencies().acpManifestDirectory;
  if (!directory) return;
  if (!options_.acpManifestDirectory) options_.acpManifestDirectory = directory;
  acpArchive_ = std::make_shared<acp::AcpSessionArchive>(host->dependencies().acpSessionsURL,
                                                         [clock = options_.clock] { return clock->now(); });
  std::weak_ptr<HostConnectorManager> weak = weak_from_this();
  std::weak_ptr<AgentHost> weakHost = host;
  acpHub_ = acp::AcpHub::create(
      options_.executor, host->store(),
      [weak, weakHost](const acp::AcpAgentSpec& spec, acp::AcpConnector::HealthCallback onHealth,
                       acp::AcpConnector::TasksChangedCallback onTasksChanged) -> std::shared_ptr<acp::AcpConnector> {
        auto self = weak.lock();
        auto strongHost = weakHost.lock();
        if (!self || !strongHost) {
          return acp::AcpConnector::create(acp::AcpConnector::Options{.spec = spec, .executor = kit::MainActor::strand()});
        }
        return self->makeAcpConnector(strongHost, spec, std::move(onHealth), std::move(onTasksChanged));
      },
      options_.clock);
  acpWatcher_ = std::make_shared<acp::AcpManifestWatcher>(*directory, options_.acpDebounce, [weak] {
    kit::MainActor::post([weak] {
      if (auto self = weak.lock()) self->refreshAcpDiscovery();
    });
  });
  acpWatcher_->start();
  const auto socketPath = options_.acpSocketPath ? options_.acpSocketPath : host->dependencies().acpSocketPath;
  if (socketPath) {
    auto server = acp::AcpReverseServer::create(options_.executor, *socketPath, acpHub_, std::chrono::seconds(10));
    try {
      server->start();
      acpReverse_ = std::move(server);
    } catch (const std::exception& error) {
      platform::log("acp")->error("acp socket failed: {}", error.what());
    }
  }
  // The first discovery, then the loop that keeps the agents' session lists current.
  acpDiscoveryTask_ = kit::spawnTask(kit::MainActor::strand(), [weak]() -> Awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->refreshAcpDiscoveryOnMain();
    auto host = self->host_.lock();
    if (host && !host->isShuttingDown() && self->acpHub_) self->acpHub_->startRefreshLoop();
  });
}

void HostConnectorManager::startAcp() {
  auto host = host_.lock();
  if (!host) return;
  startAcp(host);
  // Registered with the dispatcher only once the computer is paired.
  reconcileAcpRegistration(host, host->isConnectorActive(protocol::ConnectorKind::acp));
}

void HostConnectorManager::refreshAcpDiscovery() {
  std::weak_ptr<HostConnectorManager> weak = weak_from_this();
  auto previous = acpDiscoveryTask_;
  acpDiscoveryTask_ = kit::spawnTask(kit::MainActor::strand(), [weak, previous]() -> Awaitable<void> {
    if (auto self = weak.lock()) co_await self->refreshAcpDiscoveryOnMain();
    (void)previous;
  });
}

Awaitable<void> HostConnectorManager::refreshAcpDiscoveryOnMain() {
  auto host = host_.lock();
  if (!host || host->isShuttingDown() || !acpHub_ || !options_.acpManifestDirectory) co_return;
  const auto generation = ++acpDiscoveryGeneration_;
  auto directory = *options_.acpManifestDirectory;
  auto job = [directory] {
    auto locate = [](const std::string& name) { return acp::AcpDiscovery::locateCommand(name); };
    return acp::AcpDiscovery::discover(directory, acp::AcpRegistrySnapshot::entries(), locate,
                                       acp::AcpDiscovery::FileManager::standard());
  };
  auto result = co_await host->runtime().blocking->run(std::move(job));
  if (generation != acpDiscoveryGeneration_ || host->isShuttingDown() || !acpHub_) co_return;
  if (result.problems != acpProblems_) acpProblems_ = result.problems;
  for (const auto& problem : acpProblems_) {
    platform::log("acp")->warn("acp manifest {} rejected: {}", problem.file, problem.reason);
  }
  auto hub = acpHub_;
  co_await hub->reconcile(std::move(result.agents));
  co_await host->refreshFromStore();
}

Awaitable<void> HostConnectorManager::settleAcpDiscovery() {
  for (;;) {
    auto task = acpDiscoveryTask_;
    if (!task) co_return;
    try {
      co_await task.wait();
    } catch (const std::exception&) {
    }
    if (acpDiscoveryTask_.done() || !acpDiscoveryTask_) co_return;
  }
}

void HostConnectorManager::reconcileAcpConnector(const std::shared_ptr<AgentHost>& host) {
  startAcp(host);
  reconcileAcpRegistration(host, host->isConnectorActive(protocol::ConnectorKind::acp));
}

void HostConnectorManager::reconcileAcpRegistration(const std::shared_ptr<AgentHost>& host, bool active) {
  if (!acpHub_) return;
  if (active && !acpRegistered_) {
    acpRegistered_ = true;
    chainSessionTransition([dispatcher = host->dispatcher(), hub = acpHub_]() -> Awaitable<void> {
      co_await dispatcher->registerConnector(hub);
      co_await dispatcher->registerReader(hub);
    });
  }
  const bool wasActive = std::exchange(acpCommandsActive_, active);
  if (wasActive && !active && !host->isShuttingDown()) {
    chainSessionTransition([hub = acpHub_]() -> Awaitable<void> { co_await hub->stopAllProcesses(); });
  }
}

void HostConnectorManager::acpSwitchesChanged() {
  if (!acpHub_) return;
  chainSessionTransition([hub = acpHub_]() -> Awaitable<void> { co_await hub->refresh(); });
}

Awaitable<std::set<std::string>> HostConnectorManager::runningAcpAgentIds() {
  auto hub = acpHub_;
  if (!hub) co_return std::set<std::string>{};
  co_return co_await hub->runningAgentIDs();
}

Awaitable<void> HostConnectorManager::shutdownAcp() {
  if (acpWatcher_) acpWatcher_->stop();
  if (acpReverse_) acpReverse_->stop();
  if (auto hub = acpHub_) co_await hub->shutdown();
  if (auto task = acpDiscoveryTask_) {
    try {
      co_await task.wait();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace mobrel::core
