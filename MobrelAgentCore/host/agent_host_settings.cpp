// The host's reactions when the shell changed a setting: the Codex home that connector
// closures share, the probes of every agent, the task store's projects root, and a connector
// switch that does not wait.
#include "MobrelAgentCore/host/agent_host.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"

namespace mobrel::core {

void AgentHost::applyCodexHome() {
  if (!isReady_) return;
  {
    std::lock_guard lock(codexHomeLock_);
    codexHome_ = settings_->codexHomeURL();
  }
  // The probes read the new Codex home at once.
  registry_->refreshProbes();
  // The probes put back what is installed; the OpenClaw and DeepSeek Harness connectors then
  // report how they actually fare. The observer reads the new home first, so the snapshot
  // does not show the old home's tasks.
  spawnOnMain([self = shared_from_this()]() -> kit::Awaitable<void> {
    if (auto management = self->connectorManagement_) co_await management->republishConnectorHealth();
    if (auto observer = self->observer_) co_await observer->refresh();
    co_await self->refreshOnMain();
    self->store_->publishSnapshot();
  });
}

kit::Awaitable<void> AgentHost::refreshConnectorAvailability() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<void> {
    if (!self->isReady_) co_return;
    self->registry_->refreshProbes();
    if (auto management = self->connectorManagement_) co_await management->republishConnectorHealth();
    self->applyConnectorSettings();
    if (auto management = self->connectorManagement_) management->refreshAcpDiscovery();
    if (auto observer = self->observer_) co_await observer->refresh();
    co_await self->refreshOnMain();
    self->store_->publishSnapshot();
  };
  co_await kit::MainActor::run(std::move(body));
}

void AgentHost::applyProjectsRoot() {
  settings_->save();
  // Passed on as written: the store resolves the folder itself.
  spawnOnMain([store = store_, root = settings_->projectsRootPath()]() -> kit::Awaitable<void> {
    store->setProjectsRoot(root);
    co_return;
  });
}

void AgentHost::toggleConnector(protocol::ConnectorKind kind, bool enabled) {
  spawnOnMain([self = shared_from_this(), kind, enabled]() { return self->setConnectorEnabled(kind, enabled); });
}

}  // namespace mobrel::core
