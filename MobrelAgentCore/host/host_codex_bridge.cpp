// The Codex connector between the host's own `codex app-server` child and the Codex desktop
// bridge: the periodic bridge check, the hand-off of an idle connector, the teardown, and the
// switch with its bounded wait for the bridge and its fallback to the own child.
//
// codexBridgeLaunching (on the host) is the exclusion: while it is set no other switch or
// bridge check starts and the connector settings leave Codex alone. Every path out of a
// switch clears it. A bridge that did not become ready within the wait is remembered as
// failed and tried again only after its /status answers ready.
#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/transports/http_client.hpp"
#include "connectors/codex/codex_connector.hpp"
#include "platform/log.hpp"

#include <boost/asio/this_coro.hpp>

namespace mobrel::core {

using connectors::codex::CodexBridgeDescriptor;
using kit::Awaitable;
using protocol::ConnectorKind;

Awaitable<bool> probeCodexBridgeReady(kit::Executor executor, CodexBridgeDescriptor descriptor) {
  if (descriptor.port <= 0 || descriptor.port > 65535) co_return false;
  try {
    // A client of its own for this one call: nothing cached, no connection kept.
    kit::HTTPClient client(executor, kit::HTTPClientConfiguration{.maxBodyBytes = 64 * 1024});
    kit::HTTPRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(descriptor.port) + "/status";
    request.headers = {{"Authorization", "Bearer " + descriptor.token}, {"Content-Type", "application/json"}};
    request.body = "{}";
    request.timeout = std::chrono::seconds(1);
    request.connectTimeout = std::chrono::seconds(1);
    const auto response = co_await client.perform(std::move(request));
    if (response.status != 200) co_return false;
    const auto body = kit::JSONValue::parse(response.body);
    const auto* ready = body["ready"];
    const auto* instance = body["instance"];
    co_return ready && ready->boolValue() == std::optional<bool>(true) && instance && instance->stringValue() &&
        *instance->stringValue() == descriptor.instance;
  } catch (const std::exception&) {
    co_return false;
  }
}

std::optional<CodexBridgeDescriptor> HostConnectorManager::liveBridgeDescriptor() const {
  auto descriptor = options_.bridgeDescriptor();
  if (descriptor && !options_.processAlive(descriptor->pid)) descriptor.reset();
  return descriptor;
}

bool HostConnectorManager::codexBridgeReady() const {
  auto host = host_.lock();
  return host && codex_ && host->codexServerStatus() &&
         host->codexServerStatus()->phase == AgentHost::CodexServerStatus::Phase::ready;
}

Awaitable<void> HostConnectorManager::bridgePause() {
  try {
    co_await options_.clock->sleep(std::chrono::duration_cast<kit::Clock::Duration>(options_.bridgeWaitStep));
  } catch (const std::exception&) {
    // A cancelled pause: the next test of the wait ends it.
  }
}

void HostConnectorManager::startRefresh() {
  if (refreshTask_) return;
  std::weak_ptr<HostConnectorManager> weak = weak_from_this();
  refreshTask_ = kit::spawnTask(kit::MainActor::strand(), [weak]() -> Awaitable<void> {
    for (;;) {
      auto self = weak.lock();
      if (!self) co_return;
      auto host = self->host_.lock();
      if (!host || host->isShuttingDown()) co_return;
      host.reset();
      co_await self->checkCodexDesktopBridge();
      const auto pause = std::chrono::duration_cast<kit::Clock::Duration>(self->options_.refreshInterval);
      auto clock = self->options_.clock;
      self.reset();
      co_await clock->sleep(pause);
    }
  });
}

Awaitable<void> HostConnectorManager::checkCodexDesktopBridge() {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host || host->isShuttingDown() || host->codexBridgeLaunching()) co_return;
  const auto candidate = liveBridgeDescriptor();
  if (candidate && candidate == codexFailedBridgeDescriptor_) {
    if (!co_await options_.bridgeReady(*candidate)) co_return;
    if (host->isShuttingDown() || host->codexBridgeLaunching()) co_return;
    if (liveBridgeDescriptor() != candidate) co_return;
  }
  if (!(host->codexBridgeAwaitingDesktop() && candidate)) {
    // The steady state: Codex already runs the way the bridge situation asks for.
    if (candidate == codexBridgeDescriptor_) co_return;
  }
  // A connector on the bridge is moved off it even when Codex is no longer wanted.
  if (!host->isConnectorActive(ConnectorKind::codex) && !codexUsingDesktopBridge_) co_return;
  host.reset();
  if (co_await handOffCodex()) co_await runCodexBridgeSwitch(candidate.has_value());
}

