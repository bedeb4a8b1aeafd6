// The texts the shell shows about the relay link and the connectors. They compute text only.
#include "MobrelAgentCore/host/agent_host.hpp"

namespace mobrel::core {

using Property = AgentHost::Property;
using Kind = RelayConnectionState::Kind;

std::string AgentHost::incompatibilityText(protocol::ProtocolIncompatibility reason) {
  switch (reason) {
    case protocol::ProtocolIncompatibility::relayOutdated:
      return "Relay 版本太旧，请升级 Relay 后再连接";
    case protocol::ProtocolIncompatibility::appOutdated:
      return "Mobrel 版本太旧，请更新后再连接";
  }
  return "Mobrel 版本太旧，请更新后再连接";
}

std::string AgentHost::relayStatusText() const {
  switch (connectionState_.kind()) {
    case Kind::incompatible:
      return incompatibilityText(connectionState_.reason().value_or(protocol::ProtocolIncompatibility::appOutdated));
    case Kind::disconnected:
      return credentials_ ? "Relay 已断开，稍后重试" : "未配对";
    case Kind::connecting:
      return "正在连接 Relay…";
    case Kind::connected:
      return "已连接 Relay";
    case Kind::awaitingClaim:
      return "等待手机扫码…";
    case Kind::replaced:
      return "另一个 Agent 实例已接管，本实例已停止";
    case Kind::revoked:
      return "未配对";
  }
  return "未配对";
}

std::optional<std::string> AgentHost::codexStatusText() const {
  if (!isConnectorActive(protocol::ConnectorKind::codex)) return std::nullopt;
  if (codexServerStatus_) return codexServerStatus_->text;
  if (codexBinaryMissing_) return std::string(codexBinaryMissingText);
  return std::nullopt;
}

bool AgentHost::codexNeedsAttention() const {
  if (!isConnectorActive(protocol::ConnectorKind::codex)) return false;
  if (codexServerStatus_) return codexServerStatus_->phase == CodexServerStatus::Phase::restarting;
  return codexBinaryMissing_;
}

std::string AgentHost::connectorStatusText(const protocol::ConnectorInfo& info, bool counted) {
  const std::string tasks = counted ? " · " + std::to_string(info.taskCount) + " 个任务" : std::string();
  if (!info.enabled) return "已停用";
  if (info.available && info.status == protocol::ConnectorInfo::Status::ok) return "可用" + tasks;
  if (info.available) return info.lastError.value_or("状态异常") + tasks;
  if (info.lastError) return *info.lastError;
  return "本机未检测到";
}

void AgentHost::setCodexServerStatus(std::optional<CodexServerStatus> status) {
  assign(codexServerStatus_, std::move(status), Property::codexServerStatus);
}

void AgentHost::setCodexBinaryMissing(bool missing) {
  assign(codexBinaryMissing_, missing, Property::codexBinaryMissing);
}

}  // namespace mobrel::core
