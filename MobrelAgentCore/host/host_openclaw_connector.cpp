// The host's OpenClaw connector: made when the OpenClaw connector is active, registered with
// the dispatcher together with its transcript reader and started; unregistered and shut down
// when it is no longer wanted. Its health reports go to the connector registry (and from
// there into the phone's snapshot), a stopped connector's included.
#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/openclaw/openclaw_config.hpp"
#include "connectors/openclaw/openclaw_connector.hpp"
#include "connectors/openclaw/openclaw_gateway.hpp"
#include "connectors/openclaw/openclaw_message_reader.hpp"

namespace mobrel::core {

using connectors::openclaw::OpenClawConfig;
using connectors::openclaw::OpenClawConnector;
using connectors::openclaw::OpenClawGateway;
using connectors::openclaw::OpenClawMessageReader;
using connectors::openclaw::OpenClawPaths;
using kit::Awaitable;

void HostConnectorManager::reconcileOpenClawConnector(const std::shared_ptr<AgentHost>& host) {
  auto dispatcher = host->dispatcher();
  const bool want = host->isConnectorActive(protocol::ConnectorKind::openclaw);
  if (want && !openclaw_) {
    auto configProvider = [] {
      return OpenClawConfig::load(OpenClawPaths::defaultStateDirectory(), OpenClawConfig::processEnvironment());
    };
    auto transport = connectors::openclaw::makeOpenClawWebSocketTransport(options_.executor, options_.clock);
    auto store = host->store();
    std::weak_ptr<kit::TaskStore> weakStore = store;
    openclaw_ = OpenClawConnector::create(OpenClawConnector::Options{
        .store = store,
        .configProvider = configProvider,
        .transport = transport,
        .clientVersion = OpenClawGateway::defaultClientVersion(),
        .onHealth = [weakStore](OpenClawConnector::Status status, std::optional<std::string> text) -> Awaitable<void> {
          if (auto strong = weakStore.lock()) {
            if (strong->connectorRegistry()->reportStatus(status, std::move(text), protocol::ConnectorKind::openclaw)) {
              strong->publishSnapshot();
            }
          }
          co_return;
        },
        .clock = options_.clock,
        .executor = options_.executor,
    });
    auto reader = OpenClawMessageReader::make(openclaw_, configProvider, transport,
                                              OpenClawGateway::defaultClientVersion(), options_.executor);
    host->setOpenClawRunning(true);
    chainSessionTransition([dispatcher, connector = openclaw_, reader]() -> Awaitable<void> {
      co_await dispatcher->registerConnector(connector);
      co_await dispatcher->registerReader(reader);
      co_await connector->start();
    });
  } else if (!want && openclaw_) {
    auto connector = std::exchange(openclaw_, nullptr);
    host->setOpenClawRunning(false);
    chainSessionTransition([dispatcher, connector]() -> Awaitable<void> {
      co_await dispatcher->unregisterReader(protocol::ConnectorKind::openclaw);
      co_await dispatcher->unregisterConnector(protocol::ConnectorKind::openclaw);
      co_await connector->shutdown();
    });
  }
}

Awaitable<void> HostConnectorManager::republishConnectorHealth() {
  if (auto connector = openclaw_) co_await connector->republishHealth();
  co_await republishDshHealth();
}

Awaitable<void> HostConnectorManager::shutdownOpenClaw() {
  if (auto connector = std::exchange(openclaw_, nullptr)) co_await connector->shutdown();
}

}  // namespace mobrel::core