Awaitable<bool> HostConnectorManager::handOffCodex() {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host || host->isShuttingDown() || host->codexBridgeLaunching()) co_return false;
  host->setCodexBridgeLaunching(true);
  co_await settleTask(codexStartTask_);
  if (host->isShuttingDown()) {
    host->setCodexBridgeLaunching(false);
    co_return false;
  }
  if (auto connector = codex_) {
    if (!co_await connector->beginDesktopHandoff()) {
      // A phone command runs or a task is live: the next check tries again.
      host->setCodexBridgeLaunching(false);
      co_return false;
    }
  }
  co_await tearDownCodexConnector();
  host->setCodexBridgeAwaitingDesktop(false);
  co_return true;
}

Awaitable<void> HostConnectorManager::tearDownCodexConnector() {
  auto self = shared_from_this();
  ++codexGeneration_;  // no further status of the old connector is kept
  co_await settleTask(codexStartTask_);
  auto host = host_.lock();
  if (host) co_await host->dispatcher()->unregisterConnector(ConnectorKind::codex);
  if (auto connector = codex_) co_await connector->stop();
  codex_.reset();
  codexStartTask_ = {};
  codexUsingDesktopBridge_ = false;
  codexBridgeDescriptor_.reset();
  if ((host = host_.lock())) {
    host->setCodexConnectorRunning(false);
    host->setCodexServerStatus(std::nullopt);
  }
}

Awaitable<bool> HostConnectorManager::runCodexBridgeSwitch(bool toBridge) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return false;
  const auto ending = [&] { return host->isShuttingDown(); };
  if (ending()) {
    host->setCodexBridgeLaunching(false);
    co_return false;
  }
  if (toBridge) {
    if (!host->codexBridgeLaunching() && !co_await handOffCodex()) co_return false;
    for (int attempt = 0; attempt < options_.bridgeWaitAttempts; ++attempt) {
      if (ending()) break;
      const auto descriptor = liveBridgeDescriptor();
      if (!descriptor) {
        co_await bridgePause();
        continue;
      }
      // Trusted only once it answers with its own instance: a pid that lives on in another
      // process, or a stale file, gets no token and no connection.
      if (descriptor != trustedBridge_) {
        if (!co_await options_.bridgeReady(*descriptor)) {
          co_await bridgePause();
          continue;
        }
        trustedBridge_ = descriptor;
      }
      if (codex_ && codexBridgeDescriptor_ != descriptor) {
        if (!co_await codex_->beginDesktopHandoff()) break;
        co_await tearDownCodexConnector();
      }
      if (ending()) break;
      host->setCodexBridgeAwaitingDesktop(false);
      if (!host->isConnectorActive(ConnectorKind::codex)) {
        host->setCodexBridgeLaunching(false);
        co_return true;
      }
      startCodexConnector(descriptor);
      co_await settleTask(codexStartTask_);
      if (!ending() && codexUsingDesktopBridge_ && codexBridgeReady() && liveBridgeDescriptor() == codexBridgeDescriptor_) {
        codexFailedBridgeDescriptor_.reset();
        host->setCodexBridgeLaunching(false);
        co_return true;
      }
      co_await bridgePause();
    }
    // The wait ended without a ready bridge.
    if (!(codexUsingDesktopBridge_ && codexBridgeReady()) && !ending()) {
      codexFailedBridgeDescriptor_ = codexBridgeDescriptor_;
      if (codexBridgeDescriptor_) {
        platform::log("model")->warn("Codex 桌面桥没有就绪，改用本机的 app-server");
      }
    }
    if (!ending() && codexBridgeDescriptor_ && codex_) {
      if (co_await codex_->beginDesktopHandoff()) co_await tearDownCodexConnector();
    }
  }
  // The fallback: the own child, or a bridge that is live and trusted now.
  host->setCodexBridgeLaunching(false);
  host->setCodexBridgeAwaitingDesktop(false);
  if (host->isConnectorActive(ConnectorKind::codex)) {
    std::optional<CodexBridgeDescriptor> descriptor;
    if (!toBridge) descriptor = liveBridgeDescriptor();
    startCodexConnector(descriptor);
  }
  host->setCodexBridgeAwaitingDesktop(toBridge && !ending());
  host->setCodexBridgeLaunching(false);
  co_return false;
}

}  // namespace mobrel::core
