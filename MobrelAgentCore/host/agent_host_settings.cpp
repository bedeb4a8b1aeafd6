// The host's reactions when the shell changed a setting: the Codex home that connector
// closures share, the probes of every agent, the task store's projects root, and a connector
// switch that does not wait.
#include "MobrelAgentCore/host/agent_host.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

namespace mobrel::core {

using Property = AgentHost::Property;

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

void AgentHost::saveConnectorStates(const std::set<protocol::ConnectorKind>& enabledKinds) {
  try {
    settings_->setConnectorStates(enabledKinds);
  } catch (const KeyValueStoreError& error) {
    const std::string text = std::string(settingsNotSavedPrefix) + error.what();
    log_->error("connector switches not saved: {}", platform::privateText(error.what()));
    assign(lastError_, std::optional<std::string>(text), Property::lastError);
    throw StateNotSavedError(text);
  }
}

void AgentHost::saveAcpOverrides(std::map<std::string, bool> overrides) {
  try {
    settings_->setAcpEnabledOverrides(std::move(overrides));
  } catch (const KeyValueStoreError& error) {
    const std::string text = std::string(settingsNotSavedPrefix) + error.what();
    log_->error("ACP agent switches not saved: {}", platform::privateText(error.what()));
    assign(lastError_, std::optional<std::string>(text), Property::lastError);
    throw StateNotSavedError(text);
  }
}

void AgentHost::applyProjectsRoot() {
  try {
    settings_->save();
  } catch (const KeyValueStoreError& error) {
    // The store keeps the folder it had: the one the settings file still names.
    log_->error("projects folder not saved: {}", platform::privateText(error.what()));
    assign(lastError_, std::optional<std::string>(std::string(settingsNotSavedPrefix) + error.what()),
           Property::lastError);
    return;
  }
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
