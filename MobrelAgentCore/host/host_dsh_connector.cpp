// The host's DeepSeek Harness connector: made when the DeepSeek Harness connector is active,
// registered with the dispatcher together with its transcript reader and started; stopped
// and unregistered when it is no longer wanted. Its health reports go to the connector
// registry, and a change reaches the phone in a fresh snapshot.
#include "MobrelAgentCore/host/host_connector_manager.hpp"
#include "MobrelAgentCore/host/host_dsh_health.hpp"

#include "MobrelConnectorKit/agents/host_identity.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/http_client.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "connectors/acp/acp_session_archive.hpp"
#include "connectors/deepseek-harness/dsh_connector.hpp"

namespace mobrel::core {

using connectors::dsh::DshConnector;
using connectors::dsh::DshInstallationProbe;
using connectors::dsh::DshMessageReader;
using connectors::dsh::DshPaths;
using kit::Awaitable;

// Only a change of status or text reaches the phone, in a fresh snapshot.
Awaitable<bool> handleDshHealth(std::weak_ptr<AgentHost> host, std::weak_ptr<kit::TaskStore> store,
                                protocol::ConnectorInfo::Status status, std::optional<std::string> text) {
  auto strong = store.lock();
  if (!strong || !strong->connectorRegistry()->reportStatus(status, std::move(text), protocol::ConnectorKind::dsh)) {
    co_return false;
  }
  if (auto model = host.lock()) co_await model->refreshFromStore();
  strong->publishSnapshot();
  co_return true;
}

void HostConnectorManager::reconcileDshConnector(const std::shared_ptr<AgentHost>& host) {
  auto dispatcher = host->dispatcher();
  // Without a DeepSeek Harness home the shell has switched the connector off.
  const bool want = host->dependencies().dshHome && host->isConnectorActive(protocol::ConnectorKind::dsh);
  if (want && !dsh_) {
    std::weak_ptr<AgentHost> weakHost = host;
    const DshPaths paths{*host->dependencies().dshHome};
    auto probe = DshInstallationProbe::shared();
    auto clock = options_.clock ? options_.clock : kit::RealClock::shared();
    kit::WebSocketTransportConfiguration webSocket;
    webSocket.checkRelayProtocol = false;
    auto store = host->store();
    std::weak_ptr<kit::TaskStore> weakStore = store;
    dsh_ = DshConnector::create(DshConnector::Options{
        .store = store,
        .paths = paths,
        .installation = [probe] { return probe->installation(); },
        .tools = [weakHost]() -> std::optional<kit::AgentToolsConfiguration> {
          auto strong = weakHost.lock();
          return strong ? strong->toolsConfiguration() : std::nullopt;
        },
        .registry = host->taskContexts(),
        .archive = std::make_shared<connectors::acp::AcpSessionArchive>(host->dependencies().dshSessionsURL,
                                                                        [clock] { return clock->now(); }),
        .http = std::make_shared<connectors::dsh::KitDshHTTPTransport>(std::make_shared<kit::HTTPClient>(options_.executor)),
        .webSocket = std::make_shared<kit::BeastWebSocketTransport>(options_.executor, webSocket),
        .clientVersion = kit::AgentIdentity::currentAppVersion(),
        .clock = clock,
        // Only a change of status or text reaches the phone, in a fresh snapshot.
        .onHealth = [weakHost, weakStore](DshConnector::Status status, std::optional<std::string> text) -> Awaitable<void> {
          co_await handleDshHealth(weakHost, weakStore, status, std::move(text));
        },
        .executor = options_.executor,
    });
    auto reader = std::make_shared<DshMessageReader>(dsh_);
    host->setDshRunning(true);
    chainSessionTransition([dispatcher, connector = dsh_, reader]() -> Awaitable<void> {
      co_await dispatcher->registerConnector(connector);
      co_await dispatcher->registerReader(reader);
      co_await connector->start();
    });
  } else if (!want && dsh_) {
    auto connector = std::exchange(dsh_, nullptr);
    host->setDshRunning(false);
    chainSessionTransition([dispatcher, connector]() -> Awaitable<void> {
      co_await dispatcher->unregisterReader(protocol::ConnectorKind::dsh);
      co_await dispatcher->unregisterConnector(protocol::ConnectorKind::dsh);
      co_await connector->shutdown();
    });
  }
}

Awaitable<void> HostConnectorManager::republishDshHealth() {
  if (auto connector = dsh_) co_await connector->replayHealth();
}

Awaitable<void> HostConnectorManager::shutdownDsh() {
  if (auto connector = std::exchange(dsh_, nullptr)) co_await connector->shutdown();
}

Awaitable<std::optional<std::int64_t>> HostConnectorManager::dshWebPort() {
  if (!dsh_) co_return std::nullopt;
  auto connector = dsh_;
  co_return co_await connector->webPort();
}

}  // namespace mobrel::core
