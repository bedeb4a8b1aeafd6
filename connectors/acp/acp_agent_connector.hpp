// The phone-facing front of ACP agents as the command dispatcher sees them (connector kind
// acp): it routes each command to the connector of the agent named in the command or the
// task id. This build serves one configured agent; discovery and the hub that owns one
// connector per enabled agent come later and take over this role.
//
// An adapter without state of its own beyond the one connector; its operations resume on the
// caller's executor (they await the connector's strand).
#pragma once

#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "connectors/acp/acp_connector.hpp"

#include <memory>
#include <optional>
#include <string>

namespace mobrel::connectors::acp {

class AcpAgentConnector final : public kit::MultiAgentConnector, public kit::MessageReader {
 public:
  explicit AcpAgentConnector(std::shared_ptr<AcpConnector> connector) : connector_(std::move(connector)) {}

  const std::shared_ptr<AcpConnector>& connector() const noexcept { return connector_; }

  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::acp; }
  bool runsAgentLocally() const override { return true; }

  kit::Awaitable<void> ensureCanStartTask(std::string connectorId) override;
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string connectorId, std::string projectPath, std::string prompt,
                                                  kit::LocalImages images) override;
  // Without an agent id there is nothing to start: refused.
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string projectPath, std::string prompt, kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> followUp(std::string taskId, std::string prompt, kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                                protocol::CommandApprove::Decision decision) override;
  kit::Awaitable<kit::ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId,
                                                           protocol::CommandApprove::Decision decision,
                                                           std::optional<kit::ApprovalAnswers> answers) override;
  kit::Awaitable<kit::ConnectorOutcome> interrupt(std::string taskId) override;
  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit) override;

 private:
  // The connector for a task id of this agent; ConnectorError for any other.
  const std::shared_ptr<AcpConnector>& route(const std::string& taskId) const;
  std::shared_ptr<AcpConnector> connector_;
};

// One agent described as JSON: {"id", "name", "command": [executable, arguments...],
// "env": {name: value}, "origin": "builtin" | "manifest" | "registry" (default manifest)}. Throws std::invalid_argument for anything else, or an id that is
// not 1-32 of a-z, 0-9 and "-", or a relative executable.
AcpAgentSpec parseAgentSpec(std::string_view json);

}  // namespace mobrel::connectors::acp
