#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/agents/host_identity.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/acp/acp_agent_connector.hpp"
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/desktop_bridge_client.hpp"
#include "platform/log.hpp"

#include <cstdlib>

namespace mobrel::core {

using connectors::codex::CodexAppServer;
using connectors::codex::CodexConnector;
using kit::Awaitable;

namespace {

Awaitable<void> waitQuietly(kit::SpawnedTask<void> task) {
  if (!task) co_return;
  try {
    co_await task.wait();
  } catch (const std::exception& error) {
    platform::log("model")->warn("Codex 连接器的启停任务出错：{}", error.what());
  }
}

}  // namespace

std::shared_ptr<HostConnectorManager> HostConnectorManager::create(std::weak_ptr<AgentHost> host, Options options) {
  return std::shared_ptr<HostConnectorManager>(new HostConnectorManager(std::move(host), std::move(options)));
}

HostConnectorManager::HostConnectorManager(std::weak_ptr<AgentHost> host, Options options)
    : host_(std::move(host)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = kit::RealClock::shared();
  if (!options_.codexLauncher) options_.codexLauncher = defaultCodexLauncher;
  if (!options_.acpAgent) options_.acpAgent = configuredAcpAgent();
}

std::optional<connectors::acp::AcpAgentSpec> HostConnectorManager::configuredAcpAgent() {
  const char* given = std::getenv("MOBREL_ACP_AGENT");
  if (given == nullptr || *given == '\0') return std::nullopt;
  try {
    return connectors::acp::parseAgentSpec(given);
  } catch (const std::exception& error) {
    platform::log("acp")->error("MOBREL_ACP_AGENT ignored: {}", error.what());
    return std::nullopt;
  }
}

void HostConnectorManager::reconcileSessionConnectors() {
  auto host = host_.lock();
  if (!host || host->isShuttingDown() || acp_ || !options_.acpAgent) return;
  using connectors::acp::AcpConnector;
  const auto& spec = *options_.acpAgent;
  host->store()->connectorRegistry()->setAcpEntries({kit::ConnectorRegistry::AcpEntry{.id = spec.id, .displayName = spec.name}});
  std::weak_ptr<AgentHost> weakHost = host_;
  auto tools = [weakHost]() -> std::optional<kit::AgentToolsConfiguration> {
    auto strong = weakHost.lock();
    return strong ? strong->toolsConfiguration() : std::nullopt;
  };
  auto connector = AcpConnector::create(AcpConnector::Options{
      .spec = spec,
      .store = host->store(),
      .tools = std::move(tools),
      .registry = host->taskContexts(),
      .archive = std::make_shared<connectors::acp::AcpSessionArchive>(
          connectors::acp::AcpSessionArchive::defaultURL(), [clock = options_.clock] { return clock->now(); }),
      .directoryProbe = kit::DirectoryProbe(std::getenv("HOME") ? std::getenv("HOME") : "/", kit::DirectoryProbe::defaultTimeout, options_.clock),
      .clientVersion = kit::AgentIdentity::currentAppVersion(),
      .clock = options_.clock,
      .onHealth = [](std::string id, AcpConnector::Status status, std::optional<std::string> message, bool) -> Awaitable<void> {
        platform::log("acp")->info("acp agent {}: {}", id, message.value_or(status == AcpConnector::Status::ok ? "ok" : "error"));
        co_return;
      },
      .executor = options_.executor,
  });
  acp_ = std::make_shared<connectors::acp::AcpAgentConnector>(std::move(connector));
  auto hub = acp_;
  auto dispatcher = host->dispatcher();
  auto body = [hub, dispatcher]() -> Awaitable<void> {
    co_await dispatcher->registerConnector(hub);
    co_await dispatcher->registerReader(hub);
  };
  acpStartTask_ = kit::spawnTask(options_.executor, std::move(body));
}

std::shared_ptr<connectors::codex::CodexProcessLauncher> HostConnectorManager::defaultCodexLauncher() {
  using connectors::codex::CodexSubprocessLauncher;
  if (const char* given = std::getenv("MOBREL_CODEX_BINARY"); given != nullptr && *given != '\0') {
    if (kit::PlatformPath::isExecutable(given)) {
      return std::make_shared<CodexSubprocessLauncher>(std::string(given), std::vector<std::string>{"app-server"});
    }
  }
  auto detected = CodexSubprocessLauncher::detect();
  if (!detected) return nullptr;
  return std::make_shared<CodexSubprocessLauncher>(std::move(*detected));
}

CodexAppServer::Configuration HostConnectorManager::standardCodexConfiguration() {
  CodexAppServer::Configuration configuration;
  configuration.clientName = "Mobrel";
  configuration.clientVersion = kit::AgentIdentity::currentAppVersion();
  configuration.requestTimeout = 60;
  configuration.restartDelay = 3;
  configuration.maxLineBytes = 16 * 1024 * 1024;
  return configuration;
}

void HostConnectorManager::startCodexConnector(std::optional<connectors::codex::CodexBridgeDescriptor> bridge) {
  auto host = host_.lock();
  if (!host || host->codexConnectorRunning() || host->isShuttingDown()) return;
  std::shared_ptr<connectors::codex::CodexProcessLauncher> launcher;
  if (bridge) {
    launcher = std::make_shared<connectors::codex::CodexBridgeProcessLauncher>(*bridge);
  } else {
    launcher = options_.codexLauncher();
  }
  auto log = platform::log("codexconnector");
  if (!launcher) {
    log->info("没有找到 codex，Codex 连接器不启动");
    return;
  }
  auto server = std::make_shared<CodexAppServer>(options_.executor, std::move(launcher), options_.codexConfiguration,
                                                 options_.clock);
  const std::uint64_t generation = ++codexGeneration_;
  std::weak_ptr<HostConnectorManager> weakSelf = weak_from_this();
  std::weak_ptr<AgentHost> weakHost = host_;
  auto observer = [weakSelf, weakHost, generation](const CodexConnector::Status& status) {
    kit::MainActor::post([weakSelf, weakHost, generation, text = status.text()]() {
      auto self = weakSelf.lock();
      auto strong = weakHost.lock();
      if (!self || !strong || self->codexGeneration_ != generation || !self->codex_) return;
      strong->setCodexStatus(text);
    });
  };
  auto tools = [weakHost]() -> std::optional<kit::AgentToolsConfiguration> {
    auto strong = weakHost.lock();
    return strong ? strong->toolsConfiguration() : std::nullopt;
  };
  codex_ = CodexConnector::create(CodexConnector::Options{
      .server = std::move(server),
      .store = host->store(),
      .clock = options_.clock,
      .statusObserver = std::move(observer),
      .tools = std::move(tools),
      .registry = host->taskContexts(),
      .sharedDesktop = bridge.has_value(),
      .executor = options_.executor,
  });
  host->setCodexConnectorRunning(true);
  auto connector = codex_;
  auto dispatcher = host->dispatcher();
  auto previousStop = codexStopTask_;
  auto body = [connector, dispatcher, previousStop]() -> Awaitable<void> {
    co_await waitQuietly(previousStop);
    co_await dispatcher->registerConnector(connector);
    co_await connector->start();
  };
  codexStartTask_ = kit::spawnTask(options_.executor, std::move(body));
}

void HostConnectorManager::stopCodexConnector() {
  auto host = host_.lock();
  if (!host || !host->codexConnectorRunning()) return;
  host->setCodexConnectorRunning(false);
  auto connector = std::move(codex_);
  codex_.reset();
  ++codexGeneration_;
  if (!connector) return;
  auto dispatcher = host->dispatcher();
  auto pendingStart = codexStartTask_;
  auto previousStop = codexStopTask_;
  std::weak_ptr<AgentHost> weakHost = host_;
  auto body = [connector, dispatcher, pendingStart, previousStop, weakHost]() -> Awaitable<void> {
    co_await waitQuietly(previousStop);
    co_await waitQuietly(pendingStart);
    co_await dispatcher->unregisterConnector(protocol::ConnectorKind::codex);
    co_await connector->stop();
    kit::MainActor::post([weakHost, text = CodexConnector::Status{}.text()]() {
      auto strong = weakHost.lock();
      if (strong && !strong->codexConnectorRunning()) strong->setCodexStatus(text);
    });
  };
  codexStopTask_ = kit::spawnTask(options_.executor, std::move(body));
}

Awaitable<void> HostConnectorManager::settle() {
  co_await waitQuietly(codexStartTask_);
  co_await waitQuietly(codexStopTask_);
}

Awaitable<void> HostConnectorManager::shutdown() {
  if (auto hub = std::move(acp_)) {
    acp_.reset();
    co_await waitQuietly(acpStartTask_);
    if (auto host = host_.lock()) co_await host->dispatcher()->unregisterConnector(protocol::ConnectorKind::acp);
    co_await hub->connector()->shutdown();
  }
  if (auto host = host_.lock(); host && codex_) {
    // The host marks the connector not running before it gets here; the connector is still ours.
    auto connector = std::move(codex_);
    codex_.reset();
    ++codexGeneration_;
    auto dispatcher = host->dispatcher();
    co_await waitQuietly(codexStartTask_);
    co_await dispatcher->unregisterConnector(protocol::ConnectorKind::codex);
    co_await connector->stop();
  }
  co_await settle();
}

}  // namespace mobrel::core
