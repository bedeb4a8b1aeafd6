#include "MobrelConnectorKit/dispatch/connector.hpp"

#include "MobrelProtocol/hasher.hpp"

#include <utility>

namespace mobrel::kit {

using protocol::ConnectorKind;

std::size_t ConnectorOutcome::hashValue() const {
  protocol::Hasher h;
  h.feed(taskId);
  h.feed(retainsLiveOwnership);
  h.feed(runsUnderMobrel);
  h.feed(turnOutlivesAgent);
  return h.value();
}

std::size_t ModelSelection::hashValue() const {
  protocol::Hasher h;
  h.feed(model);
  h.feed(effort);
  return h.value();
}

Awaitable<ConnectorOutcome> TaskConnector::startTaskWithModel(std::string projectPath, std::string prompt,
                                                              LocalImages images, ModelSelection selection) {
  if (selection.isChoice()) throw ConnectorError("这个 agent 不能从手机选模型");
  co_return co_await startTask(std::move(projectPath), std::move(prompt), std::move(images));
}

Awaitable<ConnectorOutcome> TaskConnector::followUpWithModel(std::string taskId, std::string prompt,
                                                             LocalImages images, ModelSelection selection) {
  if (selection.isChoice()) throw ConnectorError("这个 agent 不能从手机换模型");
  co_return co_await followUp(std::move(taskId), std::move(prompt), std::move(images));
}

Awaitable<void> TaskConnector::deleteTask(std::string) {
  throw ConnectorError("这个 Agent 不支持删除电脑端会话");
  co_return;
}

Awaitable<void> TaskConnector::didMergeWorktree(std::string) { co_return; }

std::string TaskConnector::taskId(std::string_view ownId) const { return makeTaskId(kind(), ownId); }

std::string makeTaskId(ConnectorKind kind, std::string_view ownId) {
  std::string id(protocol::toRawValue(kind));
  id += ':';
  id += ownId;
  return id;
}

std::optional<ConnectorKind> connectorKindFromTaskId(std::string_view taskId) {
  const auto colon = taskId.find(':');
  if (colon == std::string_view::npos || colon + 1 >= taskId.size()) return std::nullopt;
  return protocol::fromRawValue<ConnectorKind>(taskId.substr(0, colon));
}

}  // namespace mobrel::kit
