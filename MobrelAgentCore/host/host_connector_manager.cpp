#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/agents/host_identity.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/acp/acp_hub.hpp"
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/desktop_bridge_client.hpp"
#include "connectors/pi-hermes/hermes_connector.hpp"
#include "connectors/pi-hermes/pi_connector.hpp"
#include "platform/log.hpp"

#include <cstdlib>
#include <signal.h>
#include <string_view>
#include <utility>

namespace mobrel::core {

using connectors::codex::CodexAppServer;
using connectors::codex::CodexConnector;
using kit::Awaitable;

namespace {

// What the host keeps of a status the connector reported.
AgentHost::CodexServerStatus serverStatus(const CodexConnector::Status& status) {
  using Case = CodexConnector::Status::Phase::Case;
  using Phase = AgentHost::CodexServerStatus::Phase;
  Phase phase = Phase::stopped;
  switch (status.phase.value) {
    case Case::restarting: phase = Phase::restarting; break;
    case Case::stopped: phase = Phase::stopped; break;
    case Case::starting: phase = Phase::starting; break;
    case Case::ready: phase = Phase::ready; break;
  }
  return AgentHost::CodexServerStatus{phase, status.text()};
}

Awaitable<void> waitQuietly(kit::SpawnedTask<void> task) {
  if (!task) co_return;
  try {
    co_await task.wait();
  } catch (const std::exception& error) {
    platform::log("model")->warn("Codex 连接器的启停任务出错：{}", error.what());
  }
}

}  // namespace

Awaitable<void> HostConnectorManager::settleTask(kit::SpawnedTask<void> task) { co_await waitQuietly(std::move(task)); }

std::shared_ptr<HostConnectorManager> HostConnectorManager::create(std::weak_ptr<AgentHost> host, Options options) {
  return std::shared_ptr<HostConnectorManager>(new HostConnectorManager(std::move(host), std::move(options)));
}

HostConnectorManager::HostConnectorManager(std::weak_ptr<AgentHost> host, Options options)
    : host_(std::move(host)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = kit::RealClock::shared();
  if (!options_.codexLauncher) options_.codexLauncher = defaultCodexLauncher;
  if (!options_.bridgeDescriptor) {
    options_.bridgeDescriptor = [weak = host_]() -> std::optional<connectors::codex::CodexBridgeDescriptor> {
      auto host = weak.lock();
      if (!host || !host->dependencies().codexBridgeDescriptor) return std::nullopt;
      return host->dependencies().codexBridgeDescriptor();
    };
  }
  if (!options_.processAlive) options_.processAlive = [](std::int32_t pid) { return pid > 0 && ::kill(pid, 0) == 0; };
  if (!options_.bridgeReady) {
    options_.bridgeReady = [executor = options_.executor](connectors::codex::CodexBridgeDescriptor descriptor) {
      return probeCodexBridgeReady(executor, std::move(descriptor));
    };
  }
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
  // A bridge's token is used only once its /status has named the descriptor's instance: a
  // descriptor whose pid lives on in another process is not enough. Until the bridge check
  // has trusted it, Codex runs on its own child.
  if (bridge && bridge != trustedBridge_) bridge.reset();
  std::shared_ptr<connectors::codex::CodexProcessLauncher> launcher;
  if (bridge) {
    launcher = std::make_shared<connectors::codex::CodexBridgeProcessLauncher>(*bridge);
  } else {
    launcher = options_.codexLauncher();
  }
  if (!launcher) {
    // Asked again on every change of the relay link: told once, until a codex turns up. The
    // Codex history stays on show through the observer and the transcript reader. At the
    // informational level: a computer without Codex is no fault, and the Codex connector's
    // status says so to the person (the log shares their terminal).
    if (!host->codexBinaryMissing()) {
      platform::log("model")->info("未找到 codex 可执行文件，无法执行命令，只能只读展示");
      host->setCodexBinaryMissing(true);
    }
    return;
  }
  host->setCodexBinaryMissing(false);
  codexBridgeDescriptor_ = bridge;
  codexUsingDesktopBridge_ = bridge.has_value();
  auto server = std::make_shared<CodexAppServer>(options_.executor, std::move(launcher), options_.codexConfiguration,
                                                 options_.clock);
  const std::uint64_t generation = ++codexGeneration_;
  std::weak_ptr<HostConnectorManager> weakSelf = weak_from_this();
  std::weak_ptr<AgentHost> weakHost = host_;
  auto observer = [weakSelf, weakHost, generation](const CodexConnector::Status& status) {
    kit::MainActor::post([weakSelf, weakHost, generation, reported = serverStatus(status)]() {
      auto self = weakSelf.lock();
      auto strong = weakHost.lock();
      if (!self || !strong || self->codexGeneration_ != generation || !self->codex_) return;
      strong->setCodexServerStatus(reported);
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
  auto body = [connector, dispatcher, previousStop, weakSelf, weakHost]() -> Awaitable<void> {
    co_await waitQuietly(previousStop);
    // A stop or a settings change that came in meanwhile wins: nothing is registered or started.
    auto stillWanted = [connector, weakSelf, weakHost]() -> Awaitable<bool> {
      auto self = weakSelf.lock();
      auto strong = weakHost.lock();
      co_return self && strong && self->codex_ == connector && strong->codexConnectorRunning() &&
          strong->isConnectorActive(protocol::ConnectorKind::codex);
    };
    if (!co_await kit::MainActor::run(std::move(stillWanted))) co_return;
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
    kit::MainActor::post([weakHost, stopped = serverStatus(CodexConnector::Status{})]() {
      auto strong = weakHost.lock();
      if (strong && !strong->codexConnectorRunning()) strong->setCodexServerStatus(stopped);
    });
  };
  codexStopTask_ = kit::spawnTask(options_.executor, std::move(body));
}

// ---- the Pi and Hermes session connectors ----

void HostConnectorManager::chainSessionTransition(std::function<Awaitable<void>()> step) {
  auto previous = sessionTransition_;
  auto body = [previous, step = std::move(step)]() -> Awaitable<void> {
    co_await waitQuietly(previous);
    try {
      co_await step();
    } catch (const std::exception& error) {
      platform::log("model")->warn("会话连接器的启停出错：{}", error.what());
    }
  };
  sessionTransition_ = kit::spawnTask(options_.executor, std::move(body));
}

void HostConnectorManager::reconcileSessionConnectors() {
  auto host = host_.lock();
  if (!host) return;
  std::weak_ptr<AgentHost> weakHost = host_;
  auto tools = [weakHost]() -> std::optional<kit::AgentToolsConfiguration> {
    auto strong = weakHost.lock();
    return strong ? strong->toolsConfiguration() : std::nullopt;
  };
  auto dispatcher = host->dispatcher();
  // After a phone turn the task list shows the session's new state at once, not at the next poll.
  auto runFinished = [weakSelf = weak_from_this()](protocol::TaskSource source) {
    return [weakSelf, source]() -> Awaitable<void> {
      auto body = [weakSelf, source]() -> Awaitable<void> {
        if (auto self = weakSelf.lock()) co_await self->pollSessionObserverNow(source);
      };
      co_await kit::MainActor::run(std::move(body));
    };
  };
  const bool wantPi = host->isConnectorActive(protocol::ConnectorKind::pi);
  if (wantPi && !pi_) {
    pi_ = connectors::pi::PiConnector::create(connectors::pi::PiConnector::Options{
        .store = host->store(),
        .clock = options_.clock,
        .tools = tools,
        .registry = host->taskContexts(),
        .onRunFinished = runFinished(protocol::TaskSource::pi),
        .executor = options_.executor,
    });
    chainSessionTransition([dispatcher, connector = pi_]() -> Awaitable<void> {
      co_await dispatcher->registerConnector(connector);
    });
  } else if (!wantPi && pi_) {
    auto connector = std::move(pi_);
    pi_.reset();
    chainSessionTransition([dispatcher, connector]() -> Awaitable<void> {
      co_await dispatcher->unregisterConnector(protocol::ConnectorKind::pi);
      co_await connector->shutdown();
    });
  }
  const bool wantHermes = host->isConnectorActive(protocol::ConnectorKind::hermes);
  if (wantHermes && !hermes_) {
    hermes_ = connectors::hermes::HermesConnector::create(connectors::hermes::HermesConnector::Options{
        .store = host->store(),
        .clock = options_.clock,
        .tools = tools,
        .registry = host->taskContexts(),
        .onRunFinished = runFinished(protocol::TaskSource::hermes),
        .executor = options_.executor,
    });
    chainSessionTransition([dispatcher, connector = hermes_]() -> Awaitable<void> {
      co_await dispatcher->registerConnector(connector);
    });
  } else if (!wantHermes && hermes_) {
    auto connector = std::move(hermes_);
    hermes_.reset();
    chainSessionTransition([dispatcher, connector]() -> Awaitable<void> {
      co_await dispatcher->unregisterConnector(protocol::ConnectorKind::hermes);
      co_await connector->shutdown();
    });
  }
  reconcileAcpConnector(host);
  reconcileOpenClawConnector(host);
  reconcileDshConnector(host);
}

Awaitable<void> HostConnectorManager::waitForStop(protocol::ConnectorKind kind) {
  using protocol::ConnectorKind;
  switch (kind) {
    case ConnectorKind::codex:
      co_await waitQuietly(codexStopTask_);
      break;
    case ConnectorKind::claude:
      co_await waitQuietly(claudeStopTask_);
      break;
    case ConnectorKind::pi:
    case ConnectorKind::hermes: {
      co_await waitQuietly(sessionTransition_);
      // Its session observer stops too; only Pi and Hermes have one.
      const auto source = kind == ConnectorKind::pi ? protocol::TaskSource::pi : protocol::TaskSource::hermes;
      if (auto found = sessionObserverTransitions_.find(source); found != sessionObserverTransitions_.end()) {
        co_await waitQuietly(found->second);
      }
      break;
    }
    case ConnectorKind::openclaw:
    case ConnectorKind::dsh:
    case ConnectorKind::acp:
      co_await waitQuietly(sessionTransition_);
      break;
  }
}

Awaitable<void> HostConnectorManager::waitForStart(protocol::ConnectorKind kind) {
  using protocol::ConnectorKind;
  switch (kind) {
    case ConnectorKind::codex:
      co_await waitQuietly(codexStartTask_);
      break;
    case ConnectorKind::claude:
      co_await waitQuietly(claudeStartTask_);
      break;
    case ConnectorKind::acp:
      co_await waitQuietly(sessionTransition_);
      // The hub knows an agent only once discovery has listed it.
      co_await settleAcpDiscovery();
      break;
    case ConnectorKind::pi:
    case ConnectorKind::hermes:
    case ConnectorKind::openclaw:
    case ConnectorKind::dsh:
      co_await waitQuietly(sessionTransition_);
      break;
  }
}

Awaitable<void> HostConnectorManager::waitForFirstListing(protocol::ConnectorKind kind) {
  if (kind == protocol::ConnectorKind::claude) {
    co_await waitQuietly(claudeScanTask_);
  } else {
    co_await waitForStart(kind);
  }
}

Awaitable<void> HostConnectorManager::settle() {
  co_await waitQuietly(claudeStartTask_);
  co_await waitQuietly(claudeScanTask_);
  co_await waitQuietly(claudeStopTask_);
  co_await waitQuietly(codexStartTask_);
  co_await waitQuietly(codexStopTask_);
  co_await waitQuietly(sessionTransition_);
}

Awaitable<void> HostConnectorManager::shutdown() {
  auto step = [](std::string_view name) { platform::log("model")->debug("shutdown step: {}", name); };
  if (refreshTask_) co_await refreshTask_.stop();
  // Start and stop work under way ends first, so that a start that was under way has
  // finished before its connector is stopped.
  step("pending connector work");
  co_await settle();
  for (auto& [source, transition] : sessionObserverTransitions_) co_await settleTask(transition);
  step("claude");
  co_await shutdownClaude();
  step("codex");
  if (auto host = host_.lock(); host && codex_) {
    // The host marks the connector not running before it gets here; the connector is still ours.
    auto connector = std::move(codex_);
    codex_.reset();
    ++codexGeneration_;
    co_await host->dispatcher()->unregisterConnector(protocol::ConnectorKind::codex);
    co_await connector->stop();
  }
  // The phone's commands find none of them from here on, and their children end.
  auto host = host_.lock();
  auto dispatcher = host ? host->dispatcher() : nullptr;
  auto leave = [dispatcher](protocol::ConnectorKind kind, bool withReader) -> Awaitable<void> {
    if (!dispatcher) co_return;
    if (withReader) co_await dispatcher->unregisterReader(kind);
    co_await dispatcher->unregisterConnector(kind);
  };
  step("pi and hermes");
  if (auto connector = std::exchange(pi_, nullptr)) {
    co_await leave(protocol::ConnectorKind::pi, false);
    co_await connector->shutdown();
  }
  if (auto connector = std::exchange(hermes_, nullptr)) {
    co_await leave(protocol::ConnectorKind::hermes, false);
    co_await connector->shutdown();
  }
  step("acp");
  co_await shutdownAcp();
  step("openclaw");
  if (openclaw_) co_await leave(protocol::ConnectorKind::openclaw, true);
  co_await shutdownOpenClaw();
  step("deepseek harness");
  if (dsh_) co_await leave(protocol::ConnectorKind::dsh, true);
  co_await shutdownDsh();
  step("session observers");
  co_await shutdownSessionObservers();
  co_await settle();
}

}  // namespace mobrel::core
