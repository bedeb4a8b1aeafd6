// The host's Claude Code connector: started and stopped with the connector settings,
// registered with the dispatcher for the phone's Claude tasks, with a loopback hook server
// at "/hooks/claude" for the sessions started at the computer. Each start upgrades installed
// hooks and makes a new server: a new port, a new secret, the port and secret files written
// anew (replacing those a crashed run left behind).
#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelAgentCore/host/host_claude_hooks.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"

#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/claude/claude_connector.hpp"
#include "connectors/claude/claude_paths.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <atomic>

namespace mobrel::core {

using connectors::claude::ClaudeConnector;
using connectors::claude::ClaudePaths;
using kit::Awaitable;
using kit::LocalHookServer;

namespace {

// The hook server's handler: hook events go to the connector while it exists; every other
// path, and a request after the connector is gone, is answered 204.
LocalHookServer::Handler hookHandler(std::weak_ptr<ClaudeConnector> weakConnector) {
  return [weakConnector](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
    auto connector = weakConnector.lock();
    if (request.path != "/hooks/claude" || !connector)
      co_return LocalHookServer::Reply::now(LocalHookServer::Response::noContent());
    co_return co_await connector->handleHookEvent(std::move(request));
  };
}

std::shared_ptr<LocalHookServer> makeHookServer(const kit::Executor& executor, const std::filesystem::path& directory,
                                                std::weak_ptr<ClaudeConnector> connector) {
  return LocalHookServer::create(
      executor, LocalHookServer::Configuration{
                    .supportDirectory = directory,
                    .portFileName = std::string(LocalHookServer::defaultPortFileName),
                    .maxBodyBytes = LocalHookServer::defaultMaxBodyBytes,
                    // Every request must carry this run's secret: the hook script always sends it,
                    // and a request without it is refused before its body is looked at.
                    .sharedSecret = LocalHookServer::SharedSecret{},
                    .errorResponder = [](int status, const std::string& message) {
                      return LocalHookServer::Response::text(status, message);
                    },
                    .handler = hookHandler(std::move(connector)),
                });
}

Awaitable<void> startHookServer(std::shared_ptr<LocalHookServer> server) {
  try {
    const auto port = co_await server->start();
    platform::log("model")->info("Claude hook 服务器已监听 127.0.0.1:{}", port);
  } catch (const std::exception& error) {
    platform::log("model")->error("Claude hook 服务器起不来：{}", error.what());
    // A port file left by a crashed run must not send hook payloads to whatever listens on
    // that port now: without a server of ours there is no port file and no secret file.
    server->stop();
  }
}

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
  host->upgradeClaudeHooks();
  auto connector = claude_;
  auto dispatcher = host->dispatcher();
  auto previousStop = claudeStopTask_;
  auto server = makeHookServer(options_.executor,
                               options_.hookDirectory.empty() ? claudeHooksDirectory() : options_.hookDirectory, connector);
  hookServer_ = server;
  // Cleared by the stop that follows; a start overtaken by it registers nothing and never
  // binds its server.
  auto wanted = std::make_shared<std::atomic<bool>>(true);
  claudeWanted_ = wanted;
  claudeStartTask_ = kit::spawnTask(options_.executor, [connector, dispatcher, previousStop, server, wanted]() -> Awaitable<void> {
    co_await settled(previousStop);
    co_await connector->start();
    if (!wanted->load()) co_return;
    co_await dispatcher->registerConnector(connector);
    co_await startHookServer(server);
    co_await connector->scanSessions();
  });
  // The transcripts are listed at once, while the start probes the binary: the first
  // snapshot waits for this listing only.
  claudeScanTask_ = kit::spawnTask(options_.executor, [connector, previousStop, wanted]() -> Awaitable<void> {
    co_await settled(previousStop);
    if (!wanted->load()) co_return;
    co_await connector->scanSessions();
  });
}

void HostConnectorManager::stopClaudeConnector() {
  auto host = host_.lock();
  if (!host || !host->claudeConnectorRunning()) return;
  host->setClaudeConnectorRunning(false);
  auto connector = std::move(claude_);
  claude_.reset();
  auto server = std::move(hookServer_);
  hookServer_.reset();
  if (claudeWanted_) claudeWanted_->store(false);
  claudeWanted_.reset();
  if (!connector) return;
  auto dispatcher = host->dispatcher();
  auto pendingStart = claudeStartTask_;
  auto pendingScan = claudeScanTask_;
  auto previousStop = claudeStopTask_;
  claudeStopTask_ = kit::spawnTask(options_.executor, [connector, dispatcher, pendingStart, pendingScan, previousStop,
                                                       server]() -> Awaitable<void> {
    co_await settled(previousStop);
    co_await settled(pendingStart);
    co_await settled(pendingScan);
    if (server) server->stop();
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
  auto server = std::move(hookServer_);
  hookServer_.reset();
  co_await settled(claudeStartTask_);
  co_await settled(claudeScanTask_);
  if (server) server->stop();
  co_await host->dispatcher()->unregisterConnector(protocol::ConnectorKind::claude);
  co_await connector->shutdown();
}

}  // namespace mobrel::core
