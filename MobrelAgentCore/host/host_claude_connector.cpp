// The host's Claude Code connector: started and stopped with the connector settings,
// registered with the dispatcher for the phone's Claude tasks.
#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/claude/claude_connector.hpp"
#include "connectors/claude/claude_paths.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

namespace mobrel::core {

using connectors::claude::ClaudeConnector;
using connectors::claude::ClaudePaths;
using kit::Awaitable;

namespace {

Awaitable<void> settled(kit::SpawnedTask<void> task) {
  if (!task) co_return;
  try {
    co_await task.wait();
  } catch (const std::exception& error) {
    platform::log("claude")->warn("Claude 连接器的启停出错：{}", error.what());
  }
}

}  // namespace

void HostConnectorManager::startClaudeConnector() {
  auto host = host_.lock();
  if (!host || host->claudeConnectorRunning() || host->isShuttingDown()) return;
  std::weak_ptr<AgentHost> weakHost = host_;
  auto binary = options_.claudeBinary ? options_.claudeBinary : [] { return ClaudePaths::findClaudeExecutable(); };
  claude_ = ClaudeConnector::create(ClaudeConnector::Options{
      .store = host->store(),
      .claudeHome = options_.claudeHome.empty() ? ClaudePaths::defaultClaudeHome() : options_.claudeHome,
      .binary = std::move(binary),
      .clock = options_.clock,
      .tools = [weakHost]() -> std::optional<kit::AgentToolsConfiguration> {
        auto strong = weakHost.lock();
        return strong ? strong->toolsConfiguration() : std::nullopt;
      },
      .registry = host->taskContexts(),
      .executor = options_.executor,
  });
  host->setClaudeConnectorRunning(true);
  auto connector = claude_;
  auto dispatcher = host->dispatcher();
  auto previousStop = claudeStopTask_;
  claudeStartTask_ = kit::spawnTask(options_.executor, [connector, dispatcher, previousStop]() -> Awaitable<void> {
    co_await settled(previousStop);
    co_await connector->start();
    co_await dispatcher->registerConnector(connector);
    co_await connector->scanSessions();
  });
}

void HostConnectorManager::stopClaudeConnector() {
  auto host = host_.lock();
  if (!host || !host->claudeConnectorRunning()) return;
  host->setClaudeConnectorRunning(false);
  auto connector = std::move(claude_);
  claude_.reset();
  if (!connector) return;
  auto dispatcher = host->dispatcher();
  auto pendingStart = claudeStartTask_;
  auto previousStop = claudeStopTask_;
  claudeStopTask_ = kit::spawnTask(options_.executor, [connector, dispatcher, pendingStart, previousStop]() -> Awaitable<void> {
    co_await settled(previousStop);
    co_await settled(pendingStart);
    co_await dispatcher->unregisterConnector(protocol::ConnectorKind::claude);
    co_await connector->shutdown();
  });
}

Awaitable<void> HostConnectorManager::shutdownClaude() {
  co_await settled(claudeStopTask_);
  auto host = host_.lock();
  if (!host || !claude_) co_return;
  auto connector = std::move(claude_);
  claude_.reset();
  co_await settled(claudeStartTask_);
  co_await host->dispatcher()->unregisterConnector(protocol::ConnectorKind::claude);
  co_await connector->shutdown();
}

}  // namespace mobrel::core
