/*
 * Builds task records that are already completed and publishes them to a TaskStore from connectors
 * that run no agent. A start takes the next number of its connector's counter for the task id,
 * publishes the record, then returns that same id, so the store has been handed the task before
 * the caller learns its id. The two list builders walk kEveryKind and set acp apart, because the
 * hub stands for that kind.
 */
#include "bench/scripted/instant_agents.hpp"

#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace mobrel::bench {

using kit::Awaitable;
using protocol::ConnectorKind;

protocol::TaskSource sourceOf(ConnectorKind kind) {
  // The kind turns into a source by way of its raw value, so every kind passed in needs a
  // TaskSource with the same raw value.
  return protocol::fromRawValue<protocol::TaskSource>(protocol::toRawValue(kind)).value();
}

protocol::TaskRecord finishedTask(ConnectorKind kind, std::string taskId, const std::string& projectPath,
                                  const std::string& prompt, std::optional<std::string> connectorId) {
  // One reading of the clock fills both startedAt and updatedAt, so the task shows no running
  // time.
  const auto now = protocol::ProtocolJSON::timestamp(std::chrono::system_clock::now());
  return protocol::TaskRecord{
      .id = std::move(taskId),
      .source = sourceOf(kind),
      .title = prompt,
      .projectPath = projectPath,
      .projectName = std::filesystem::path(projectPath).filename().string(),
      .status = protocol::TaskStatus::completed,
      .lastMessage = "done: " + prompt,
      .origin = protocol::TaskOrigin::watch,
      .controllable = true,
      .startedAt = now,
      .updatedAt = now,
      .connectorId = std::move(connectorId),
  };
}

InstantAgent::InstantAgent(ConnectorKind kind, std::shared_ptr<kit::TaskStore> store) : kind_(kind), store_(std::move(store)) {}

Awaitable<kit::ConnectorOutcome> InstantAgent::startTask(std::string projectPath, std::string prompt, kit::LocalImages) {
  auto id = taskId("s" + std::to_string(++serial_));
  // The id is copied into the record because the outcome below moves it. Without a store the start
  // still answers with an id.
  if (store_) (void)store_->upsertAndPublish(finishedTask(kind_, id, projectPath, prompt), true);
  co_return kit::ConnectorOutcome{.taskId = std::move(id)};
}

InstantAcpHub::InstantAcpHub(std::shared_ptr<kit::TaskStore> store) : store_(std::move(store)) {
  // Unlike InstantAgent, the hub needs a store that is not null.
  store_->connectorRegistry()->setAcpEntries({{.id = kAgentId, .displayName = "Scripted"}});
}

Awaitable<kit::ConnectorOutcome> InstantAcpHub::startTask(std::string connectorId, std::string projectPath, std::string prompt,
                                                          kit::LocalImages) {
  // The first start for "scripted" gives "acp:scripted:s1".
  auto id = "acp:" + connectorId + ":s" + std::to_string(++serial_);
  (void)store_->upsertAndPublish(finishedTask(ConnectorKind::acp, id, projectPath, prompt, connectorId), true);
  co_return kit::ConnectorOutcome{.taskId = std::move(id)};
}

Awaitable<kit::ConnectorOutcome> InstantAcpHub::startTask(std::string, std::string, kit::LocalImages) {
  // With no co_return this is a plain function, so it throws at the call, not when awaited.
  throw std::runtime_error("an ACP start names its agent");
}

std::vector<ConnectorKind> switchableKinds() {
  std::vector<ConnectorKind> kinds;
  for (auto kind : kEveryKind) {
    if (kind != ConnectorKind::acp) kinds.push_back(kind);
  }
  return kinds;
}

std::vector<std::shared_ptr<kit::TaskConnector>> everyInstantAgent(const std::shared_ptr<kit::TaskStore>& store) {
  std::vector<std::shared_ptr<kit::TaskConnector>> connectors;
  for (auto kind : kEveryKind) {
    if (kind != ConnectorKind::acp) connectors.push_back(std::make_shared<InstantAgent>(kind, store));
  }
  // The hub comes last, although acp is third in kEveryKind.
  connectors.push_back(std::make_shared<InstantAcpHub>(store));
  return connectors;
}

}  // namespace mobrel::bench
